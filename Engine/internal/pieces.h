// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Boxed LSL strings: unwrapping them, making them one by one through the constructor, and
// handing a result's pieces to the boxing pass.
//
// Owns: no state; every function works on the objects it is given and the calling
// domain's state. Nothing here scans a subject or decides what a piece is (split.h does).
// Uses: reliances.h (an object's vtable, a field's value), runtime.h, domains.h (the
// calling domain's LSL string type, vtables, pass, spare exception and empty string).
// Must not be touched by: only split.h makes, unwraps and boxes pieces through it.
#ifndef QVK_INTERNAL_PIECES_H
#define QVK_INTERNAL_PIECES_H

#ifndef QVK_INTERNAL_DOMAINS_H
#error "Engine/internal/pieces.h needs Engine/internal/domains.h included before it"
#endif

// A part of one translation unit, with internal linkage: no definition here can break
// the one-definition rule.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace
{

// ---- Recognising objects ----

// `spare` is the domain state's spare exception, or NULL.
MonoException *OutOfMemory(MonoObject *spare)
{
    // Once the heap is truly full, making even this exception fails; the spare of the
    // domain's slot is there for that, and the runtime's own is the last resort.
    return spare != nullptr ? (MonoException *)spare : Refusal("OutOfMemoryException", nullptr);
}

MonoException *OutOfMemory(const DomainState *ds)
{
    return OutOfMemory(ds->outOfMemory);
}

// True when `obj` (not NULL) is of class `klass`. Every embedding accessor costs ~40 ns
// on Mono 6.8, x86-64 (a thread-state wrapper per call), so the object header's vtable is
// compared with the one of the calling domain first (HasVTable). Any other vtable (another
// class, or the same class in another domain) asks the runtime.
bool IsOfClass(MonoObject *obj, MonoClass *klass, MonoVTable *domainVTable)
{
    return HasVTable(obj, domainVTable) || mono_object_get_class(obj) == klass;
}

bool IsSysStringSlow(MonoObject *obj)
{
    MonoType *sysStringType = mono_class_get_type(mono_object_get_class(obj));
    return mono_type_get_type(sysStringType) == MONO_TYPE_STRING;
}

// Checked for every piece and delimiter: the vtable compare is what nearly always answers.
inline bool IsSysString(MonoObject *obj, const DomainState *ds)
{
    return HasVTable(obj, ds->sysStringVTable) || IsSysStringSlow(obj);
}

// The value of "m_string" of a boxed LSL string of the calling domain's type.
MonoString *LSLStringValue(MonoObject *lslString, const DomainState *ds)
{
    return (MonoString *)ReferenceAt(lslString, ds->lsl.valueOffset);
}

// ---- Boxed string conversion ----
//
// The assertions below read otherwise than their conditions: their texts name the checks
// as the runtime's own accessors make them, against the bound class, and the unwrapping
// without its domain. The texts are the system's own (hosts know them from their logs,
// and the tests match them), so they stay, and each says beside it what its check asks.

// The runtime string a boxed LSL string holds; NULL for anything else (NULL included)
// and for a value that holds no string.
MonoString *BoxedLSLString2SysString(MonoObject *lslString, const DomainState *ds)
{
    if (lslString == nullptr || !IsOfClass(lslString, ds->lsl.klass, ds->lslStringVTable)) {
        return nullptr;
    }
    MonoString *sysString = LSLStringValue(lslString, ds);
    if (sysString == nullptr) {
        return nullptr;
    }
    // The type kind's text; IsSysString asks the same, the domain's string vtable first.
    QVK_ASSERT(IsSysString((MonoObject *)sysString, ds), "mono_type_get_type (sysStringType) == MONO_TYPE_STRING");
    return sysString;
}

// A piece's string: `len` code units copied from `buf`; empty pieces share the domain's
// empty string, as managed code's "" would. NULL when the heap is exhausted.
inline MonoString *NewPieceString(MonoDomain *domain, const DomainState *ds, const gunichar2 *buf, int32_t len)
{
    MonoString *sysString = len == 0 ? ds->emptyString : mono_string_new_utf16(domain, buf, len);
    if (sysString != nullptr) {
        // The type kind's text; IsSysString asks the same, the domain's string vtable first.
        QVK_ASSERT(IsSysString((MonoObject *)sysString, ds), "mono_type_get_type (sysStringType) == MONO_TYPE_STRING");
    }
    return sysString;
}

// Makes one boxed LSL string of `len` code units copied from `buf` and runs the type's
// string constructor on it, without the boxing pass. The reference goes into *lslStrOut
// as soon as the box exists; callers pass a slot on their own stack, so the store needs no
// barrier and the conservative scan keeps the half-made object alive while the constructor
// runs.
MonoException *NewBoxedLSLString(MonoDomain *domain, const DomainState *ds, const gunichar2 *buf, int32_t len,
                                 MonoObject **lslStrOut)
{
    MonoString *sysString = NewPieceString(domain, ds, buf, len);
    if (sysString == nullptr) {
        return OutOfMemory(ds);
    }
    // The fast allocation skips what only reference types can need (a finalizer, remoting);
    // a boxed value type, which the contract asks for, has neither. ~50 instructions less
    // (Mono 6.8, x86-64).
    MonoObject *lslString = mono_object_new_fast(ds->lslStringVTable);
    *lslStrOut = lslString;
    if (lslString == nullptr) {
        return OutOfMemory(ds);
    }
    // The bound class's text; the check is for the domain's own type, its vtable first.
    QVK_ASSERT(IsOfClass(lslString, ds->lsl.klass, ds->lslStringVTable),
               "mono_object_get_class (lslString) == lslStringClass");

    // A value type's constructor runs on the unboxed data.
    void *args[] = {sysString};
    MonoException *except = nullptr;
    InvokeManaged(ds->lsl.ctor, mono_object_unbox(lslString), args, &except);
    if (except != nullptr) {
        return except;
    }
    // As above: the bound class's text, the domain's own type checked.
    QVK_ASSERT(IsOfClass(lslString, ds->lsl.klass, ds->lslStringVTable),
               "mono_object_get_class (lslString) == lslStringClass");
    // The unwrapping's text without its domain; the check unwraps with the calling domain's.
    QVK_ASSERT(BoxedLSLString2SysString(lslString, ds) == sysString,
               "BoxedLSLString2SysString (lslString) == sysString");
    return nullptr;
}

// Runs the boxing pass over a result whose pieces are still runtime strings: its last
// `nStaged` elements are still at `staged`. On success the pass itself stores the result
// in *outArray.
MonoException *BoxPieces(const DomainState *ds, MonoArray *out, MonoObject *const *staged, int32_t nStaged,
                         MonoArray **outArray)
{
    void *args[] = {out, &staged, &nStaged, outArray};
    MonoException *except = nullptr;
    MonoArray *broken = (MonoArray *)InvokeManaged(ds->boxPass, nullptr, args, &except);
    ForgetBoxPass(except, ds->boxPassOwner);
    if (broken != nullptr) {
        // The pass stops at a box whose constructor did not keep its string, and hands both
        // back: the same check as for a piece made here, on the very objects.
        MonoObject *lslString = mono_array_get(broken, MonoObject *, 0);
        MonoString *sysString = mono_array_get(broken, MonoString *, 1);
        // The unwrapping's text without its domain, as for a piece made one by one.
        QVK_ASSERT(BoxedLSLString2SysString(lslString, ds) == sysString,
                   "BoxedLSLString2SysString (lslString) == sysString");
    }
    return except;
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_PIECES_H
