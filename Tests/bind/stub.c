/* SPDX-FileCopyrightText: The qvkhelpers developers */
/* SPDX-License-Identifier: MIT */

/* Stand-ins for the library in Bind's failure cases: the five entry points with results
 * no real call gives (GetTid -17), or, built with QVK_STUB_WITHOUT_AFFINITY, all but
 * GetAffinity and SetAffinity. A test that sees -17 has reached a stand-in's function. */
#include <stddef.h>
#include <stdint.h>

#define STUB_API __attribute__((visibility("default")))

STUB_API int32_t QVKHelperInitialize(void *delegate, void *lslStringRefType)
{
    (void)delegate;
    (void)lslStringRefType;
    return -17;
}

STUB_API void *ParseString2List(void *delegate, void *str, void *separators, void *spacers, int32_t keepNulls,
                                void **outArray)
{
    (void)delegate;
    (void)str;
    (void)separators;
    (void)spacers;
    (void)keepNulls;
    *outArray = NULL;
    return NULL;
}

STUB_API int32_t GetTid(void *delegate)
{
    (void)delegate;
    return -17;
}

#ifndef QVK_STUB_WITHOUT_AFFINITY
STUB_API int32_t GetAffinity(void *delegate, int32_t tid, void *maskArray)
{
    (void)delegate;
    (void)tid;
    (void)maskArray;
    return -17;
}

STUB_API int32_t SetAffinity(void *delegate, int32_t tid, void *maskArray)
{
    (void)delegate;
    (void)tid;
    (void)maskArray;
    return -17;
}
#endif
