// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The LSL string type of the calling domain: the bound class where the domain has the
// bound type's assembly, and elsewhere the type of the same full name in the domain's own
// copy of that assembly. Engines shadow-copy their script domains, or give each its own
// application base, so that scripts can be replaced while the server runs; such a domain
// loads the assembly from another file, which the runtime makes another image, with
// another class, and the domain's code casts to that class, not to the bound one.
//
// Owns: no state; what it finds goes into the domain's state (domains.h).
// Uses: reliances.h (field offsets), runtime.h, binding.h (the bound type's full name and
// assembly).
// Must not be touched by: only the calling domain's first split looks here
// (FindLSLStringTypeHere, from domains.h).
#ifndef QVK_INTERNAL_COPIES_H
#define QVK_INTERNAL_COPIES_H

#ifndef QVK_INTERNAL_BINDING_H
#error "Engine/internal/copies.h needs Engine/internal/binding.h included before it"
#endif

#include <stdio.h>

// A part of one translation unit, with internal linkage: no definition here can break
// the one-definition rule.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace
{

// ---- Names in messages ----

// A refusal names the type and its assembly in full: 2 KB holds both at their largest.
constexpr size_t kMessageBytes = 2048;

// Appends to a bounded message; what does not fit is cut, never overrun.
void AppendText(char *message, const char *text)
{
    const size_t used = strlen(message);
    snprintf(message + used, kMessageBytes - used, "%s", text);
}

// "Namespace.Outer+Inner", as reflection spells a type's full name.
void AppendTypeFullName(char *message, const LSLStringTypeName *name)
{
    const char *part = name->path;
    AppendText(message, part);
    for (int32_t k = 0; k < name->nNames; ++k) {
        const bool first = k == 0;
        AppendText(message, first ? (part[0] != '\0' ? "." : "") : "+");
        part += strlen(part) + 1;
        AppendText(message, part);
    }
}

// "Name, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null", as reflection spells an
// assembly's full name.
void AppendAssemblyFullName(char *message, const LSLStringTypeName *name)
{
    char version[64];
    snprintf(version, sizeof version, ", Version=%u.%u.%u.%u, Culture=", name->version[0], name->version[1],
             name->version[2], name->version[3]);
    AppendText(message, name->assembly);
    AppendText(message, version);
    AppendText(message, name->culture[0] != '\0' ? name->culture : "neutral");
    AppendText(message, ", PublicKeyToken=");
    AppendText(message, name->publicKeyToken[0] != '\0' ? name->publicKeyToken : "null");
}

// ---- Which assembly ----

bool SameText(const char *a, const char *b)
{
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// True when `assembly` has the bound type's assembly's full name: simple name, version,
// culture and public key token.
bool HasBoundAssemblyName(MonoAssembly *assembly)
{
    const LSLStringTypeName *bound = &lslStringTypeName;
    MonoAssemblyName *aname = mono_assembly_get_name(assembly);
    uint16_t minor, build, revision;
    const uint16_t major = mono_assembly_name_get_version(aname, &minor, &build, &revision);
    return major == bound->version[0] && minor == bound->version[1] && build == bound->version[2] &&
           revision == bound->version[3] && SameText(mono_assembly_name_get_name(aname), bound->assembly) &&
           SameText(mono_assembly_name_get_culture(aname), bound->culture) &&
           SameText((const char *)mono_assembly_name_get_pubkeytoken(aname), bound->publicKeyToken);
}

// The calling domain's assemblies, asked of managed code (AppDomain.GetAssemblies: the
// runtime exports no native way).
MonoArray *AssembliesHere(MonoException **except)
{
    MonoObject *appDomain = InvokeManaged(appDomainCurrent, nullptr, nullptr, except);
    return appDomain == nullptr ? nullptr
                                : (MonoArray *)InvokeManaged(appDomainGetAssemblies, appDomain, nullptr, except);
}

MonoException *AmbiguityRefusal(int32_t nCopies)
{
    char message[kMessageBytes] = "ParseString2List: this domain has loaded ";
    char count[16];
    snprintf(count, sizeof count, "%d", (int)nCopies);
    AppendText(message, count);
    AppendText(message, " assemblies named ");
    AppendAssemblyFullName(message, &lslStringTypeName);
    AppendText(message,
               ", none of them the one QVKHelperInitialize bound: which one's LSL string type to use is "
               "ambiguous");
    return Refusal("InvalidOperationException", message);
}

// The assembly of the calling domain whose LSL string type it splits with: the bound one
// when the domain has it, else its one assembly of that full name. The domain holds what
// it lists for as long as it lives, and so the class found there.
MonoException *ChooseAssemblyHere(MonoAssembly **chosen, bool *isBound)
{
    *chosen = nullptr;
    *isBound = false;
    MonoException *except = nullptr;
    MonoArray *assemblies = AssembliesHere(&except);
    if (assemblies == nullptr) {
        return except;
    }
    // Compared by address only: after an unload another assembly may sit at the bound
    // one's address, and is then taken as the bound one, which only spares it the
    // value-type check the initialiser did not make either.
    MonoAssembly *bound = lslStringAssembly.load(std::memory_order_acquire);
    MonoAssembly *copy = nullptr;
    int32_t nCopies = 0;
    const uintptr_t n = mono_array_length(assemblies);
    for (uintptr_t i = 0; i < n && !*isBound; ++i) {
        MonoObject *item = mono_array_get(assemblies, MonoObject *, i);
        MonoAssembly *assembly =
            item == nullptr ? nullptr : mono_reflection_assembly_get_assembly((MonoReflectionAssembly *)item);
        if (assembly != nullptr && assembly == bound) {
            *chosen = assembly;
            *isBound = true;
        } else if (assembly != nullptr && HasBoundAssemblyName(assembly)) {
            copy = assembly;
            nCopies++;
        }
    }
    KeepAlive(assemblies);
    if (*isBound || nCopies == 1) {
        *chosen = *isBound ? *chosen : copy;
        return nullptr;
    }
    if (nCopies > 1) {
        return AmbiguityRefusal(nCopies);
    }
    if (bindingGivenUp.load(std::memory_order_acquire)) {
        return BindingRefusal();
    }
    return Refusal("InvalidOperationException",
                   "ParseString2List: the LSL string type's assembly is not loaded in this domain");
}

// ---- Which type, and whether it will do ----

// The class of the bound type's full name defined in `image` itself; NULL when there is
// none (a type forwarded elsewhere does not count: the domain may not hold that assembly).
MonoClass *BoundTypeIn(MonoImage *image)
{
    const LSLStringTypeName *bound = &lslStringTypeName;
    const char *nameSpace = bound->path;
    const char *name = nameSpace + strlen(nameSpace) + 1;
    MonoClass *klass = mono_class_from_name(image, nameSpace, name);
    for (int32_t k = 1; klass != nullptr && k < bound->nNames; ++k) {
        name += strlen(name) + 1;
        MonoClass *outer = klass;
        gpointer iter = nullptr;
        while ((klass = mono_class_get_nested_types(outer, &iter)) != nullptr &&
               strcmp(mono_class_get_name(klass), name) != 0) {
        }
    }
    return klass != nullptr && mono_class_get_image(klass) == image ? klass : nullptr;
}

// What `klass` lacks of what the library needs of the LSL string type, or NULL when it has
// all; `type` is filled when it has. The bound class passed the initialiser's checks, which
// do not ask for a value type; every copy must be one. That the constructor keeps its
// string unchanged shows in no metadata: a copy's, like the bound type's, is checked at
// every construction, and a breach there is fatal, as a broken invariant of the host's.
const char *ContractBreach(MonoClass *klass, bool isBound, LSLStringType *type)
{
    const bool isValueType = mono_class_is_valuetype(klass) != 0;
    if (!isValueType && !isBound) {
        return "is not a value type";
    }
    MonoClassField *field = mono_class_get_field_from_name(klass, "m_string");
    if (field == nullptr || !IsInstanceStringField(field)) {
        return "has no instance field m_string of type string";
    }
    MonoMethod *ctor = FindStringConstructor(klass, false);
    if (ctor == nullptr) {
        return "has no constructor taking one string";
    }
    *type = {klass, field, ctor, FieldOffset(field), isValueType};
    return nullptr;
}

MonoException *CopyRefusal(const char *what)
{
    char message[kMessageBytes] = "ParseString2List: the LSL string type ";
    AppendTypeFullName(message, &lslStringTypeName);
    AppendText(message, " in this domain's copy of ");
    AppendAssemblyFullName(message, &lslStringTypeName);
    AppendText(message, " ");
    AppendText(message, what);
    return Refusal("InvalidOperationException", message);
}

// The calling domain's LSL string type, found and checked; a refusal when the domain has
// none that will do. Managed code runs only to list the domain's assemblies, before
// anything is found.
MonoException *FindLSLStringTypeHere(LSLStringType *type)
{
    MonoAssembly *assembly;
    bool isBound;
    MonoException *except = ChooseAssemblyHere(&assembly, &isBound);
    if (except != nullptr) {
        return except;
    }
    MonoClass *klass = BoundTypeIn(mono_assembly_get_image(assembly));
    if (klass == nullptr) {
        return CopyRefusal("is missing");
    }
    const char *breach = ContractBreach(klass, isBound, type);
    return breach != nullptr ? CopyRefusal(breach) : nullptr;
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_COPIES_H
