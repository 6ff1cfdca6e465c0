// The bound LSL string type and how long the binding lasts.
//
// Owns: the type cache (the class, its "m_string" field and .ctor(string), what follows
// from them) and whether the binding holds: written by QVKHelperInitialize before any
// split, read-only while splits run, withdrawn by the assembly-unloading event.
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

MonoClass *lslStringClass;
MonoClassField *lslStringValueField;
MonoMethod *lslStringCtorString;

// Where "m_string" lives in a boxed LSL string, as the field handle reports it: reading
// there is what mono_field_get_value does, without its thread-state wrapper (~45 ns on
// Mono 6.8, x86-64).
uint32_t lslStringValueOffset;
bool lslStringIsValueType;

// The assembly that defines the bound type. Its class lives as long as the assembly is
// loaded in some domain; the runtime's assembly-unloading event says when that ends.
std::atomic<MonoAssembly *> lslStringAssembly{nullptr};

// Published last by the initialiser and withdrawn when the type's assembly is unloaded
// from its last domain (its class goes with it); splits refuse to run while it is false.
std::atomic<bool> lslStringReady{false};
std::atomic<bool> bindingGivenUp{false};  // why it is false: an unload, not a missing call

// ---- Binding ----

// True when `meth` is a constructor taking exactly one runtime string; prints the
// parameter-count line for every method named exactly ".ctor".
bool IsStringConstructor(MonoMethod *meth)
{
    if (strcmp(mono_method_get_name(meth), ".ctor") != 0) {
        return false;
    }
    MonoMethodSignature *sig = mono_method_signature(meth);
    const uint32_t nargs = mono_signature_get_param_count(sig);
    printf("QVKHelperInitialize*:   nargs %d\n", (int)nargs);
    if (nargs != 1) {
        return false;
    }
    gpointer iter2 = nullptr;
    MonoType *paramType = mono_signature_get_params(sig, &iter2);
    return mono_class_from_mono_type(paramType) == mono_get_string_class();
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

// Looks the type up, listing its methods as the walk goes, and caches what splits need;
// a fatal assertion for what it lacks. True when it is not the class bound until now.
bool LookUpLSLStringType(MonoReflectionType *lslStringRefType)
{
    MonoClass *boundBefore = lslStringReady.load(std::memory_order_acquire) ? lslStringClass : nullptr;
    lslStringClass = mono_class_from_mono_type(mono_reflection_type_get_type(lslStringRefType));
    lslStringValueField = mono_class_get_field_from_name(lslStringClass, "m_string");
    CheckValueField();

    bool found = false;
    gpointer iter1 = nullptr;
    MonoMethod *meth;
    while (!found && (meth = mono_class_get_methods(lslStringClass, &iter1)) != nullptr) {
        printf("QVKHelperInitialize*: LSL_String meth %s\n", mono_method_get_name(meth));
        if (IsStringConstructor(meth)) {
            lslStringCtorString = meth;
            found = true;
        }
    }
    // A constructor kept from an earlier call belongs to the type bound then; running it
    // on boxes of this type would corrupt them, so it does not count as a match.
    if (!found && lslStringCtorString != nullptr && mono_method_get_class(lslStringCtorString) != lslStringClass) {
        lslStringCtorString = nullptr;
    }
    QVK_ASSERT(lslStringCtorString != nullptr, "lslStringCtorString != NULL");

    lslStringValueOffset = mono_field_get_offset(lslStringValueField);
    lslStringIsValueType = mono_class_is_valuetype(lslStringClass) != 0;
    return lslStringClass != boundBefore;
}

// Lets splits run with the type looked up last.
void PublishBinding()
{
    lslStringAssembly.store(mono_image_get_assembly(mono_class_get_image(lslStringClass)), std::memory_order_release);
    bindingGivenUp.store(false, std::memory_order_release);
    lslStringReady.store(true, std::memory_order_release);
}

// ---- How long the binding lasts, and where it holds ----

// Splits refused because the binding is missing: never made, or given up.
MonoException *BindingRefusal()
{
    return Refusal("InvalidOperationException",
                   bindingGivenUp.load(std::memory_order_acquire)
                       ? "ParseString2List: the assembly of the LSL string type has been unloaded; call "
                         "QVKHelperInitialize again"
                       : "ParseString2List called before QVKHelperInitialize");
}

// Whether the calling domain has loaded the bound type's assembly, asked of managed code
// (AppDomain.GetAssemblies: the runtime exports no native way) once per domain: a domain
// never unloads one of its assemblies, so a yes holds for the domain's life.
MonoException *IsTypeLoadedHere(bool *loaded)
{
    *loaded = false;
    MonoException *except = nullptr;
    MonoObject *appDomain = InvokeManaged(appDomainCurrent, nullptr, nullptr, &except);
    MonoArray *assemblies = appDomain == nullptr
                                ? nullptr
                                : (MonoArray *)InvokeManaged(appDomainGetAssemblies, appDomain, nullptr, &except);
    if (assemblies == nullptr) {
        return except;
    }
    MonoAssembly *bound = lslStringAssembly.load(std::memory_order_acquire);
    const uintptr_t n = mono_array_length(assemblies);
    for (uintptr_t i = 0; i < n && !*loaded; ++i) {
        MonoObject *assembly = mono_array_get(assemblies, MonoObject *, i);
        *loaded =
            assembly != nullptr && mono_reflection_assembly_get_assembly((MonoReflectionAssembly *)assembly) == bound;
    }
    KeepAlive(assemblies);
    return nullptr;
}

// A domain that has not loaded the bound type's assembly gets no boxes of it: nothing
// there would keep the type's class alive for as long as they live. The binding is read
// again after the look, so that an assembly seen there is the bound one and not another
// loaded later at the address of the bound one after it was unloaded.
MonoException *CheckTypeUsableHere()
{
    bool loaded;
    MonoException *except = IsTypeLoadedHere(&loaded);
    if (except != nullptr) {
        return except;
    }
    if (!lslStringReady.load(std::memory_order_acquire)) {
        return BindingRefusal();
    }
    return loaded ? nullptr
                  : Refusal("InvalidOperationException",
                            "ParseString2List: the LSL string type's assembly is not loaded in this domain");
}

// The runtime's assembly-unloading event: raised when an assembly leaves its last domain,
// before anything of it is freed. Every domain that had it loaded is gone by then, and
// with them their slots; no other domain ever made boxes of the type.
void OnAssemblyUnloading(MonoProfiler * /*prof*/, MonoAssembly *assembly)
{
    if (assembly == lslStringAssembly.load(std::memory_order_acquire)) {
        bindingGivenUp.store(true, std::memory_order_release);
        lslStringReady.store(false, std::memory_order_release);
    }
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_BINDING_H
