/* SPDX-FileCopyrightText: The qvkhelpers developers */
/* SPDX-License-Identifier: MIT */

/* A native host for Bind's cases: it embeds the runtime as a C engine linked with it
 * does, and runs a managed program's Main (mono_jit_exec), which binds from managed code
 * inside it.
 *
 *   qvk_bind_host [BINDING MODE LIBRARY] PROGRAM.exe ARGS...
 *
 * BINDING (MODE public or raw) binds natively first, before the program runs:
 *   --qvkbind       with qvkbind, as the C host of examples/engine-host.c does; a failure
 *                   ends the host;
 *   --try-qvkbind   the same, but the program runs after a failure too;
 *   --register      by hand, as a host linked with the library does: each entry point the
 *                   library has, registered by its address, and nothing recorded.
 * Built with QVK_PRIVATE_RUNTIME, the host loads the runtime's library with
 * dlopen(RTLD_LOCAL) instead of linking it, as an engine that keeps the runtime to itself
 * would: the runtime's functions are then in no global scope, where Bind's
 * [DllImport("__Internal")] looks for them. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <mono/jit/jit.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/mono-config.h>

#ifndef QVK_PRIVATE_RUNTIME
#include <mono/metadata/loader.h>

#include "qvkbind.h"
#endif

/* The four runtime functions the host calls, linked or looked up in a private copy. */
struct Runtime {
    void (*configParse)(const char *);
    MonoDomain *(*jitInit)(const char *);
    MonoAssembly *(*assemblyOpen)(MonoDomain *, const char *);
    int (*jitExec)(MonoDomain *, MonoAssembly *, int, char **);
};

static int LoadRuntime(struct Runtime *rt)
{
#ifdef QVK_PRIVATE_RUNTIME
    /* The SGen runtime whichever the build links: this host only shows what Bind says. */
    void *library = dlopen("libmonosgen-2.0.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "qvk_bind_host: %s\n", dlerror());
        return -1;
    }
    *(void **)&rt->configParse = dlsym(library, "mono_config_parse");
    *(void **)&rt->jitInit = dlsym(library, "mono_jit_init");
    *(void **)&rt->assemblyOpen = dlsym(library, "mono_domain_assembly_open");
    *(void **)&rt->jitExec = dlsym(library, "mono_jit_exec");
    return rt->configParse && rt->jitInit && rt->assemblyOpen && rt->jitExec ? 0 : -1;
#else
    rt->configParse = mono_config_parse;
    rt->jitInit = mono_jit_init;
    rt->assemblyOpen = mono_domain_assembly_open;
    rt->jitExec = mono_jit_exec;
    return 0;
#endif
}

/* BINDING: what a C host does before it runs managed code; 0, or -1 to end the host. */
static int BindNatively(const char *binding, const char *modeName, const char *library)
{
#ifdef QVK_PRIVATE_RUNTIME
    (void)binding;
    (void)modeName;
    (void)library;
    fprintf(stderr, "qvk_bind_host: native binding needs the linked runtime\n");
    return -1;
#else
    const QVKBindMode mode = strcmp(modeName, "raw") == 0 ? QVK_BIND_RAW : QVK_BIND_PUBLIC;
    if (strcmp(binding, "--register") == 0) {
        void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        for (int i = 0; handle != NULL && i < QVK_ENTRY_POINT_COUNT; ++i) {
            char name[128];
            snprintf(name, sizeof name, "QVK.Native::%s", qvkEntryPoints[i]);
            void *entry = dlsym(handle, qvkEntryPoints[i]);
            if (entry != NULL && mode == QVK_BIND_RAW) {
                mono_dangerous_add_raw_internal_call(name, entry);
            } else if (entry != NULL) {
                mono_add_internal_call(name, entry);
            }
        }
        return handle != NULL ? 0 : -1;
    }
    char message[512];
    if (QVKBindLibrary(library, "QVK.Native", mode, message, sizeof message) != 0) {
        fprintf(stderr, "qvk_bind_host: %s\n", message);
        return strcmp(binding, "--try-qvkbind") == 0 ? 0 : -1;
    }
    return 0;
#endif
}

int main(int argc, char **argv)
{
    int first = 1;
    const char *binding = NULL, *bindMode = NULL, *bindLibrary = NULL;
    if (argc > 3 && strncmp(argv[1], "--", 2) == 0) {
        binding = argv[1];
        bindMode = argv[2];
        bindLibrary = argv[3];
        first = 4;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: qvk_bind_host [--qvkbind|--try-qvkbind|--register MODE LIBRARY] PROGRAM.exe ARGS...\n");
        return 2;
    }
    struct Runtime rt;
    if (LoadRuntime(&rt) != 0) {
        return 2;
    }
    rt.configParse(NULL);
    MonoDomain *domain = rt.jitInit(argv[first]);
    if (binding != NULL && BindNatively(binding, bindMode, bindLibrary) != 0) {
        return 2;
    }
    MonoAssembly *assembly = rt.assemblyOpen(domain, argv[first]);
    if (assembly == NULL) {
        fprintf(stderr, "qvk_bind_host: cannot load %s\n", argv[first]);
        return 2;
    }
    /* Main's own arguments begin after the program, which mono_jit_exec takes as argv[0]. */
    return rt.jitExec(domain, assembly, argc - first, argv + first);
}
