// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The LSL string type of the calling domain: the bound class where the domain has the
// bound type's assembly, and elsewhere the type of the same full name in the domain's own
// copy of that assembly. Engines shadow-copy their script domains, or give each its own
// application base, so that scripts can be replaced while the server runs; such a domain
// loads the assembly from another file, which the runtime makes another image, with
// another class, and the domain's code casts to that class, not to the bound one.
//
// Owns: no state; what it finds goes into the domain's state (domains.h). The refusals
// that name the bound type and its assembly.
// Uses: reliances.h (field offsets), runtime.h, binding.h (the contract, and the binding:
// the bound type's full name, class and assembly).
// Must not be touched by: only domains.h looks a domain's type up here
// (FindLSLStringTypeHere): at a domain's first split, and at every split of a domain that
// has no slot; the refusals are for the splits.
#ifndef QVK_INTERNAL_COPIES_H
#define QVK_INTERNAL_COPIES_H

#ifndef QVK_INTERNAL_BINDING_H
#error "Engine/internal/copies.h needs Engine/internal/binding.h included before it"
#endif

#include <stdio.h>

#include <initializer_list>

// A part of one translation unit, with internal linkage: no definition here can break
// the one-definition rule.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace
{

// ---- Names in messages ----

// A refusal names the type and its assembly in full, and another assembly at most: 3 KB
// holds them at their largest.
constexpr size_t kMessageBytes = 3072;

// Appends to a bounded message; what does not fit is cut, never overrun.
void AppendText(char *message, const char *text)
{
    const size_t used = strlen(message);
    snprintf(message + used, kMessageBytes - used, "%s", text);
}

// The characters reflection's type-name parser takes for its own unless escaped.
bool IsTypeNameSyntax(char c)
{
    return c == '\\' || c == '+' || c == ',' || c == '[' || c == ']' || c == '*' || c == '&';
}

// `part` escaped for Assembly.GetType, into a message-sized buffer.
void AppendEscaped(char *message, const char *part)
{
    size_t used = strlen(message);
    for (const char *c = part; *c != '\0' && used + 2 < kMessageBytes; ++c) {
        if (IsTypeNameSyntax(*c)) {
            message[used++] = '\\';
        }
        message[used++] = *c;
    }
    message[used] = '\0';
}

// "Namespace.Outer+Inner", as reflection spells a type's full name; `escaped` for looking
// it up by that name.
void AppendTypeFullName(char *message, const LSLStringTypeName *name, bool escaped)
{
    const char *part = name->path;
    escaped ? AppendEscaped(message, part) : AppendText(message, part);
    for (int32_t k = 0; k < name->nNames; ++k) {
        const bool first = k == 0;
        AppendText(message, first ? (part[0] != '\0' ? "." : "") : "+");
        part += strlen(part) + 1;
        escaped ? AppendEscaped(message, part) : AppendText(message, part);
    }
}

// "Name, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null", as reflection spells an
// assembly's full name.
void AppendAssemblyFullName(char *message, const AssemblyIdentity *identity)
{
    char version[64];
    snprintf(version, sizeof version, ", Version=%u.%u.%u.%u, Culture=", identity->version[0], identity->version[1],
             identity->version[2], identity->version[3]);
    AppendText(message, identity->name);
    AppendText(message, version);
    AppendText(message, identity->culture[0] != '\0' ? identity->culture : "neutral");
    AppendText(message, ", PublicKeyToken=");
    AppendText(message, identity->publicKeyToken[0] != '\0' ? identity->publicKeyToken : "null");
}

// Stand-ins, among a refusal's texts, for the names it gives: compared by address.
const char kTheType[] = "the bound type";
const char kTheAssembly[] = "the bound assembly";
const char kTheOther[] = "the other assembly";

// A refusal whose message is `texts`, each stand-in replaced by its name: the bound type's,
// its assembly's, or `other`.
MonoException *NamingRefusal(const LSLStringTypeName *name, const AssemblyIdentity *other,
                             std::initializer_list<const char *> texts)
{
    char message[kMessageBytes] = "";
    for (const char *text : texts) {
        if (text == kTheType) {
            AppendTypeFullName(message, name, false);
        } else if (text == kTheAssembly || text == kTheOther) {
            AppendAssemblyFullName(message, text == kTheAssembly ? &name->assembly : other);
        } else {
            AppendText(message, text);
        }
    }
    return Refusal("InvalidOperationException", message);
}

// ---- Which assembly ----

// What the calling domain has loaded of the bound type's assembly.
struct AssembliesFound {
    MonoAssembly *assembly;  // the bound one, or else a copy: one of its full name
    MonoObject *reflection;  // that assembly's reflection object
    bool isBound;
    int32_t nCopies;
    AssemblyIdentity otherVersion;  // one of its simple name and another identity
    bool hasOtherVersion;
};

// The calling domain's assemblies, asked of managed code (AppDomain.GetAssemblies: the
// runtime exports no native way).
MonoArray *AssembliesHere(MonoException **except)
{
    MonoObject *appDomain = InvokeManaged(appDomainCurrent, nullptr, nullptr, except);
    return appDomain == nullptr ? nullptr
                                : (MonoArray *)InvokeManaged(appDomainGetAssemblies, appDomain, nullptr, except);
}

// Sorts one assembly of the calling domain into `found`.
void SortAssembly(const LSLStringBinding *binding, MonoObject *item, AssembliesFound *found)
{
    MonoAssembly *assembly =
        item == nullptr ? nullptr : mono_reflection_assembly_get_assembly((MonoReflectionAssembly *)item);
    AssemblyIdentity identity;
    if (assembly == nullptr || !RecordAssemblyIdentity(assembly, &identity) ||
        strcmp(identity.name, binding->name.assembly.name) != 0) {
        return;
    }
    // The bound one compared by address: the domain holds what it lists for as long as it
    // lives, and the binding's assembly, were it unloaded meanwhile, would read NULL
    // before anything else could be loaded at its address.
    if (assembly == binding->assembly) {
        *found = {assembly, item, true, 0, {}, false};
    } else if (SameAssemblyIdentity(&identity, &binding->name.assembly)) {
        found->assembly = assembly;
        found->reflection = item;
        found->nCopies++;
    } else if (!found->hasOtherVersion) {
        found->otherVersion = identity;
        found->hasOtherVersion = true;
    }
}

// Why the calling domain has no LSL string type to split with, when `found` holds neither
// the bound assembly nor exactly one copy of it.
MonoException *NoCopyRefusal(const LSLStringBinding *binding, const AssembliesFound *found)
{
    const LSLStringTypeName *name = &binding->name;
    if (found->nCopies > 1) {
        char count[16];
        snprintf(count, sizeof count, "%d", (int)found->nCopies);
        return NamingRefusal(
            name, nullptr,
            {"ParseString2List: this domain has loaded ", count, " assemblies named ", kTheAssembly,
             ", none of them the one QVKHelperInitialize bound: which one's LSL string type ", kTheType,
             " to use is ambiguous; load the bound one in this domain too, or one copy only"});
    }
    if (found->hasOtherVersion) {
        return NamingRefusal(name, &found->otherVersion,
                             {"ParseString2List: the LSL string type ", kTheType, " of ", kTheAssembly,
                              " is not loaded in this domain, which has loaded another version of its assembly, ",
                              kTheOther, ": load the bound version in this domain, or bind the type of this one"});
    }
    if (IsGivenUp(binding)) {
        return NamingRefusal(
            name, nullptr,
            {"ParseString2List: the assembly of the LSL string type ", kTheType, ", ", kTheAssembly,
             ", has been unloaded; call QVKHelperInitialize again, or load a copy of it in this domain"});
    }
    return NamingRefusal(
        name, nullptr,
        {"ParseString2List: the LSL string type ", kTheType, " is not loaded in this domain: load its assembly, ",
         kTheAssembly, ", in this domain (Assembly.Load with that name) before it splits"});
}

// The assembly of the calling domain whose LSL string type it splits with: the bound one
// when the domain has it, else its one assembly of that full name; a refusal otherwise.
// Fixed by what the domain has loaded at the moment of its first split that succeeds
// (domains.h keeps what is found). The domain holds what it lists for as long as it lives,
// and so the class found there.
MonoException *ChooseAssemblyHere(const LSLStringBinding *binding, AssembliesFound *found)
{
    *found = {};
    MonoException *except = nullptr;
    MonoArray *assemblies = AssembliesHere(&except);
    if (assemblies == nullptr) {
        return except;
    }
    const uintptr_t n = mono_array_length(assemblies);
    for (uintptr_t i = 0; i < n && !found->isBound; ++i) {
        SortAssembly(binding, mono_array_get(assemblies, MonoObject *, i), found);
    }
    KeepAlive(assemblies);
    return found->isBound || found->nCopies == 1 ? nullptr : NoCopyRefusal(binding, found);
}

// ---- Which type, and whether it will do ----

MonoException *CopyRefusal(const LSLStringBinding *binding, const char *what)
{
    return NamingRefusal(
        &binding->name, nullptr,
        {"ParseString2List: the LSL string type ", kTheType, " in this domain's copy of ", kTheAssembly, " ", what});
}

// The class of the bound full name that the copy `found` defines itself, as reflection
// finds it (Assembly.GetType: a type in one of the copy's modules, or one defined with
// Reflection.Emit, is found too); NULL when there is none (a type forwarded elsewhere does
// not count: the domain may not hold that assembly). *except receives what the lookup
// threw.
MonoClass *BoundTypeIn(const LSLStringBinding *binding, const AssembliesFound *found, MonoException **except)
{
    char lookupName[kMessageBytes] = "";
    AppendTypeFullName(lookupName, &binding->name, true);
    MonoString *name = mono_string_new(mono_domain_get(), lookupName);
    if (name == nullptr) {
        *except = Refusal("OutOfMemoryException", nullptr);
        return nullptr;
    }
    void *args[] = {name};
    MonoMethod *getType = mono_object_get_virtual_method(found->reflection, assemblyGetType);
    auto *refType = (MonoReflectionType *)InvokeManaged(getType, found->reflection, args, except);
    KeepAlive(name);
    MonoClass *klass = refType == nullptr ? nullptr : mono_class_from_mono_type(mono_reflection_type_get_type(refType));
    return klass != nullptr && AssemblyOf(klass) == found->assembly ? klass : nullptr;
}

// The calling domain's LSL string type, found and checked; a refusal when the domain has
// none that will do. In a domain that has the bound assembly that is the bound class as it
// is, looked up by nothing. Managed code runs only to list the domain's assemblies, and in
// a copy to look the type up and check it, before anything is kept.
MonoException *FindLSLStringTypeHere(const LSLStringBinding *binding, LSLStringType *type)
{
    AssembliesFound found;
    MonoException *except = ChooseAssemblyHere(binding, &found);
    if (except != nullptr) {
        return except;
    }
    if (found.isBound) {
        *type = binding->type;
        return nullptr;
    }
    MonoClass *klass = BoundTypeIn(binding, &found, &except);
    if (except != nullptr) {
        return except;
    }
    if (klass == nullptr) {
        return CopyRefusal(binding, "is missing");
    }
    const Breach breach = CheckContract(klass, false, type, &except);
    if (except != nullptr) {
        return except;
    }
    return breach == kKeepsContract ? nullptr : CopyRefusal(binding, kBreachTexts[breach].refusal);
}

// A domain that has its type but cannot make vtables of it (its class cannot be set up
// there, a type load error in the domain).
MonoException *UnusableTypeRefusal(const LSLStringBinding *binding)
{
    return NamingRefusal(&binding->name, nullptr,
                         {"ParseString2List: the LSL string type ", kTheType, " of ", kTheAssembly,
                          " cannot be used in this domain: the runtime cannot set its class up here"});
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_COPIES_H
