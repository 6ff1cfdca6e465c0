/* SPDX-FileCopyrightText: The qvkhelpers developers */
/* SPDX-License-Identifier: MIT */

/*
 * The binding step an engine runs once at start-up, before any managed code calls into
 * the library: load the library by path and bind each of its entry points, by its
 * exported name, as the internal call of a managed declaration; and the method listing
 * of QVKHelperInitialize kept off standard output. Plain C for glibc, so that a host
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
#include <stdio.h>

/* QVK_ENTRY_POINT_COUNT and QVK_ENTRY_POINT_NAMES, written from the library's own list. */
#include "qvkentrypoints.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How managed code enters the native functions. The library is correct under both; the
 * raw binding saves about 1,080 instructions a call (about 175 ns on the benchmark's x86-64
 * machine). */
typedef enum QVKBindMode {
    QVK_BIND_PUBLIC = 0, /* mono_add_internal_call: entered GC-safe, like a P/Invoke */
    QVK_BIND_RAW = 1,    /* mono_dangerous_add_raw_internal_call: the caller stays GC-unsafe; cheaper */
} QVKBindMode;

/* The entry points' exported names, in the library's order. */
extern const char *const qvkEntryPoints[QVK_ENTRY_POINT_COUNT];

/* Loads the library at `libraryPath` (RTLD_NOW, so an unresolved runtime or GLib symbol
 * shows here and not at the first call) and binds each entry point E as the internal call
 * "<managedClass>::E", where managedClass is "Namespace.Class". Nothing is bound unless
 * every entry point is found, so a failed call may be followed by another. A library that
 * is bound stays loaded for the life of the process: the runtime keeps the function
 * pointers. The binding is recorded for the process (a GLib quark), where the managed
 * kit's QVKHelpers.Bind and its wrappers read it, with its mode.
 *
 * Returns 0 when all are bound; the number of missing entry points, naming each in
 * `message`, and nothing bound; or -1 when the library cannot be loaded, with the loader's
 * reason in `message`. `message` (of `messageSize` bytes, may be NULL) is always
 * NUL-terminated and set to "" on success. */
int QVKBindLibrary(const char *libraryPath, const char *managedClass, QVKBindMode mode, char *message,
                   size_t messageSize);

/* Runs `call(context)`, a call that reaches QVKHelperInitialize (directly, or through the
 * managed code that calls it), with the C library's standard output stream, through which
 * the library prints its method listing, writing to an anonymous file instead of its
 * descriptor; a file never fills, so a listing of any length cannot block the call. When
 * the call has returned:
 *   - the listing's lines go to `listing` (NULL drops them; stdout leaves them in their
 *     place among the other lines);
 *   - everything else that went through the stream meanwhile (another thread's printf)
 *     reaches standard output, in the order it was written and in whole lines, before
 *     anything printed after the call: no line of another thread is lost, cut, doubled or
 *     moved against that thread's other stdio output, whatever the stream's buffering.
 * The stream keeps its buffering mode, buffer and position; a stream not used before gets
 * the buffer its first use would have given it (line-buffered on a terminal). What is
 * written to descriptor 1 itself during the call (write(2), the runtime's Console) goes
 * straight out, ahead of the stdio lines held for the call. The stream's lock is held
 * twice, briefly, by C code that reaches no managed safepoint: the calling thread may be
 * GC-safe or GC-unsafe. Passing on what other threads printed can wait on a full pipe, as
 * any printf can. Captures must not overlap, but one may run inside another's call on the
 * same thread; the C# kit's QVKHelpers.Initialize(Type, TextWriter) takes the same steps
 * (docs/DESIGN.md, "Keeping the listing off standard output").
 *
 * Returns 0 after the call; -1, with errno set and without calling, when the file cannot
 * be made. */
int QVKCallWithListing(FILE *listing, void (*call)(void *context), void *context);

#ifdef __cplusplus
}
#endif

#endif /* QVKBIND_H */
