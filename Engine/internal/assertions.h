// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Fatal assertions: how the library reports a broken invariant, a host type that lacks
// what the library needs, or a runtime that lacks what it relies on.
//
// Owns: QVK_ASSERT.
// Uses: GLib, nothing of the library's.
// Must not be touched by: nothing is kept from the other parts, which all come after it and
// may all assert.
#ifndef QVK_INTERNAL_ASSERTIONS_H
#define QVK_INTERNAL_ASSERTIONS_H

#ifndef QVKHELPERS_TRANSLATION_UNIT
#error "Engine/internal/assertions.h is a part of Engine/qvkhelpers.cpp: include it only from there"
#endif

#include <glib.h>

// Fails like g_assert (location, function, condition text, abort), with the condition
// text spelled out so that it reads the same whatever the code formatter does.
#define QVK_ASSERT(cond, text)                                                           \
    do {                                                                                 \
        if (G_UNLIKELY(!(cond))) {                                                       \
            g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, text); \
        }                                                                                \
    } while (0)

#endif  // QVK_INTERNAL_ASSERTIONS_H
