/* SPDX-FileCopyrightText: The qvkhelpers developers */
/* SPDX-License-Identifier: MIT */

/* A host-to-be built against an installed copy: it compiles the public header as C,
 * reaches the entry points either through the dynamic linker (linked with -lqvkhelpers)
 * or through dlopen of the path the package names (QVK_LIBRARY_PATH), calls the two that
 * need no runtime, and says where the library was loaded from. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <qvkhelpers.h>

typedef int32_t (*GetTidFn)(MonoDelegate *);
typedef int32_t (*GetAffinityFn)(MonoDelegate *, int32_t, MonoArray *);

int main(void)
{
#ifdef QVK_LIBRARY_PATH
    void *library = dlopen(QVK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "consumer: %s\n", dlerror());
        return 1;
    }
    GetTidFn getTid = (GetTidFn)dlsym(library, "GetTid");
    GetAffinityFn getAffinity = (GetAffinityFn)dlsym(library, "GetAffinity");
#else
    /* Taking the addresses through these types also checks the header's declarations. */
    GetTidFn getTid = GetTid;
    GetAffinityFn getAffinity = GetAffinity;
#endif
    if (getTid == NULL || getAffinity == NULL) {
        fprintf(stderr, "consumer: entry points missing\n");
        return 1;
    }
    const int32_t tid = getTid(NULL);
    const int32_t maskSize = getAffinity(NULL, 0, NULL);
    if (tid != (int32_t)syscall(SYS_gettid) || maskSize != 128) {
        fprintf(stderr, "consumer: GetTid %d (kernel %ld), mask size %d\n", tid, (long)syscall(SYS_gettid), maskSize);
        return 1;
    }
    Dl_info info;
    if (dladdr((void *)getTid, &info) == 0 || info.dli_fname == NULL) {
        fprintf(stderr, "consumer: dladdr found nothing\n");
        return 1;
    }
    printf("%s\n", info.dli_fname);
    return 0;
}
