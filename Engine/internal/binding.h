// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The bound LSL string type and how long the binding lasts.
//
// Owns: the type cache (the class, its "m_string" field and .ctor(string)), the bound
// type's full name, and whether its class is still loaded: written by QVKHelperInitialize
// before any split, read-only while splits run; the assembly-unloading event says when the
// class has gone.
// Uses: runtime.h.
// Must not be touched by: anything but the initialiser and that event writes here.
#ifndef QVK_INTERNAL_BINDING_H
#define QVK_INTERNAL_BINDING_H

#ifndef QVK_INTERNAL_RUNTIME_H
#error "Engine/internal/binding.h needs Engine/internal/runtime.h included before it"
#endif

#include <stdio.h>

#include <atomic>

#include <mono/metadata/assembly.h>
#include <mono/metadata/attrdefs.h>
#include <mono/metadata/image.h>
#include <mono/metadata/profiler.h>
#include <mono/metadata/reflection.h>

// A part of one translation unit, with internal linkage: no definition here can break
// the one-definition rule.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace
{

// ---- The type cache ----
//
// Written by QVKHelperInitialize and read by nothing else: splits use the type of their
// own domain (copies.h), which is this class wherever the domain has the bound assembly.
// So once that assembly is unloaded, nothing reads these dangling handles, and the next
// QVKHelperInitialize forgets them before it looks at anything.

MonoClass *lslStringClass;
MonoClassField *lslStringValueField;
MonoMethod *lslStringCtorString;

// ---- What a domain splits with ----

// The LSL string type of one domain, as the splits there use it: the bound class where
// the domain has the bound type's assembly, the domain's own copy of it elsewhere.
struct LSLStringType {
    MonoClass *klass;
    MonoClassField *valueField;  // "m_string"
    MonoMethod *ctor;            // .ctor(string)
    uint32_t valueOffset;        // where "m_string" lives in a boxed value (FieldOffset, reliances.h)
    bool isValueType;
};

// ---- The bound type's full name ----
//
// What the binding is, apart from the class: every domain looks its own type up by it
// (copies.h), and it outlives the class, whose assembly may be unloaded while domains
// with their own copy go on splitting. Kept in static buffers, written by the initialiser
// only; the sizes are far beyond any real name, and a name that does not fit is a host
// type error the initialiser reports.
struct LSLStringTypeName {
    char assembly[256];       // the assembly's simple name
    char culture[64];         // "" for the neutral culture
    char publicKeyToken[17];  // as the runtime spells it: lowercase hex, "" for none
    uint16_t version[4];
    // The namespace, then the names of the type and of the types it is nested in, the
    // outermost first, each followed by a NUL.
    char path[512];
    int32_t nNames;  // the names after the namespace
};

LSLStringTypeName lslStringTypeName;

// The assembly that defines the bound class, while some domain has it loaded; NULL once
// the runtime's assembly-unloading event said it is gone. A domain that has it prefers it
// to any other copy.
std::atomic<MonoAssembly *> lslStringAssembly{nullptr};

// Published last by the initialiser: splits refuse to run before it.
std::atomic<bool> lslStringReady{false};
// The bound class's assembly has been unloaded from every domain: domains with a copy of
// their own go on, the others are told to bind again.
std::atomic<bool> bindingGivenUp{false};

// ---- Looking the type up ----

// True when `meth` is a constructor taking exactly one runtime string, by value; with
// `listed`, prints the parameter-count line for every method named exactly ".ctor".
bool IsStringConstructor(MonoMethod *meth, bool listed)
{
    if (strcmp(mono_method_get_name(meth), ".ctor") != 0) {
        return false;
    }
    MonoMethodSignature *sig = mono_method_signature(meth);
    const uint32_t nargs = mono_signature_get_param_count(sig);
    if (listed) {
        printf("QVKHelperInitialize*:   nargs %d\n", (int)nargs);
    }
    if (nargs != 1) {
        return false;
    }
    gpointer iter2 = nullptr;
    MonoType *paramType = mono_signature_get_params(sig, &iter2);
    // A `ref string` parameter has the string class too, but takes the address of a
    // reference: given the string itself, the constructor would read the string's header as
    // the reference to store.
    return !mono_type_is_byref(paramType) && mono_class_from_mono_type(paramType) == mono_get_string_class();
}

// The first constructor of `klass` that takes exactly one runtime string, in the runtime's
// enumeration order, or NULL; with `listed`, each method walked is listed on stdout.
MonoMethod *FindStringConstructor(MonoClass *klass, bool listed)
{
    gpointer iter1 = nullptr;
    MonoMethod *meth;
    while ((meth = mono_class_get_methods(klass, &iter1)) != nullptr) {
        if (listed) {
            printf("QVKHelperInitialize*: LSL_String meth %s\n", mono_method_get_name(meth));
        }
        if (IsStringConstructor(meth, listed)) {
            return meth;
        }
    }
    return nullptr;
}

bool IsInstanceStringField(MonoClassField *field)
{
    return (mono_field_get_flags(field) & MONO_FIELD_ATTR_STATIC) == 0 &&
           mono_type_get_type(mono_field_get_type(field)) == MONO_TYPE_STRING;
}

// The field's kind is checked here, not at the first split: every split reads the field
// where its handle says, as a string reference.
void CheckValueField()
{
    QVK_ASSERT(lslStringValueField != nullptr, "lslStringValueField != NULL");
    QVK_ASSERT((mono_field_get_flags(lslStringValueField) & MONO_FIELD_ATTR_STATIC) == 0,
               "(mono_field_get_flags (lslStringValueField) & MONO_FIELD_ATTR_STATIC) == 0");
    QVK_ASSERT(mono_type_get_type(mono_field_get_type(lslStringValueField)) == MONO_TYPE_STRING,
               "mono_type_get_type (mono_field_get_type (lslStringValueField)) == MONO_TYPE_STRING");
}

// Type.IsGenericType of the reflection type: a generic instance, a generic definition, or
// a type nested in one. Such a class lives as long as the assemblies of all its type
// arguments too, not only its own, and no other domain could be given a copy of it by
// name; the binding takes plain types only.
bool IsGenericType(MonoReflectionType *lslStringRefType)
{
    MonoClass *typeClass = mono_class_from_name(mono_get_corlib(), "System", "Type");
    MonoMethod *getter = MethodOf(typeClass, ":get_IsGenericType()");
    QVK_ASSERT(getter != nullptr, "getter != NULL");
    MonoObject *self = (MonoObject *)lslStringRefType;
    MonoException *except = nullptr;
    MonoObject *generic = InvokeManaged(mono_object_get_virtual_method(self, getter), self, nullptr, &except);
    return generic != nullptr && *(MonoBoolean *)mono_object_unbox(generic) != 0;
}

// Appends `text` and its NUL at *used; false when it does not fit.
bool AppendName(char *buffer, size_t size, size_t *used, const char *text)
{
    const size_t len = strlen(text) + 1;
    if (*used + len > size) {
        return false;
    }
    memcpy(buffer + *used, text, len);
    *used += len;
    return true;
}

bool CopyName(char *buffer, size_t size, const char *text)
{
    size_t used = 0;
    return AppendName(buffer, size, &used, text != nullptr ? text : "");
}

// The full name of `klass`: its assembly's identity, its namespace and its nesting; false
// when a part does not fit.
bool RecordTypeName(MonoClass *klass, LSLStringTypeName *name)
{
    memset(name, 0, sizeof *name);
    MonoAssemblyName *aname = mono_assembly_get_name(mono_image_get_assembly(mono_class_get_image(klass)));
    uint16_t minor, build, revision;
    name->version[0] = mono_assembly_name_get_version(aname, &minor, &build, &revision);
    name->version[1] = minor;
    name->version[2] = build;
    name->version[3] = revision;
    bool fits = CopyName(name->assembly, sizeof name->assembly, mono_assembly_name_get_name(aname)) &&
                CopyName(name->culture, sizeof name->culture, mono_assembly_name_get_culture(aname)) &&
                CopyName(name->publicKeyToken, sizeof name->publicKeyToken,
                         (const char *)mono_assembly_name_get_pubkeytoken(aname));
    // Nesting goes outwards; the path is written outermost first.
    MonoClass *chain[32] = {klass};
    int32_t depth = 1;
    for (MonoClass *c = mono_class_get_nesting_type(klass); c != nullptr && depth < 32;
         c = mono_class_get_nesting_type(c)) {
        chain[depth++] = c;
    }
    fits = fits && mono_class_get_nesting_type(chain[depth - 1]) == nullptr;
    size_t used = 0;
    fits = fits && AppendName(name->path, sizeof name->path, &used, mono_class_get_namespace(chain[depth - 1]));
    for (int32_t k = depth - 1; fits && k >= 0; --k) {
        fits = AppendName(name->path, sizeof name->path, &used, mono_class_get_name(chain[k]));
    }
    name->nNames = depth;
    return fits;
}

// Names are recorded into zeroed buffers, so whole buffers compare.
bool SameTypeName(const LSLStringTypeName *a, const LSLStringTypeName *b)
{
    return memcmp(a->assembly, b->assembly, sizeof a->assembly) == 0 &&
           memcmp(a->culture, b->culture, sizeof a->culture) == 0 &&
           memcmp(a->publicKeyToken, b->publicKeyToken, sizeof a->publicKeyToken) == 0 &&
           memcmp(a->version, b->version, sizeof a->version) == 0 && memcmp(a->path, b->path, sizeof a->path) == 0 &&
           a->nNames == b->nNames;
}

// Looks the type up, listing its methods as the walk goes, and caches what splits need;
// a fatal assertion for what it lacks. True when its full name is not the one bound until
// now: what each domain has made of the old name is of no use then.
bool LookUpLSLStringType(MonoReflectionType *lslStringRefType)
{
    if (bindingGivenUp.load(std::memory_order_acquire)) {
        // Their assembly is gone: the handles point into freed metadata.
        lslStringClass = nullptr;
        lslStringValueField = nullptr;
        lslStringCtorString = nullptr;
    }
    lslStringClass = mono_class_from_mono_type(mono_reflection_type_get_type(lslStringRefType));
    QVK_ASSERT(!IsGenericType(lslStringRefType), "!lslStringRefType.IsGenericType");
    lslStringValueField = mono_class_get_field_from_name(lslStringClass, "m_string");
    CheckValueField();

    MonoMethod *ctor = FindStringConstructor(lslStringClass, true);
    // Without a match, a constructor kept from an earlier call belongs to another type
    // (this one would have been found again); running it on boxes of this type would
    // corrupt them, so it does not count.
    lslStringCtorString = ctor;
    QVK_ASSERT(lslStringCtorString != nullptr, "lslStringCtorString != NULL");

    LSLStringTypeName name;
    QVK_ASSERT(RecordTypeName(lslStringClass, &name), "RecordTypeName (lslStringClass, &name)");
    const bool renamed = !lslStringReady.load(std::memory_order_acquire) || !SameTypeName(&name, &lslStringTypeName);
    lslStringTypeName = name;
    return renamed;
}

// Lets splits run with the type looked up last.
void PublishBinding()
{
    lslStringAssembly.store(mono_image_get_assembly(mono_class_get_image(lslStringClass)), std::memory_order_release);
    bindingGivenUp.store(false, std::memory_order_release);
    lslStringReady.store(true, std::memory_order_release);
}

// ---- How long the binding lasts ----

// Splits refused because the binding is missing: never made, or given up and no copy of
// the type's assembly loaded in the calling domain.
MonoException *BindingRefusal()
{
    return Refusal("InvalidOperationException",
                   bindingGivenUp.load(std::memory_order_acquire)
                       ? "ParseString2List: the assembly of the LSL string type has been unloaded; call "
                         "QVKHelperInitialize again"
                       : "ParseString2List called before QVKHelperInitialize");
}

// The runtime's assembly-unloading event: raised when an assembly leaves its last domain,
// before anything of it is freed. Every domain that had it loaded is gone by then, and
// with them their states; the binding lives on by its name, for domains with a copy of
// their own.
void OnAssemblyUnloading(MonoProfiler * /*prof*/, MonoAssembly *assembly)
{
    MonoAssembly *bound = assembly;
    if (lslStringAssembly.compare_exchange_strong(bound, nullptr, std::memory_order_acq_rel)) {
        bindingGivenUp.store(true, std::memory_order_release);
    }
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_BINDING_H
