/* SPDX-FileCopyrightText: The qvkhelpers developers */
/* SPDX-License-Identifier: MIT */

/* engine-host: a C host that embeds the runtime, binds the library and runs the engine's
 * managed side (engine.exe, opened from the current directory). Route 2 loads the library
 * by its soname with qvkbind; route 3, built with -DENGINE_LINKED, is linked with it and
 * binds each entry point by address. Both bind raw, the cheaper binding; "public" asks for
 * the other. */
#include <stdio.h>
#include <string.h>

#include <mono/jit/jit.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/mono-config.h>

#ifdef ENGINE_LINKED
#include <qvkhelpers.h>

static int BindLibrary(int raw)
{
    static const struct {
        const char *name;
        const void *entry;
    } entries[] = {
        {"QVK.Native::QVKHelperInitialize", (const void *)QVKHelperInitialize},
        {"QVK.Native::ParseString2List", (const void *)ParseString2List},
        {"QVK.Native::GetTid", (const void *)GetTid},
        {"QVK.Native::GetAffinity", (const void *)GetAffinity},
        {"QVK.Native::SetAffinity", (const void *)SetAffinity},
    };
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
        if (raw) {
            mono_dangerous_add_raw_internal_call(entries[i].name, entries[i].entry);
        } else {
            mono_add_internal_call(entries[i].name, entries[i].entry);
        }
    }
    return 0;
}
#else
#include "qvkbind.h"

/* The soname, found through the loader's search path: a patch release replaces the file
 * behind it, never the name. */
static int BindLibrary(int raw)
{
    char message[256];
    if (QVKBindLibrary("libqvkhelpers.so.1", "QVK.Native", raw ? QVK_BIND_RAW : QVK_BIND_PUBLIC, message,
                       sizeof message) != 0) {
        fprintf(stderr, "engine-host: %s\n", message);
        return -1;
    }
    return 0;
}
#endif

/* Runs the static `int Name()` of engine.exe: its result, or 1 after an exception. */
static int Call(MonoImage *image, const char *name)
{
    MonoMethodDesc *desc = mono_method_desc_new(name, 0);
    MonoMethod *method = mono_method_desc_search_in_image(desc, image);
    mono_method_desc_free(desc);
    MonoObject *exc = NULL;
    MonoObject *result = method != NULL ? mono_runtime_invoke(method, NULL, NULL, &exc) : NULL;
    if (result == NULL || exc != NULL) {
        fprintf(stderr, "engine-host: %s failed\n", name);
        return 1;
    }
    return *(int *)mono_object_unbox(result);
}

int main(int argc, char **argv)
{
    mono_config_parse(NULL);
    MonoDomain *domain = mono_jit_init("engine");
    MonoAssembly *engine = mono_domain_assembly_open(domain, "engine.exe");
    if (engine == NULL) {
        fprintf(stderr, "engine-host: cannot load engine.exe\n");
        return 1;
    }
    /* Before any managed code that calls an entry point is compiled. */
    if (BindLibrary(!(argc > 1 && strcmp(argv[1], "public") == 0)) != 0) {
        return 1;
    }
    MonoImage *image = mono_assembly_get_image(engine);
    const int status = Call(image, "Engine:Initialize()");
    return status != 0 ? status : Call(image, "Engine:Run()");
}
