/* SPDX-FileCopyrightText: The qvkhelpers developers */
/* SPDX-License-Identifier: MIT */

#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* RTLD_DEFAULT, memfd_create */
#endif
#include "qvkbind.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mono/metadata/loader.h>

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
 * NativeBinding): a GLib quark, interned for the life of the process. GLib is loaded
 * globally, or the library would not have loaded. */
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
    free(icallName);
    RecordBinding(managedClass, mode);
    return 0;
}

/* ---- The listing kept off standard output ---- */

/* What the library prints at the start of every listing line. */
static const char listingPrefix[] = "QVKHelperInitialize*:";

static void WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno != EINTR) {
            return; /* standard output is gone: the line goes nowhere, as it would have */
        }
        data += n > 0 ? n : 0;
        size -= n > 0 ? (size_t)n : 0;
    }
}

/* Each line written to `file`, from its start: a listing line to `listing` (NULL: dropped;
 * stdout: in its place on `fd`), any other on to `fd`, standard output's descriptor. */
static void SortLines(int file, int fd, FILE *listing)
{
    const int copy = dup(file);
    FILE *lines = copy >= 0 && lseek(copy, 0, SEEK_SET) == 0 ? fdopen(copy, "r") : NULL;
    if (lines == NULL) {
        if (copy >= 0) {
            close(copy);
        }
        return;
    }
    char *line = NULL;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, lines)) > 0) {
        const size_t prefix = sizeof listingPrefix - 1;
        if ((size_t)n >= prefix && memcmp(line, listingPrefix, prefix) == 0 && listing != stdout) {
            if (listing != NULL) {
                fwrite(line, 1, (size_t)n, listing);
            }
        } else {
            WriteAll(fd, line, (size_t)n);
        }
    }
    free(line);
    fclose(lines);
}

int QVKCallWithListing(FILE *listing, void (*call)(void *context), void *context)
{
    const int file = memfd_create("qvkbind: standard output", MFD_CLOEXEC);
    if (file < 0) {
        return -1;
    }
    /* The stream's descriptor is glibc's FILE field; under the stream's lock no thread is
     * in the middle of writing through it. */
    flockfile(stdout);
    fflush(stdout);
    const int fd = stdout->_fileno;
    stdout->_fileno = file;
    funlockfile(stdout);
    call(context);
    flockfile(stdout);
    fflush(stdout);
    stdout->_fileno = fd;
    funlockfile(stdout);
    SortLines(file, fd, listing);
    close(file);
    return 0;
}
