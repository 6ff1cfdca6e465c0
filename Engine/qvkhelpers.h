/* SPDX-FileCopyrightText: The qvkhelpers developers */
/* SPDX-License-Identifier: MIT */

/*
 * qvkhelpers: native helpers for an LSL script engine running on the Mono runtime.
 *
 * The host loads this library into its own process and binds the five entry points
 * below, by these exact names, as internal calls of its managed declarations, so that
 * managed code passes raw runtime references with no marshalling. Every entry point
 * takes first the delegate through which the host calls it; none uses it.
 *
 * Order of calls: bind the entry points, call QVKHelperInitialize once with the
 * reflection type of the host's LSL string value type, then call ParseString2List
 * from any runtime-attached thread. The thread-placement calls need no initialisation.
 *
 * Splitting rules (ParseString2List):
 *   - At each position the separators are tried first, then the spacers; within a list
 *     the first element in index order that matches wins (not the longest).
 *   - A match is exact on UTF-16 code units; matches never overlap; a delimiter is only
 *     tried where it fits into what is left of the subject.
 *   - Separators are dropped; a matched spacer is stored as the very object found in
 *     `spacers`; every piece of text becomes a new boxed LSL string.
 *   - keepNulls == 0 drops empty pieces; any other value keeps the empty pieces before a
 *     delimiter. An empty piece after the last delimiter is never stored, and the empty
 *     subject gives an empty array, whatever keepNulls says.
 *   - List elements that are not boxed LSL strings holding a non-empty string are ignored;
 *     the lists themselves are arrays of references (object[] or another reference type).
 *
 *   With L(s) a boxed LSL string holding s (a bare string in a list is ignored):
 *   Example: ParseString2List(d, "a,b+c", {L(",")}, {L("+")}, 0, &out)
 *            // out.Length == 4: L("a"), L("b"), the L("+") of `spacers` itself, L("c")
 *   Example: ParseString2List(d, ",a,,b,", {L(",")}, {}, 1, &out)
 *            // out == {L(""), L("a"), L(""), L("b")}  (no empty element after the last comma)
 *
 *   Where this differs from what LSL scripters know: llParseString2List drops every empty
 *   piece and llParseStringKeepNulls keeps them, but with keepNulls set an empty last piece
 *   is still never stored here, and the empty subject still gives no element, where a
 *   scripter used to llParseStringKeepNulls may expect an empty element in both places:
 *   Example: ParseString2List(d, "a,", {L(",")}, {}, 1, &out)
 *            // out == {L("a")}  (a scripter may expect {L("a"), L("")})
 *   Example: ParseString2List(d, "", {L(",")}, {}, 1, &out)
 *            // out.Length == 0  (a scripter may expect {L("")})
 */
#ifndef QVKHELPERS_H
#define QVKHELPERS_H

#include <stdint.h>

#include <mono/metadata/object.h>
#include <mono/metadata/reflection.h>

/* The only symbols the library exports. */
#define QVK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the LSL string type: caches its class, its "m_string" field and its .ctor(string),
 * listing the methods it walks on standard output. Returns 0. The type must be a value
 * type, not generic, not byref-like (ref struct), with an instance field "m_string" of type
 * string that no other instance field overlaps, and an instance constructor taking exactly
 * one string, by value (a static method named .ctor is listed and passed over); it may live
 * in any assembly: loaded from a file or from bytes, defined with Reflection.Emit, or in a
 * netmodule. A null type or one that breaks any of these is a host configuration error: a
 * fatal assertion that names the condition aborts the process before it returns.
 * The binding is for the whole process, by the type's full name and its assembly's (name,
 * version, culture, public key token): a split uses the bound class itself in a domain that
 * has loaded its assembly, and elsewhere the type of that name in the domain's own copy of
 * an assembly of that name (a shadow-copied domain, one with its own application base, a
 * copy loaded by file), checked against the same rules, silently. Which of the two a domain
 * uses is settled by its first split that succeeds, and kept while it lives. Once the bound
 * type's assembly is unloaded from its last domain, the domains with a copy go on; splits
 * elsewhere fail with InvalidOperationException until it is called again. Another full name
 * replaces the binding; the same one keeps each domain's type. It may run while other
 * threads split: each split in flight ends with the old binding's result or the new one's.
 * The first call must return before another starts. */
QVK_API int32_t QVKHelperInitialize(MonoDelegate *delegate, MonoReflectionType *lslStringRefType);

/* Splits `str` at `separators` (dropped) and `spacers` (kept); on success stores a new
 * object[] of exactly the elements made in *outArray and returns NULL. On failure returns
 * the exception object (constructor exception, OutOfMemoryException, ArgumentNullException
 * for a null argument, InvalidOperationException before initialisation, in a domain that
 * has neither the LSL string type's assembly nor one copy of it whose type will do, or after
 * that assembly was unloaded, in a domain without a copy: its message names the type and the
 * assembly, says which, and what to do); *outArray stays
 * NULL (untouched only when outArray itself is NULL). Every object is made in the calling
 * thread's current domain, of that domain's LSL string type, by its constructor; only
 * values of that type count as delimiters there. A thread abort during the call is raised
 * in the caller, who gets no result. */
QVK_API MonoException *ParseString2List(MonoDelegate *delegate, MonoString *str, MonoArray *separators,
                                        MonoArray *spacers, int32_t keepNulls, MonoArray **outArray);

/* Returns the calling thread's kernel thread id. */
QVK_API int32_t GetTid(MonoDelegate *delegate);

/* Copies the first min(length, 128) bytes of thread `tid`'s CPU mask (0: the calling
 * thread) into `maskArray`; returns 128, or -errno with the array untouched. A NULL array
 * only asks for the mask size: returns 128 and makes no system call. */
QVK_API int32_t GetAffinity(MonoDelegate *delegate, int32_t tid, MonoArray *maskArray);

/* Sets thread `tid`'s CPU mask from the first min(length, 128) bytes of `maskArray`; CPUs
 * beyond them are not allowed. Returns 128, or -errno. A NULL array returns 128 and does
 * nothing. Byte k, bit b stands for CPU 8k + b. */
QVK_API int32_t SetAffinity(MonoDelegate *delegate, int32_t tid, MonoArray *maskArray);

#ifdef __cplusplus
}
#endif

#endif /* QVKHELPERS_H */
