/* A native host for Bind's cases: it embeds the runtime as a C engine linked with it
 * does, and runs a managed program's Main (mono_jit_exec), which binds from managed code
 * inside it.
 *
 *   qvk_bind_host [--qvkbind MODE LIBRARY] PROGRAM.exe ARGS...
 *
 * --qvkbind (public or raw) binds natively first, with qvkbind, as the C host of
 * examples/engine-host.c does; the program then leaves Bind out. Built with QVK_PRIVATE_RUNTIME, the host loads
 * the runtime's library with dlopen(RTLD_LOCAL) instead of linking it, as an engine that
 * keeps the runtime to itself would: the runtime's functions are then in no global scope,
 * where Bind's [DllImport("__Internal")] looks for them. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <mono/jit/jit.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/mono-config.h>

#ifndef QVK_PRIVATE_RUNTIME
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

/* --qvkbind: what the C host of examples/engine-host.c does before it runs managed code. */
static int BindNatively(const char *modeName, const char *library)
{
#ifdef QVK_PRIVATE_RUNTIME
    (void)modeName;
    (void)library;
    fprintf(stderr, "qvk_bind_host: --qvkbind needs the linked runtime\n");
    return -1;
#else
    char message[512];
    const QVKBindMode mode = strcmp(modeName, "raw") == 0 ? QVK_BIND_RAW : QVK_BIND_PUBLIC;
    if (QVKBindLibrary(library, "QVK.Native", mode, message, sizeof message) != 0) {
        fprintf(stderr, "qvk_bind_host: %s\n", message);
        return -1;
    }
    return 0;
#endif
}

int main(int argc, char **argv)
{
    int first = 1;
    const char *bindMode = NULL, *bindLibrary = NULL;
    if (argc > 3 && strcmp(argv[1], "--qvkbind") == 0) {
        bindMode = argv[2];
        bindLibrary = argv[3];
        first = 4;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: qvk_bind_host [--qvkbind MODE LIBRARY] PROGRAM.exe ARGS...\n");
        return 2;
    }
    struct Runtime rt;
    if (LoadRuntime(&rt) != 0) {
        return 2;
    }
    rt.configParse(NULL);
    MonoDomain *domain = rt.jitInit(argv[first]);
    if (bindMode != NULL && BindNatively(bindMode, bindLibrary) != 0) {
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
