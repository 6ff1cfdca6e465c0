// The boxing pass: the IL of the managed method that turns a result's pieces into boxed LSL
// strings, and emitting it into the calling domain.
//
// Owns: the IL and how it is emitted; no state (each domain's pass is kept in its state,
// see domains.h).
// Uses: runtime.h, binding.h (the type cache whose tokens the IL names).
// Must not be touched by: nothing here knows of domain slots or of splitting.
#ifndef QVK_INTERNAL_BOXPASS_H
#define QVK_INTERNAL_BOXPASS_H

#ifndef QVK_INTERNAL_BINDING_H
#error "Engine/internal/boxpass.h needs Engine/internal/binding.h included before it"
#endif

// A part of one translation unit, with internal linkage: no definition here can break
// the one-definition rule.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace
{

// Through the embedding API (Mono 6.8, x86-64) a piece costs its string (~70 ns), a box (~40 ns) and a
// constructor call through a wrapper (~105-130 ns with mono_runtime_invoke); JIT code does
// the box, the constructor (inlined) and the store in ~18 ns. So a split makes the pieces'
// strings here and then runs this method once, compiled by the runtime for the calling
// domain, which turns each string into a new boxed LSL string made by the type's own
// .ctor(string) and then hands the result to the caller. The result's elements come in
// two parts: those already copied into it in full batches, and the last batch, still in
// the native staging buffer (the caller's frame, below this one, keeps those references
// alive and in place); taking that batch from the buffer saves small results the
// barriered copy and its thread-state wrapper:
//
//     static object QVKBoxPieces(object[] result, IntPtr staged, int nStaged, ref object[] outArray)
//     {
//         int firstStaged = result.Length - nStaged;
//         for (int i = 0; i < result.Length; i++) {
//             object o = i < firstStaged ? result[i] : ((object*)staged)[i - firstStaged];
//             string s = o as string;             // spacers are boxed LSL strings: kept
//             if (s != null) {
//                 LSL_String v = new LSL_String(s);
//                 if ((object)v.m_string != (object)s)
//                     return new object[] { v, s };  // the constructor broke the contract
//                 o = v;                          // boxed
//             }
//             result[i] = o;                      // through ldelema: stind.ref has the barrier
//         }
//         outArray = result;                      // so has stind.ref
//         return null;
//     }
//
// It is written as IL into a static method of a type that the library defines in a dynamic
// assembly of the calling domain (one per domain: a domain's code, statics and dynamic
// assemblies are its own and go with it). Not a DynamicMethod: the runtime records each
// DynamicMethod that an exception passes through in the exception (to keep its code for the
// stack trace), and the thread abort that an unload raises inside the pass outlives the
// domain, holding references into it. An emitted type's methods are ordinary methods, of
// which an exception keeps only code addresses. Being another assembly's code, the pass
// reaches only public members: a type whose .ctor(string) or "m_string" is not public (or
// that is not public itself) gets no pass, and its pieces are made one by one.

namespace op
{
constexpr uint8_t kLdarg0 = 0x02, kLdarg1 = 0x03, kLdarg2 = 0x04, kLdarg3 = 0x05, kLdloc0 = 0x06, kLdloc1 = 0x07,
                  kLdloc2 = 0x08, kLdloc3 = 0x09, kStloc0 = 0x0A, kStloc1 = 0x0B, kStloc2 = 0x0C, kStloc3 = 0x0D,
                  kLdlocS = 0x11, kLdlocaS = 0x12, kStlocS = 0x13, kLdnull = 0x14, kLdcI4_0 = 0x16, kLdcI4_1 = 0x17,
                  kLdcI4 = 0x20, kRet = 0x2A, kBr = 0x38, kBrfalse = 0x39, kBlt = 0x3F, kBneUn = 0x40, kLdindRef = 0x50,
                  kStindRef = 0x51, kAdd = 0x58, kSub = 0x59, kMul = 0x5A, kConvI4 = 0x69, kNewobj = 0x73,
                  kIsinst = 0x75, kNewarr = 0x8D, kDup = 0x25, kStelemRef = 0xA2, kLdcI4_2 = 0x18, kLdfld = 0x7B,
                  kBox = 0x8C, kLdlen = 0x8E, kLdelemRef = 0x9A, kLdelema = 0x8F, kConvI = 0xD3;
}  // namespace op

enum IlLabel { kLoopBody, kFromResult, kHaveElement, kStoreElement, kLoopTest, kBrokenCtor, kIlLabels };

// A method body of at most 160 bytes (the pass is 134), with forward branches patched at
// the end.
struct IlCode {
    uint8_t bytes[160];
    int32_t len;
    int32_t labelAt[kIlLabels];
    struct Fixup {
        int32_t at;
        IlLabel target;
    } fixups[8];
    int32_t nFixups;
};

// IL is little-endian whatever the machine is.
void IlInt32At(IlCode *il, int32_t at, int32_t value)
{
    for (int32_t k = 0; k < 4; ++k) {
        il->bytes[at + k] = (uint8_t)((uint32_t)value >> (8 * k));
    }
}

void IlOp(IlCode *il, uint8_t opcode)
{
    il->bytes[il->len++] = opcode;
}

void IlOpInt32(IlCode *il, uint8_t opcode, int32_t operand)
{
    IlOp(il, opcode);
    IlInt32At(il, il->len, operand);
    il->len += 4;
}

void IlBranch(IlCode *il, uint8_t opcode, IlLabel target)
{
    IlOp(il, opcode);
    il->fixups[il->nFixups++] = {il->len, target};
    il->len += 4;
}

void IlMark(IlCode *il, IlLabel label)
{
    il->labelAt[label] = il->len;
}

// Branch offsets count from the end of the branch instruction.
void IlResolveBranches(IlCode *il)
{
    for (int32_t i = 0; i < il->nFixups; ++i) {
        const IlCode::Fixup &f = il->fixups[i];
        IlInt32At(il, f.at, il->labelAt[f.target] - (f.at + 4));
    }
}

struct BoxPassTokens {
    int32_t stringType;  // isinst string
    int32_t lslType;     // box LSL_String
    int32_t ctor;        // newobj LSL_String::.ctor(string)
    int32_t valueField;  // ldfld LSL_String::m_string
    int32_t objectType;  // ldelema object
};

// Arguments: 0 object[] result, 1 IntPtr staged, 2 int nStaged, 3 ref object[] outArray.
// Locals: 0 int i, 1 string s, 2 LSL_String v, 3 object o, 4 int firstStaged.
void WriteBoxPass(IlCode *il, const BoxPassTokens *t)
{
    il->len = 0;
    il->nFixups = 0;
    IlOp(il, op::kLdarg0);  // firstStaged = result.Length - nStaged
    IlOp(il, op::kLdlen);
    IlOp(il, op::kConvI4);
    IlOp(il, op::kLdarg2);
    IlOp(il, op::kSub);
    IlOp(il, op::kStlocS);
    IlOp(il, 4);
    IlOp(il, op::kLdcI4_0);  // i = 0
    IlOp(il, op::kStloc0);
    IlBranch(il, op::kBr, kLoopTest);

    IlMark(il, kLoopBody);
    IlOp(il, op::kLdloc0);  // i < firstStaged: o = result[i]
    IlOp(il, op::kLdlocS);
    IlOp(il, 4);
    IlBranch(il, op::kBlt, kFromResult);
    IlOp(il, op::kLdarg1);  // else o = *(object *)(staged + (i - firstStaged) * sizeof(void *))
    IlOp(il, op::kLdloc0);
    IlOp(il, op::kLdlocS);
    IlOp(il, 4);
    IlOp(il, op::kSub);
    IlOp(il, op::kConvI);
    IlOpInt32(il, op::kLdcI4, (int32_t)sizeof(void *));
    IlOp(il, op::kConvI);
    IlOp(il, op::kMul);
    IlOp(il, op::kAdd);
    IlOp(il, op::kLdindRef);
    IlOp(il, op::kStloc3);
    IlBranch(il, op::kBr, kHaveElement);
    IlMark(il, kFromResult);
    IlOp(il, op::kLdarg0);
    IlOp(il, op::kLdloc0);
    IlOp(il, op::kLdelemRef);
    IlOp(il, op::kStloc3);

    IlMark(il, kHaveElement);
    IlOp(il, op::kLdloc3);  // s = o as string; a spacer goes back as it is
    IlOpInt32(il, op::kIsinst, t->stringType);
    IlOp(il, op::kStloc1);
    IlOp(il, op::kLdloc1);
    IlBranch(il, op::kBrfalse, kStoreElement);
    IlOp(il, op::kLdloc1);  // v = new LSL_String(s)
    IlOpInt32(il, op::kNewobj, t->ctor);
    IlOp(il, op::kStloc2);
    IlOp(il, op::kLdlocaS);  // v.m_string must be s itself
    IlOp(il, 2);
    IlOpInt32(il, op::kLdfld, t->valueField);
    IlOp(il, op::kLdloc1);
    IlBranch(il, op::kBneUn, kBrokenCtor);
    IlOp(il, op::kLdloc2);  // o = (object)v
    IlOpInt32(il, op::kBox, t->lslType);
    IlOp(il, op::kStloc3);
    IlMark(il, kStoreElement);
    IlOp(il, op::kLdarg0);  // result[i] = o
    IlOp(il, op::kLdloc0);
    IlOpInt32(il, op::kLdelema, t->objectType);
    IlOp(il, op::kLdloc3);
    IlOp(il, op::kStindRef);
    IlOp(il, op::kLdloc0);  // i++
    IlOp(il, op::kLdcI4_1);
    IlOp(il, op::kAdd);
    IlOp(il, op::kStloc0);

    IlMark(il, kLoopTest);
    IlOp(il, op::kLdloc0);  // while (i < result.Length)
    IlOp(il, op::kLdarg0);
    IlOp(il, op::kLdlen);
    IlOp(il, op::kConvI4);
    IlBranch(il, op::kBlt, kLoopBody);
    IlOp(il, op::kLdarg3);  // outArray = result; return null
    IlOp(il, op::kLdarg0);
    IlOp(il, op::kStindRef);
    IlOp(il, op::kLdnull);
    IlOp(il, op::kRet);

    IlMark(il, kBrokenCtor);
    IlOp(il, op::kLdcI4_2);  // return new object[] { (object)v, s }
    IlOpInt32(il, op::kNewarr, t->objectType);
    IlOp(il, op::kDup);
    IlOp(il, op::kLdcI4_0);
    IlOp(il, op::kLdloc2);
    IlOpInt32(il, op::kBox, t->lslType);
    IlOp(il, op::kStelemRef);
    IlOp(il, op::kDup);
    IlOp(il, op::kLdcI4_1);
    IlOp(il, op::kLdloc1);
    IlOp(il, op::kStelemRef);
    IlOp(il, op::kRet);
    IlResolveBranches(il);
}
constexpr int32_t kBoxPassMaxStack = 4;  // the broken-contract pair: array, array, index, element

// Reflection calls made while emitting; the first exception stops the rest.
struct Emitter {
    MonoDomain *domain;
    MonoException *except;
    bool failed;  // a lookup failed: Reflection.Emit is not what it was built against
};

MonoObject *EmitterInvoke(Emitter *em, MonoMethod *method, void *obj, void **args)
{
    if (em->failed || em->except != nullptr) {
        return nullptr;
    }
    if (method == nullptr) {
        em->failed = true;
        return nullptr;
    }
    return InvokeManaged(method, obj, args, &em->except);
}

MonoObject *EmitterCall(Emitter *em, MonoClass *klass, const char *signature, void *obj, void **args)
{
    return EmitterInvoke(em, em->failed ? nullptr : MethodOf(klass, signature), obj, args);
}

int32_t UnboxedInt(MonoObject *boxedInt)
{
    return boxedInt == nullptr ? 0 : *(int32_t *)mono_object_unbox(boxedInt);
}

MonoObject *TypeObject(Emitter *em, MonoClass *klass)
{
    return (MonoObject *)mono_type_get_object(em->domain, mono_class_get_type(klass));
}

MonoClass *EmitClass(const char *name)
{
    return mono_class_from_name(mono_get_corlib(), "System.Reflection.Emit", name);
}

// The corlib classes the emitter calls; any of them NULL: no pass.
struct EmitClasses {
    MonoClass *assemblyName, *assemblyBuilder, *moduleBuilder, *typeBuilder, *methodBuilder, *ilGenerator, *type;
};

bool LookUpEmitClasses(EmitClasses *c)
{
    c->assemblyName = mono_class_from_name(mono_get_corlib(), "System.Reflection", "AssemblyName");
    c->assemblyBuilder = EmitClass("AssemblyBuilder");
    c->moduleBuilder = EmitClass("ModuleBuilder");
    c->typeBuilder = EmitClass("TypeBuilder");
    c->methodBuilder = EmitClass("MethodBuilder");
    c->ilGenerator = EmitClass("ILGenerator");
    c->type = mono_class_from_name(mono_get_corlib(), "System", "Type");
    return c->assemblyName != nullptr && c->assemblyBuilder != nullptr && c->moduleBuilder != nullptr &&
           c->typeBuilder != nullptr && c->methodBuilder != nullptr && c->ilGenerator != nullptr && c->type != nullptr;
}

bool IsPublicType(MonoClass *klass)
{
    for (; klass != nullptr; klass = mono_class_get_nesting_type(klass)) {
        const uint32_t visibility = mono_class_get_flags(klass) & MONO_TYPE_ATTR_VISIBILITY_MASK;
        const bool nested = mono_class_get_nesting_type(klass) != nullptr;
        if (visibility != (nested ? MONO_TYPE_ATTR_NESTED_PUBLIC : MONO_TYPE_ATTR_PUBLIC)) {
            return false;
        }
    }
    return true;
}

// What the pass, as code of another assembly, is allowed to reach.
bool BoxPassCanReachTheType()
{
    uint32_t iflags;
    return lslStringIsValueType && IsPublicType(lslStringClass) &&
           (mono_field_get_flags(lslStringValueField) & MONO_FIELD_ATTR_FIELD_ACCESS_MASK) == MONO_FIELD_ATTR_PUBLIC &&
           (mono_method_get_flags(lslStringCtorString, &iflags) & MONO_METHOD_ATTR_ACCESS_MASK) ==
               MONO_METHOD_ATTR_PUBLIC;
}

// The module's token for a reflection object: the Get*Token methods return a struct whose
// one field is the token.
int32_t ModuleToken(Emitter *em, MonoClass *moduleBuilderClass, MonoObject *module, const char *signature,
                    MonoObject *member)
{
    void *args[] = {member};
    return UnboxedInt(EmitterCall(em, moduleBuilderClass, signature, module, args));
}

void ModuleTokens(Emitter *em, const EmitClasses *c, MonoObject *module, BoxPassTokens *tokens)
{
    MonoClass *mb = c->moduleBuilder;
    const char *typeToken = ":GetTypeToken(System.Type)";
    tokens->stringType = ModuleToken(em, mb, module, typeToken, TypeObject(em, sysStringClass));
    tokens->lslType = ModuleToken(em, mb, module, typeToken, TypeObject(em, lslStringClass));
    tokens->objectType = ModuleToken(em, mb, module, typeToken, TypeObject(em, mono_get_object_class()));
    tokens->ctor = ModuleToken(em, mb, module, ":GetConstructorToken(System.Reflection.ConstructorInfo)",
                               (MonoObject *)mono_method_get_object(em->domain, lslStringCtorString, lslStringClass));
    tokens->valueField =
        ModuleToken(em, mb, module, ":GetFieldToken(System.Reflection.FieldInfo)",
                    (MonoObject *)mono_field_get_object(em->domain, lslStringClass, lslStringValueField));
}

// The pass's method builder: public static object QVKBoxPieces(object[], IntPtr, int, ref object[]).
MonoObject *DefineBoxPassMethod(Emitter *em, const EmitClasses *c, MonoObject *typeBuilder)
{
    MonoArray *paramTypes = mono_array_new(em->domain, c->type, 4);
    MonoString *name = mono_string_new(em->domain, "QVKBoxPieces");
    if (paramTypes == nullptr || name == nullptr) {
        em->failed = true;
        return nullptr;
    }
    mono_array_setref(paramTypes, 0, TypeObject(em, objectArrayClass));
    mono_array_setref(paramTypes, 1, TypeObject(em, mono_get_intptr_class()));
    mono_array_setref(paramTypes, 2, TypeObject(em, mono_get_int32_class()));
    mono_array_setref(paramTypes, 3, mono_type_get_object(em->domain, mono_class_get_byref_type(objectArrayClass)));
    int32_t attributes = MONO_METHOD_ATTR_PUBLIC | MONO_METHOD_ATTR_STATIC;
    void *args[] = {name, &attributes, TypeObject(em, mono_get_object_class()), paramTypes};
    MonoObject *method = EmitterCall(
        em, c->typeBuilder, ":DefineMethod(string,System.Reflection.MethodAttributes,System.Type,System.Type[])",
        typeBuilder, args);
    KeepAlive(paramTypes);
    KeepAlive(name);
    return method;
}

// Declares the locals and sets the IL of the pass's method builder.
void WriteBoxPassBody(Emitter *em, const EmitClasses *c, MonoObject *module, MonoObject *method)
{
    MonoObject *ilGen = EmitterCall(em, c->methodBuilder, ":GetILGenerator()", method, nullptr);
    MonoClass *localTypes[] = {mono_get_int32_class(), sysStringClass, lslStringClass, mono_get_object_class(),
                               mono_get_int32_class()};
    for (MonoClass *localType : localTypes) {
        void *args[] = {TypeObject(em, localType)};
        EmitterCall(em, c->ilGenerator, ":DeclareLocal(System.Type)", ilGen, args);
    }
    BoxPassTokens tokens;
    ModuleTokens(em, c, module, &tokens);
    if (em->failed || em->except != nullptr) {
        return;
    }
    IlCode il;
    WriteBoxPass(&il, &tokens);
    MonoArray *code = mono_array_new(em->domain, mono_get_byte_class(), (uintptr_t)il.len);
    if (code == nullptr) {
        em->failed = true;
        return;
    }
    memcpy(mono_array_addr(code, uint8_t, 0), il.bytes, (size_t)il.len);
    // SetMethodBody(il, maxStack, localSignature, exceptionHandlers, tokenFixups): the locals
    // are the ones declared above; the IL has neither handlers nor tokens of builders.
    int32_t maxStack = kBoxPassMaxStack;
    void *args[] = {code, &maxStack, nullptr, nullptr, nullptr};
    EmitterInvoke(em, mono_class_get_method_from_name(c->methodBuilder, "SetMethodBody", 5), method, args);
    KeepAlive(code);
}

// Defines the dynamic assembly, its module and the pass's type in the calling domain; the
// type builder, NULL on failure.
MonoObject *DefineBoxPassType(Emitter *em, const EmitClasses *c, MonoObject **module)
{
    MonoString *name = mono_string_new(em->domain, "qvkhelpers.BoxingPass");
    MonoObject *assemblyName = mono_object_new(em->domain, c->assemblyName);
    if (name == nullptr || assemblyName == nullptr) {
        em->failed = true;
        return nullptr;
    }
    void *nameArgs[] = {name};
    EmitterCall(em, c->assemblyName, ":.ctor(string)", assemblyName, nameArgs);
    int32_t access = 1;  // AssemblyBuilderAccess.Run: in memory, for this domain
    void *defineArgs[] = {assemblyName, &access};
    MonoObject *assembly = EmitterCall(
        em, c->assemblyBuilder,
        ":DefineDynamicAssembly(System.Reflection.AssemblyName,System.Reflection.Emit.AssemblyBuilderAccess)", nullptr,
        defineArgs);
    *module = EmitterCall(em, c->assemblyBuilder, ":DefineDynamicModule(string)", assembly, nameArgs);
    int32_t attributes = MONO_TYPE_ATTR_PUBLIC | MONO_TYPE_ATTR_SEALED | MONO_TYPE_ATTR_ABSTRACT;  // a static class
    void *typeArgs[] = {name, &attributes};
    MonoObject *type =
        EmitterCall(em, c->moduleBuilder, ":DefineType(string,System.Reflection.TypeAttributes)", *module, typeArgs);
    KeepAlive(name);
    KeepAlive(assemblyName);
    return type;
}

// Makes the boxing pass for the calling domain; NULL when it cannot be made, with *except
// set when that was an exception.
MonoMethod *EmitBoxPass(MonoDomain *domain, MonoException **except)
{
    *except = nullptr;
    EmitClasses c;
    if (!BoxPassCanReachTheType() || !LookUpEmitClasses(&c)) {
        return nullptr;
    }
    Emitter em = {domain, nullptr, false};
    MonoObject *module = nullptr;
    MonoObject *typeBuilder = DefineBoxPassType(&em, &c, &module);
    MonoObject *method = DefineBoxPassMethod(&em, &c, typeBuilder);
    WriteBoxPassBody(&em, &c, module, method);
    MonoObject *created = EmitterCall(&em, c.typeBuilder, ":CreateType()", typeBuilder, nullptr);
    KeepAlive(module);
    *except = em.except;
    if (created == nullptr) {
        return nullptr;
    }
    MonoClass *passClass = mono_class_from_mono_type(mono_reflection_type_get_type((MonoReflectionType *)created));
    return passClass == nullptr ? nullptr : mono_class_get_method_from_name(passClass, "QVKBoxPieces", 4);
}

// Runs a new pass once over an empty result of the calling domain, which compiles it: a
// pass the runtime cannot compile is dropped here (*pass becomes NULL), not found out by a
// split. An abort comes back.
MonoException *TryBoxPass(MonoMethod **pass, MonoVTable *objectArrayVTable)
{
    MonoArray *empty = mono_array_new_specific(objectArrayVTable, 0);
    if (empty == nullptr) {
        *pass = nullptr;
        return nullptr;
    }
    MonoArray *result = nullptr;
    MonoObject *const *staged = nullptr;
    int32_t nStaged = 0;
    void *args[] = {empty, &staged, &nStaged, &result};
    MonoException *except = nullptr;
    InvokeManaged(*pass, nullptr, args, &except);
    KeepAlive(empty);
    if (except != nullptr || result != empty) {
        *pass = nullptr;
    }
    return except != nullptr && IsThreadAbort((MonoObject *)except) ? except : nullptr;
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_BOXPASS_H
