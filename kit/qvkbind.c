#include "qvkbind.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mono/metadata/loader.h>

const char *const qvkEntryPoints[QVK_ENTRY_POINT_COUNT] = {"QVKHelperInitialize", "ParseString2List", "GetTid",
                                                           "GetAffinity", "SetAffinity"};

/* Appends to a bounded message; a message that does not fit is cut, never overrun. */
static void Append(char *message, size_t messageSize, const char *text)
{
    if (message == NULL || messageSize == 0) {
        return;
    }
    const size_t used = strlen(message);
    snprintf(message + used, messageSize - used, "%s", text);
}

int QVKBindLibrary(const char *libraryPath, const char *managedClass, QVKBindMode mode, char *message,
                   size_t messageSize)
{
    if (message != NULL && messageSize > 0) {
        message[0] = '\0';
    }
    /* RTLD_LOCAL: the five names are only ever reached through the internal calls. */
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
    int missing = 0;
    for (int i = 0; i < QVK_ENTRY_POINT_COUNT; ++i) {
        void *entry = dlsym(library, qvkEntryPoints[i]);
        if (entry == NULL) {
            Append(message, messageSize, missing == 0 ? libraryPath : ", ");
            Append(message, messageSize, missing == 0 ? " lacks the entry points: " : "");
            Append(message, messageSize, qvkEntryPoints[i]);
            ++missing;
            continue;
        }
        /* The runtime copies the name, so it only has to live for the call. */
        const size_t nameSize = strlen(managedClass) + strlen("::") + strlen(qvkEntryPoints[i]) + 1;
        char *icallName = malloc(nameSize);
        if (icallName == NULL) {
            Append(message, messageSize, "out of memory");
            return -1;
        }
        snprintf(icallName, nameSize, "%s::%s", managedClass, qvkEntryPoints[i]);
        if (mode == QVK_BIND_RAW) {
            mono_dangerous_add_raw_internal_call(icallName, entry);
        } else {
            mono_add_internal_call(icallName, entry);
        }
        free(icallName);
    }
    return missing;
}
