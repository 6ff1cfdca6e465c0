/*
 * The binding step an engine runs once at start-up, before any managed code calls into
 * the library: load the library by path and bind each of its five entry points, by its
 * exported name, as the internal call of a managed declaration. Plain C, so that a host
 * written in C or C++ can take it as it is; it needs the runtime's headers and libdl.
 *
 * The managed side declares the entry points as `static extern` methods marked
 * [MethodImpl(MethodImplOptions.InternalCall)] in one class (QVKNative.cs, installed beside
 * this file, has the declarations to drop in). The runtime looks an internal call up when
 * a method that calls it is compiled, so the binding only has to happen before that, not
 * before the assembly is loaded.
 */
#ifndef QVKBIND_H
#define QVKBIND_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How managed code enters the native functions. The library is correct under both. */
typedef enum QVKBindMode {
    QVK_BIND_PUBLIC = 0, /* mono_add_internal_call: entered GC-safe, like a P/Invoke */
    QVK_BIND_RAW = 1,    /* mono_dangerous_add_raw_internal_call: the caller stays GC-unsafe; cheaper */
} QVKBindMode;

/* The number of entry points and their exported names, in declaration order. */
#define QVK_ENTRY_POINT_COUNT 5
extern const char *const qvkEntryPoints[QVK_ENTRY_POINT_COUNT];

/* Loads the library at `libraryPath` (RTLD_NOW, so an unresolved runtime or GLib symbol
 * shows here and not at the first call) and binds each entry point E as the internal call
 * "<managedClass>::E", where managedClass is "Namespace.Class". The entry points that are
 * found are bound even when others are missing. The library stays loaded for the life of
 * the process: the runtime keeps the function pointers.
 *
 * Returns 0 when all five are bound; the number of missing entry points, naming each in
 * `message`; or -1 when the library cannot be loaded, with the loader's reason in
 * `message`. `message` (of `messageSize` bytes, may be NULL) is always NUL-terminated and
 * set to "" on success. */
int QVKBindLibrary(const char *libraryPath, const char *managedClass, QVKBindMode mode, char *message,
                   size_t messageSize);

#ifdef __cplusplus
}
#endif

#endif /* QVKBIND_H */
