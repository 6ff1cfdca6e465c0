// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The bound LSL string type, what the library asks of such a type, and how long the
// binding lasts.
//
// Owns: the contract's one check (CheckContract), for the bound type and for every copy of
// it; the binding (the bound class, its "m_string" field and .ctor(string), its assembly,
// its full name), published whole by QVKHelperInitialize and read whole by splits, so that
// a split never sees half of one binding and half of another; whether the bound class is
// still loaded, which the assembly-unloading event says; and the sequence numbers that
// let splits read records another thread may be rewriting (used by domains.h too).
// Uses: runtime.h.
// Must not be touched by: only the initialiser and that event write the binding; every
// other reader copies it with ReadBinding.
#ifndef QVK_INTERNAL_BINDING_H
#define QVK_INTERNAL_BINDING_H

#ifndef QVK_INTERNAL_RUNTIME_H
#error "Engine/internal/binding.h needs Engine/internal/runtime.h included before it"
#endif

#include <sched.h>
#include <stddef.h>
#include <stdio.h>

#include <atomic>
#include <type_traits>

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

// ---- Records read while another thread may rewrite them ----
//
// A binding, and each domain's state (domains.h), is written by one thread while others
// may be reading it: QVKHelperInitialize can bind another type while splits run. Each such
// record is kept as words that are read and written one by one, atomically, beside a
// sequence number that a writer makes odd while it writes and moves on when it is done. A
// reader copies the words it needs to its own stack and keeps the copy only when the
// sequence was even before and the same after: it then holds one record, whole, and what
// it uses from then on cannot change under it. Writers write only a few words, with no
// call into the runtime between taking the sequence and giving it back.

constexpr size_t WordsOf(size_t bytes)
{
    return (bytes + sizeof(uintptr_t) - 1) / sizeof(uintptr_t);
}

// Each word straight into its place in *to: no second copy, and unrolled, as a split's
// copy of its domain's state (11 words on x86-64) is on every call's path.
template <typename T>
inline void LoadShared(const std::atomic<uintptr_t> *words, T *to)
{
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) % sizeof(uintptr_t) == 0,
                  "a record is copied word by word");
    auto *bytes = (unsigned char *)to;
#pragma GCC unroll 16
    for (size_t i = 0; i < sizeof(T) / sizeof(uintptr_t); ++i) {
        const uintptr_t word = words[i].load(std::memory_order_relaxed);
        memcpy(bytes + i * sizeof word, &word, sizeof word);
    }
}

template <typename T>
inline void StoreShared(std::atomic<uintptr_t> *words, const T *from)
{
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) % sizeof(uintptr_t) == 0,
                  "a record is copied word by word");
    const auto *bytes = (const unsigned char *)from;
#pragma GCC unroll 16
    for (size_t i = 0; i < sizeof(T) / sizeof(uintptr_t); ++i) {
        uintptr_t word;
        memcpy(&word, bytes + i * sizeof word, sizeof word);
        words[i].store(word, std::memory_order_relaxed);
    }
}

// Makes `seq` odd if it is even; *before receives the even value. False when another
// writer holds it.
inline bool TryLockSequence(std::atomic<uint32_t> *seq, uint32_t *before)
{
    uint32_t s = seq->load(std::memory_order_relaxed);
    if ((s & 1) != 0 || !seq->compare_exchange_strong(s, s + 1, std::memory_order_acquire)) {
        return false;
    }
    // No word of the record may be written before the sequence reads odd.
    std::atomic_thread_fence(std::memory_order_release);
    *before = s;
    return true;
}

// Waits for the writer that holds `seq`, whose time in it is a few stores, then takes it.
inline uint32_t LockSequence(std::atomic<uint32_t> *seq)
{
    uint32_t before;
    while (!TryLockSequence(seq, &before)) {
        sched_yield();
    }
    return before;
}

// Gives `seq` back: moved on when the record changed, as it was when it did not (so that
// readers of the unchanged record keep their copies).
inline void UnlockSequence(std::atomic<uint32_t> *seq, uint32_t before, bool changed)
{
    seq->store(changed ? before + 2 : before, std::memory_order_release);
}

// The reader's side: `read()` copies what it needs, and says whether it found what it
// looked for; true when it did and the copy is of one record.
template <typename Read>
inline bool ReadWhole(const std::atomic<uint32_t> *seq, Read &&read)
{
    const uint32_t before = seq->load(std::memory_order_acquire);
    if ((before & 1) != 0) {
        return false;
    }
    const bool found = read();
    std::atomic_thread_fence(std::memory_order_acquire);
    return found && seq->load(std::memory_order_relaxed) == before;
}

// ---- What a domain splits with ----

// The LSL string type of one domain, as the splits there use it: the bound class where
// the domain has the bound type's assembly, the domain's own copy of it elsewhere.
struct LSLStringType {
    MonoClass *klass;
    MonoClassField *valueField;  // "m_string"
    MonoMethod *ctor;            // .ctor(string)
    uint32_t valueOffset;        // where "m_string" lives in a boxed value (FieldOffset, reliances.h)
};

// ---- The contract ----
//
// What a type must be for the library to take its values apart and make new ones: a
// value type (the library boxes it and runs the constructor on the box's data), not
// generic (a closed generic class lives as long as the assemblies of all its type
// arguments, and no domain could be given a copy of it by name), not byref-like (the
// runtime refuses to box such a type), with an instance field "m_string" of type string
// that no other instance field overlaps (a field over it would let a script store any
// object where the library reads a string), and an instance .ctor taking exactly one
// string, by value. That the constructor keeps its argument unchanged shows in no
// metadata: it is checked at every construction instead (pieces.h).
//
// One function checks all of it, for the bound type (each breach a fatal assertion, a
// host type error) and for a domain's copy (each breach a refusal of that domain's
// splits).

enum Breach : int32_t {
    kKeepsContract,
    kNotValueType,
    kGeneric,
    kByRefLike,
    kNoValueField,
    kStaticValueField,
    kValueFieldNotString,
    kValueFieldOverlapped,
    kNoStringConstructor,
    kBreaches
};

struct BreachTexts {
    const char *assertion;  // the bound type's fatal assertion, its condition as C
    const char *refusal;    // what a copy's refusal says of its type
};

// Indexed by Breach.
constexpr BreachTexts kBreachTexts[kBreaches] = {
    {"", ""},
    {"mono_class_is_valuetype (lslStringClass)", "is not a value type"},
    {"!lslStringRefType.IsGenericType", "is generic"},
    {"!lslStringRefType.IsByRefLike", "is byref-like"},
    {"lslStringValueField != NULL", "has no instance field m_string of type string"},
    {"(mono_field_get_flags (lslStringValueField) & MONO_FIELD_ATTR_STATIC) == 0",
     "has no instance field m_string of type string"},
    {"mono_type_get_type (mono_field_get_type (lslStringValueField)) == MONO_TYPE_STRING",
     "has no instance field m_string of type string"},
    {"!IsOverlapped (lslStringClass, lslStringValueField)", "has another instance field over m_string"},
    {"lslStringCtorString != NULL", "has no constructor taking one string"},
};

bool IsStatic(MonoClassField *field)
{
    return (mono_field_get_flags(field) & MONO_FIELD_ATTR_STATIC) != 0;
}

// True when `meth` is an instance constructor taking exactly one runtime string, by value;
// with `listed`, prints the parameter-count line for every method named exactly ".ctor",
// a static one too.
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
    // A static method named .ctor (IL allows one) has no instance to store into: run as a
    // constructor it would be handed the box's data as its string.
    if (nargs != 1 || (mono_method_get_flags(meth, nullptr) & MONO_METHOD_ATTR_STATIC) != 0) {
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

// True when another instance field of `klass` shares a byte with `valueField` (only an
// explicit layout can place one there).
bool IsOverlapped(MonoClass *klass, MonoClassField *valueField)
{
    const uint32_t from = mono_field_get_offset(valueField);
    const uint32_t to = from + (uint32_t)sizeof(MonoObject *);
    gpointer iter = nullptr;
    while (MonoClassField *field = mono_class_get_fields(klass, &iter)) {
        if (field == valueField || IsStatic(field)) {
            continue;
        }
        int align = 0;
        const uint32_t at = mono_field_get_offset(field);
        const uint32_t end = at + (uint32_t)mono_type_size(mono_field_get_type(field), &align);
        if (at < to && from < end) {
            return true;
        }
    }
    return false;
}

// What the runtime says of `klass` through the getter `property` (a Type property), asked
// of the class's own runtime type object: whatever type object the caller holds, the
// runtime's answer is the one that decides how it treats the class. False with *except set
// when the call failed (an abort, above all).
bool TypeSays(MonoMethod *property, MonoClass *klass, MonoException **except)
{
    MonoObject *self = (MonoObject *)mono_type_get_object(mono_domain_get(), mono_class_get_type(klass));
    MonoObject *answer = InvokeManaged(mono_object_get_virtual_method(self, property), self, nullptr, except);
    return answer != nullptr && *(MonoBoolean *)mono_object_unbox(answer) != 0;
}

// Checks `klass` against the contract, in the order above; fills *type when it keeps it.
// With `listed`, the walk for the constructor, its last step, lists each method it passes
// on stdout. *except receives what a managed call of a check threw, and the check then
// stops.
Breach CheckContract(MonoClass *klass, bool listed, LSLStringType *type, MonoException **except)
{
    *except = nullptr;
    if (mono_class_is_valuetype(klass) == 0) {
        return kNotValueType;
    }
    if (TypeSays(typeIsGenericType, klass, except) || *except != nullptr) {
        return kGeneric;
    }
    if (TypeSays(typeIsByRefLike, klass, except) || *except != nullptr) {
        return kByRefLike;
    }
    MonoClassField *field = mono_class_get_field_from_name(klass, "m_string");
    if (field == nullptr) {
        return kNoValueField;
    }
    if (IsStatic(field)) {
        return kStaticValueField;
    }
    if (mono_type_get_type(mono_field_get_type(field)) != MONO_TYPE_STRING) {
        return kValueFieldNotString;
    }
    if (IsOverlapped(klass, field)) {
        return kValueFieldOverlapped;
    }
    MonoMethod *ctor = FindStringConstructor(klass, listed);
    if (ctor == nullptr) {
        return kNoStringConstructor;
    }
    *type = {klass, field, ctor, FieldOffset(field)};
    return kKeepsContract;
}

// ---- The bound type's full name ----
//
// What the binding is, apart from the class: every domain looks its own type up by it
// (copies.h), and it outlives the class, whose assembly may be unloaded while domains
// with their own copy go on splitting. The sizes are far beyond any real name, and a name
// that does not fit is a host type error the initialiser reports.
struct AssemblyIdentity {
    char name[256];           // the assembly's simple name
    char culture[64];         // "" for the neutral culture
    char publicKeyToken[17];  // as the runtime spells it: lowercase hex, "" for none
    uint16_t version[4];
};

struct LSLStringTypeName {
    AssemblyIdentity assembly;
    // The namespace, then the names of the type and of the types it is nested in, the
    // outermost first, each followed by a NUL.
    char path[512];
    int32_t nNames;  // the names after the namespace
};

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

MonoAssembly *AssemblyOf(MonoClass *klass)
{
    return mono_image_get_assembly(mono_class_get_image(klass));
}

// The identity of `assembly`, into a zeroed record; false when a part does not fit.
bool RecordAssemblyIdentity(MonoAssembly *assembly, AssemblyIdentity *identity)
{
    memset(identity, 0, sizeof *identity);
    MonoAssemblyName *aname = mono_assembly_get_name(assembly);
    uint16_t minor, build, revision;
    identity->version[0] = mono_assembly_name_get_version(aname, &minor, &build, &revision);
    identity->version[1] = minor;
    identity->version[2] = build;
    identity->version[3] = revision;
    return CopyName(identity->name, sizeof identity->name, mono_assembly_name_get_name(aname)) &&
           CopyName(identity->culture, sizeof identity->culture, mono_assembly_name_get_culture(aname)) &&
           CopyName(identity->publicKeyToken, sizeof identity->publicKeyToken,
                    (const char *)mono_assembly_name_get_pubkeytoken(aname));
}

// The full name of `klass`: its assembly's identity, its namespace and its nesting; false
// when a part does not fit.
bool RecordTypeName(MonoClass *klass, LSLStringTypeName *name)
{
    memset(name, 0, sizeof *name);
    bool fits = RecordAssemblyIdentity(AssemblyOf(klass), &name->assembly);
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

// Identities are recorded into zeroed buffers, so whole buffers compare.
bool SameAssemblyIdentity(const AssemblyIdentity *a, const AssemblyIdentity *b)
{
    return memcmp(a->name, b->name, sizeof a->name) == 0 && memcmp(a->culture, b->culture, sizeof a->culture) == 0 &&
           memcmp(a->publicKeyToken, b->publicKeyToken, sizeof a->publicKeyToken) == 0 &&
           memcmp(a->version, b->version, sizeof a->version) == 0;
}

bool SameTypeName(const LSLStringTypeName *a, const LSLStringTypeName *b)
{
    return SameAssemblyIdentity(&a->assembly, &b->assembly) && memcmp(a->path, b->path, sizeof a->path) == 0 &&
           a->nNames == b->nNames;
}

// ---- The binding ----
//
// Written whole by QVKHelperInitialize, and by the assembly-unloading event (which only
// clears `assembly`); read whole, with ReadBinding, by a domain's first split and by the
// refusals that name the type. Its handles are runtime metadata, the same in every domain:
// the bound class lives while its assembly is loaded in some domain, and a split reads
// them only in a domain that has that assembly (copies.h), which holds it for the call.
struct LSLStringBinding {
    LSLStringType type;      // the bound class itself, its field and constructor
    MonoAssembly *assembly;  // the bound class's assembly; NULL once unloaded from every domain
    uint32_t generation;     // moves on whenever the full name changes
    LSLStringTypeName name;
};

std::atomic<uint32_t> bindingSeq;
std::atomic<uintptr_t> bindingWords[WordsOf(sizeof(LSLStringBinding))];
// The published binding's generation and assembly, each readable alone: domains.h checks
// the first before it publishes a state, the unloading event the second before it locks.
std::atomic<uint32_t> bindingGeneration{0};
std::atomic<MonoAssembly *> lslStringAssembly{nullptr};
// Published last by the first initialisation: splits refuse to run before it.
std::atomic<bool> lslStringReady{false};

// A copy of the binding, whole.
void ReadBinding(LSLStringBinding *binding)
{
    while (!ReadWhole(&bindingSeq, [binding] {
        LoadShared(bindingWords, binding);
        return true;
    })) {
        sched_yield();
    }
}

// The bound class's assembly has been unloaded from every domain: domains with a copy of
// their own go on, the others are told to bind again.
bool IsGivenUp(const LSLStringBinding *binding)
{
    return binding->assembly == nullptr;
}

// ---- Binding a type ----

// Looks the type up, listing its methods as the walk goes, into *found; a fatal assertion
// for what it lacks. False when a check's managed call was aborted: nothing may be bound
// then, and the abort reaches the caller as the initialiser returns.
bool LookUpLSLStringType(MonoReflectionType *lslStringRefType, LSLStringBinding *found)
{
    memset(found, 0, sizeof *found);
    MonoClass *lslStringClass = mono_class_from_mono_type(mono_reflection_type_get_type(lslStringRefType));
    MonoException *except = nullptr;
    const Breach breach = CheckContract(lslStringClass, true, &found->type, &except);
    if (except != nullptr) {
        return false;
    }
    QVK_ASSERT(breach == kKeepsContract, kBreachTexts[breach].assertion);
    QVK_ASSERT(RecordTypeName(lslStringClass, &found->name), "RecordTypeName (lslStringClass, &name)");
    found->assembly = AssemblyOf(lslStringClass);
    return true;
}

// Publishes `found` as the binding; true when its full name is not the one bound until
// now, and so what each domain made of the old one is of no use. Concurrent initialisers
// each publish whole, one after the other.
bool PublishBinding(LSLStringBinding *found)
{
    const uint32_t before = LockSequence(&bindingSeq);
    LSLStringBinding was;
    LoadShared(bindingWords, &was);
    const bool renamed = !lslStringReady.load(std::memory_order_acquire) || !SameTypeName(&found->name, &was.name);
    found->generation = renamed ? was.generation + 1 : was.generation;
    StoreShared(bindingWords, found);
    bindingGeneration.store(found->generation, std::memory_order_relaxed);
    lslStringAssembly.store(found->assembly, std::memory_order_relaxed);
    UnlockSequence(&bindingSeq, before, true);
    lslStringReady.store(true, std::memory_order_release);
    return renamed;
}

// ---- How long the binding lasts ----

// Splits refused because nothing was ever bound.
MonoException *UnboundRefusal()
{
    return Refusal("InvalidOperationException", "ParseString2List called before QVKHelperInitialize");
}

// The runtime's assembly-unloading event: raised when an assembly leaves its last domain,
// before anything of it is freed. Every domain that had it loaded is gone by then, and
// with them their states; the binding lives on by its name, for domains with a copy of
// their own.
void OnAssemblyUnloading(MonoProfiler * /*prof*/, MonoAssembly *assembly)
{
    if (lslStringAssembly.load(std::memory_order_acquire) != assembly) {
        return;
    }
    const uint32_t before = LockSequence(&bindingSeq);
    LSLStringBinding binding;
    LoadShared(bindingWords, &binding);
    const bool bound = binding.assembly == assembly;
    if (bound) {
        binding.assembly = nullptr;
        StoreShared(bindingWords, &binding);
        lslStringAssembly.store(nullptr, std::memory_order_relaxed);
    }
    UnlockSequence(&bindingSeq, before, bound);
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_BINDING_H
