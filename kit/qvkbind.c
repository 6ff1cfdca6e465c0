/* SPDX-FileCopyrightText: The qvkhelpers developers */
/* SPDX-License-Identifier: MIT */

#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* RTLD_DEFAULT, memfd_create, fwrite_unlocked */
#endif
#include "qvkbind.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mono/metadata/loader.h>

/* What qvkbind relies on beyond the public APIs of the runtime, GLib and the C library,
 * listed once (QVKNative.cs lists the C# kit's). Each entry says what it is used for, how
 * it is checked and what happens without it; a function the headers do not declare is
 * declared here, and nowhere else.
 *
 *  1. glibc's FILE as its headers lay it out (struct _IO_FILE, part of its ABI), whose
 *     `_fileno` the capture reads and writes to point the stream at its file and back.
 *     Checked when qvkbind.c is compiled: a C library without that field fails the build.
 *  2. glibc's stdio beyond POSIX: __fbufsize and __fpending (stdio_ext.h), fflush_unlocked
 *     and fwrite_unlocked, and _IO_doallocbuf, exported since 2.2.5 but no longer declared
 *     since 2.28 (declared below), which gives a stream without a buffer the one its first
 *     write would. Checked when the host is linked and loaded: without one, the host does
 *     not link (an undefined reference) or the loader refuses it, naming the function.
 *  3. memfd_create (glibc 2.27, Linux 3.17). Checked at each capture: without it,
 *     QVKCallWithListing returns -1 with errno set, without calling.
 *  4. GLib's quarks as the process's record of the binding, which the C# kit reads
 *     (NativeBinding.KeyOf writes the same keys): g_quark_from_string, found in the
 *     process's global scope, where the library needs GLib anyway. Looked up at each
 *     QVKBindLibrary: without it nothing is recorded, and the C# kit finds the binding in
 *     the runtime's table of internal calls instead, with no mode to tell.
 *  5. mono_add_internal_call and mono_dangerous_add_raw_internal_call copy the name they
 *     are given (the runtime's table keeps its own), so one buffer serves every entry
 *     point and is freed at once. Not checked: every Bind.BoundNatively.Qvkbind.* test
 *     splits after the buffer is gone; without it, a method compiled later would find no
 *     function under its name.
 */

/* 2. glibc's _IO_doallocbuf: gives a stream without a buffer the one its first write would
 * give it (its mode too: line-buffered on a terminal), writing nothing. */
extern void _IO_doallocbuf(FILE *stream);

const char *const qvkEntryPoints[QVK_ENTRY_POINT_COUNT] = {QVK_ENTRY_POINT_NAMES};

/* Appends to a bounded message; a message that does not fit is cut, never overrun. */
static void Append(char *message, size_t messageSize, const char *text)
{
    if (message == NULL || messageSize == 0) {
        return;
    }
    const size_t used = strlen(message);
    snprintf(message + used, messageSize - used, "%s", text);
}

/* Every entry point's address into `entries`; the number missing, each named in `message`. */
static int FindEntryPoints(void *library, const char *libraryPath, void **entries, char *message, size_t messageSize)
{
    int missing = 0;
    for (int i = 0; i < QVK_ENTRY_POINT_COUNT; ++i) {
        entries[i] = dlsym(library, qvkEntryPoints[i]);
        if (entries[i] == NULL) {
            Append(message, messageSize, missing == 0 ? libraryPath : ", ");
            Append(message, messageSize, missing == 0 ? " lacks the entry points: " : "");
            Append(message, messageSize, qvkEntryPoints[i]);
            ++missing;
        }
    }
    return missing;
}

/* The process-wide record of the binding, which the managed kit reads (QVKNative.cs,
 * NativeBinding): a GLib quark, interned for the life of the process (reliance 4). GLib is
 * loaded globally, or the library would not have loaded. */
static void RecordBinding(const char *managedClass, QVKBindMode mode)
{
    unsigned (*quarkFromString)(const char *);
    *(void **)&quarkFromString = dlsym(RTLD_DEFAULT, "g_quark_from_string");
    if (quarkFromString == NULL) {
        return;
    }
    char key[512];
    snprintf(key, sizeof key, "qvkhelpers: %s bound, %s mode", managedClass, mode == QVK_BIND_RAW ? "Raw" : "Public");
    quarkFromString(key);
}

int QVKBindLibrary(const char *libraryPath, const char *managedClass, QVKBindMode mode, char *message,
                   size_t messageSize)
{
    if (message != NULL && messageSize > 0) {
        message[0] = '\0';
    }
    /* RTLD_LOCAL: the names are only ever reached through the internal calls. */
    void *library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        Append(message, messageSize, "cannot load the library: ");
        Append(message, messageSize, dlerror());
        /* The usual cause: the library's g_assert needs the real GLib, which the runtime's
         * private copy does not provide, and the host did not load it globally. */
        if (dlsym(RTLD_DEFAULT, "g_assertion_message_expr") == NULL) {
            Append(message, messageSize,
                   " (GLib is not loaded in this process: link the host with glib-2.0, "
                   "-Wl,--no-as-needed)");
        }
        return -1;
    }
    void *entries[QVK_ENTRY_POINT_COUNT];
    const int missing = FindEntryPoints(library, libraryPath, entries, message, messageSize);
    /* Room for the longest "<managedClass>::E"; the runtime copies each name. */
    size_t longest = 0;
    for (int i = 0; i < QVK_ENTRY_POINT_COUNT; ++i) {
        longest = strlen(qvkEntryPoints[i]) > longest ? strlen(qvkEntryPoints[i]) : longest;
    }
    const size_t nameSize = strlen(managedClass) + strlen("::") + longest + 1;
    char *icallName = missing == 0 ? malloc(nameSize) : NULL;
    if (missing == 0 && icallName == NULL) {
        Append(message, messageSize, "out of memory");
    }
    if (icallName == NULL) {
        /* Nothing is registered: this call's reference goes, a library bound before stays. */
        dlclose(library);
        return missing != 0 ? missing : -1;
    }
    for (int i = 0; i < QVK_ENTRY_POINT_COUNT; ++i) {
        snprintf(icallName, nameSize, "%s::%s", managedClass, qvkEntryPoints[i]);
        if (mode == QVK_BIND_RAW) {
            mono_dangerous_add_raw_internal_call(icallName, entries[i]);
        } else {
            mono_add_internal_call(icallName, entries[i]);
        }
    }
    free(icallName); /* the runtime keeps copies of the names (reliance 5) */
    RecordBinding(managedClass, mode);
    return 0;
}

/* ---- The listing kept off standard output ----
 *
 * The steps, and why each holds, are docs/DESIGN.md's "Keeping the listing off standard
 * output"; the C# kit (QVKNative.cs, StdoutCapture) takes the same ones. In short: the
 * stream's descriptor is pointed at an anonymous file for the call, under the stream's
 * lock and with nothing in the locked section that can block or reach a managed
 * safepoint; afterwards what the file holds, less the listing, is written out in whole
 * lines without the lock, and what is left of it goes into the stream itself under the
 * lock again, before anything any thread prints later. */

/* What the library prints at the start of every listing line, in its two forms: a method's
 * name, then the parameter count of a constructor. */
static const char listingMethod[] = "QVKHelperInitialize*: LSL_String meth ";
static const char listingNargs[] = "QVKHelperInitialize*:   nargs ";

struct Capture {
    int file;       /* the anonymous file the stream writes to meanwhile */
    int descriptor; /* the stream's own, put back at the end */
    size_t before;  /* bytes the stream held at the start: written before the call */
};

static int StartsWith(const char *data, size_t size, const char *text, size_t length)
{
    return size >= length && memcmp(data, text, length) == 0;
}

/* The length of the listing line at data[0], through its newline, or 0. The library prints
 * each line with one printf, under the stream's lock, so its bytes are together wherever
 * they fall: after another thread's unfinished line too. */
static size_t ListingLineAt(const char *data, size_t size)
{
    const char *newline = NULL;
    if (StartsWith(data, size, listingMethod, sizeof listingMethod - 1)) {
        newline = memchr(data, '\n', size);
    } else if (StartsWith(data, size, listingNargs, sizeof listingNargs - 1)) {
        size_t at = sizeof listingNargs - 1;
        while (at < size && data[at] >= '0' && data[at] <= '9') {
            ++at;
        }
        newline = at > sizeof listingNargs - 1 && at < size && data[at] == '\n' ? data + at : NULL;
    }
    return newline == NULL ? 0 : (size_t)(newline - data) + 1;
}

/* Moves the listing's lines out of data[from, size) into `listing`, closing the gaps; the
 * bytes left. */
static size_t SiftListing(char *data, size_t from, size_t size, char *listing, size_t *listingSize)
{
    size_t kept = from;
    *listingSize = 0;
    for (size_t at = from; at < size;) {
        const size_t line = data[at] == 'Q' ? ListingLineAt(data + at, size - at) : 0;
        if (line > 0) {
            memcpy(listing + *listingSize, data + at, line);
            *listingSize += line;
            at += line;
        } else {
            data[kept++] = data[at++];
        }
    }
    return kept;
}

static void Begin(struct Capture *c)
{
    flockfile(stdout);
    if (__fbufsize(stdout) == 0) {
        _IO_doallocbuf(stdout);
    }
    c->before = __fpending(stdout);
    c->descriptor = stdout->_fileno; /* reliance 1 */
    /* What the stream holds goes to the file when it is next written out, and back from it. */
    stdout->_fileno = c->file;
    funlockfile(stdout);
}

/* The file's bytes from `at` on, into the stream (its lock held). */
static void CopyRest(int file, off_t at, FILE *stream)
{
    char buffer[4096];
    ssize_t n;
    while ((n = pread(file, buffer, sizeof buffer, at)) != 0) {
        if (n < 0 && errno != EINTR) {
            return;
        }
        if (n > 0) {
            fwrite_unlocked(buffer, 1, (size_t)n, stream);
            at += n;
        }
    }
}

/* The file's bytes [at, at + size) into `data`; their number. */
static size_t ReadAt(int file, off_t at, char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(file, data + done, size - done, at + (off_t)done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += (size_t)n;
    }
    return done;
}

static int WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno != EINTR) {
            return -1; /* standard output is gone: the rest goes nowhere, as the stream's would */
        }
        data += n > 0 ? n : 0;
        size -= n > 0 ? (size_t)n : 0;
    }
    return 0;
}

/* Writes data[0, size) to `fd` in pieces of whole lines of at most PIPE_BUF bytes where the
 * lines allow, so that another thread's write(2) to the descriptor meanwhile falls between
 * lines, as it would beside the stream's own line-by-line output. */
static void WriteLines(int fd, const char *data, size_t size)
{
    while (size > 0) {
        size_t piece = size < PIPE_BUF ? size : PIPE_BUF;
        while (piece > 0 && data[piece - 1] != '\n') {
            --piece;
        }
        if (piece == 0) {
            const char *newline = memchr(data, '\n', size);
            piece = newline != NULL ? (size_t)(newline - data) + 1 : size;
        }
        if (WriteAll(fd, data, piece) != 0) {
            return;
        }
        data += piece;
        size -= piece;
    }
}

/* What End leaves to its locked step: an unfinished line, and where the file's unread
 * bytes begin. */
struct Passed {
    char *unfinished;
    size_t unfinishedSize;
    off_t read;
};

/* One pass over the file's bytes since `passed->read`, up to `seen`: the listing taken out
 * when `listing` says so (the call's listing is all before `seen`: it was flushed), the
 * whole lines written to the stream's descriptor, an unfinished line kept for the next.
 * Without the memory for it, the pass leaves the bytes to the locked step, listing and
 * all. */
static void Pass(struct Capture *c, off_t seen, FILE *listing, struct Passed *passed)
{
    const size_t size = (size_t)(seen - passed->read);
    const int sift = listing != stdout && passed->read == 0;
    char *data = malloc(passed->unfinishedSize + size);
    char *taken = sift ? malloc(size) : NULL;
    if (data == NULL || (sift && taken == NULL)) {
        free(taken);
        free(data);
        return;
    }
    if (passed->unfinishedSize > 0) {
        memcpy(data, passed->unfinished, passed->unfinishedSize);
    }
    const size_t got = ReadAt(c->file, passed->read, data + passed->unfinishedSize, size);
    size_t all = passed->unfinishedSize + got;
    if (taken != NULL) {
        size_t takenSize;
        all = SiftListing(data, c->before < all ? c->before : all, all, taken, &takenSize);
        if (listing != NULL && takenSize > 0) {
            fwrite(taken, 1, takenSize, listing);
        }
        free(taken);
    }
    size_t whole = all;
    while (whole > 0 && data[whole - 1] != '\n') {
        --whole;
    }
    WriteLines(c->descriptor, data, whole);
    memmove(data, data + whole, all - whole);
    free(passed->unfinished);
    passed->unfinished = data;
    passed->unfinishedSize = all - whole;
    passed->read += (off_t)got;
}

/* Passes after the first go on while other threads have added more than this since the
 * last: what is left is handed to the stream under its lock, and should fit its buffer
 * (1 KB on a terminal), or the stream writes it out in buffer-sized pieces, which may end
 * mid-line. */
enum { kLeftToTheLock = 1024, kPasses = 8 };

static void End(struct Capture *c, FILE *listing)
{
    /* The call's printing is over: once the stream is flushed, its listing is all in the
     * file. Other threads may go on writing there until the switch back. */
    fflush(stdout);
    struct Passed passed = {NULL, 0, 0};
    for (int pass = 0; pass < kPasses; ++pass) {
        const off_t seen = lseek(c->file, 0, SEEK_CUR);
        if (seen - passed.read <= (pass == 0 ? 0 : kLeftToTheLock)) {
            break;
        }
        const off_t before = passed.read;
        Pass(c, seen, listing, &passed);
        if (passed.read == before) {
            break;
        }
    }
    /* Under the lock: what other threads left in the stream's buffer goes to the file, the
     * stream points at its descriptor again and gets the unfinished line and the file's
     * unread bytes, before anything printed later. The flushes leave glibc's record of the
     * position unknown, as every flush does: ftell asks the descriptor. */
    flockfile(stdout);
    fflush_unlocked(stdout);
    stdout->_fileno = c->descriptor;
    if (passed.unfinishedSize > 0) {
        fwrite_unlocked(passed.unfinished, 1, passed.unfinishedSize, stdout);
    }
    CopyRest(c->file, passed.read, stdout);
    funlockfile(stdout);
    free(passed.unfinished);
}

int QVKCallWithListing(FILE *listing, void (*call)(void *context), void *context)
{
    struct Capture c;
    c.file = memfd_create("qvkbind: standard output", MFD_CLOEXEC);
    if (c.file < 0) {
        return -1;
    }
    Begin(&c);
    call(context);
    End(&c, listing);
    close(c.file);
    return 0;
}
