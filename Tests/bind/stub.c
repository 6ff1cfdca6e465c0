/* SPDX-FileCopyrightText: The qvkhelpers developers */
/* SPDX-License-Identifier: MIT */

/* Stand-ins for the library in Bind's failure cases: the entry points with results no real
 * call gives (GetTid -17), each left out when built with QVK_STUB_WITHOUT_<its name> (the
 * stand-in that lacks some, Tests/bind.cmake's QVK_STUB_LACKS). A test that sees -17 has
 * reached a stand-in's function. EntryPoints.TheHostsThatBindByAddressBindTheLibrarysList
 * holds the functions here to the library's list (entry-points.txt). */
#include <stddef.h>
#include <stdint.h>

#define STUB_API __attribute__((visibility("default")))

#ifndef QVK_STUB_WITHOUT_QVKHelperInitialize
STUB_API int32_t QVKHelperInitialize(void *delegate, void *lslStringRefType)
{
    (void)delegate;
    (void)lslStringRefType;
    return -17;
}
#endif

#ifndef QVK_STUB_WITHOUT_ParseString2List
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
#endif

#ifndef QVK_STUB_WITHOUT_GetTid
STUB_API int32_t GetTid(void *delegate)
{
    (void)delegate;
    return -17;
}
#endif

#ifndef QVK_STUB_WITHOUT_GetAffinity
STUB_API int32_t GetAffinity(void *delegate, int32_t tid, void *maskArray)
{
    (void)delegate;
    (void)tid;
    (void)maskArray;
    return -17;
}
#endif

#ifndef QVK_STUB_WITHOUT_SetAffinity
STUB_API int32_t SetAffinity(void *delegate, int32_t tid, void *maskArray)
{
    (void)delegate;
    (void)tid;
    (void)maskArray;
    return -17;
}
#endif
