// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The boxing pass: the IL of the managed method that turns a result's pieces into boxed LSL
// strings, and emitting it into the calling domain.
//
// Owns: the IL and how it is emitted; no state (each domain's pass is kept in its state,
// see domains.h), and nothing of domain slots or of splitting.
// Uses: reliances.h (runtime handles, the DynamicMethod it creates, the runtime's record
// of it in exceptions), runtime.h, binding.h (LSLStringType: the domain's type, whose
// tokens the IL names).
// Must not be touched by: only domains.h makes and tries a pass (EmitBoxPass, TryBoxPass),
// and only pieces.h runs one (BoxPieces, which takes the pass's record out of what it
// throws with ForgetBoxPass).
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

// Through the embedding API (Mono 6.8, x86-64) a piece costs its string (~70 ns), a box
// (~40 ns) and a constructor call through a wrapper (~105-130 ns with
// mono_runtime_invoke); JIT code does the box, the constructor (inlined) and the store in
// ~18 ns. So a split makes the pieces' strings here and then runs this method once,
// compiled by the runtime for the calling domain, which turns each string into a new
// boxed LSL string made by the type's own .ctor(string) and then hands the result to the
// caller. The result's elements come in two parts: those already copied into it in full
// batches, and the last batch, still in the native staging buffer (the caller's frame,
// below this one, keeps those references alive and in place); taking that batch from the
// buffer saves small results the barriered copy and its thread-state wrapper:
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
// It is written as IL into a Reflection.Emit DynamicMethod owned by the LSL type, so that
// its private members are in reach. A dynamic method's code is compiled, kept and freed in
// the domain of its DynamicMethod object, so every domain makes its own.

namespace op
{
constexpr uint8_t kLdarg0 = 0x02, kLdarg1 = 0x03, kLdarg2 = 0x04, kLdarg3 = 0x05, kLdloc0 = 0x06, kStloc0 = 0x0A,
                  kLdlocS = 0x11, kLdlocaS = 0x12, kStlocS = 0x13, kLdnull = 0x14, kLdcI4_0 = 0x16, kLdcI4_1 = 0x17,
                  kLdcI4 = 0x20, kRet = 0x2A, kBr = 0x38, kBrfalse = 0x39, kBlt = 0x3F, kBneUn = 0x40, kLdindRef = 0x50,
                  kStindRef = 0x51, kAdd = 0x58, kSub = 0x59, kMul = 0x5A, kConvI4 = 0x69, kNewobj = 0x73,
                  kIsinst = 0x75, kNewarr = 0x8D, kDup = 0x25, kStelemRef = 0xA2, kLdcI4_2 = 0x18, kLdfld = 0x7B,
                  kBox = 0x8C, kLdlen = 0x8E, kLdelemRef = 0x9A, kLdelema = 0x8F, kConvI = 0xD3;
}  // namespace op

// What an instruction takes off the evaluation stack and puts on it. newobj is that of the
// one constructor the pass calls, .ctor(string); ret that of a method returning a value.
struct IlStackEffect {
    int32_t pops, pushes;
};

constexpr IlStackEffect StackEffectOf(uint8_t opcode)
{
    switch (opcode) {
        case op::kLdarg0:
        case op::kLdarg1:
        case op::kLdarg2:
        case op::kLdarg3:
        case op::kLdloc0:
        case op::kLdloc0 + 1:
        case op::kLdloc0 + 2:
        case op::kLdloc0 + 3:
        case op::kLdlocS:
        case op::kLdlocaS:
        case op::kLdnull:
        case op::kLdcI4_0:
        case op::kLdcI4_1:
        case op::kLdcI4_2:
        case op::kLdcI4:
            return {0, 1};
        case op::kStloc0:
        case op::kStloc0 + 1:
        case op::kStloc0 + 2:
        case op::kStloc0 + 3:
        case op::kStlocS:
        case op::kRet:
        case op::kBrfalse:
            return {1, 0};
        case op::kBr:
            return {0, 0};
        case op::kBlt:
        case op::kBneUn:
        case op::kStindRef:
            return {2, 0};
        case op::kStelemRef:
            return {3, 0};
        case op::kAdd:
        case op::kSub:
        case op::kMul:
        case op::kLdelemRef:
        case op::kLdelema:
            return {2, 1};
        case op::kDup:
            return {1, 2};
        case op::kLdindRef:
        case op::kConvI4:
        case op::kConvI:
        case op::kNewobj:
        case op::kIsinst:
        case op::kNewarr:
        case op::kLdfld:
        case op::kBox:
        case op::kLdlen:
            return {1, 1};
        default:
            QVK_ASSERT(false, "the opcode's stack effect is known");
            return {0, 0};
    }
}

enum IlLabel { kLoopBody, kFromResult, kHaveElement, kStoreElement, kLoopTest, kBrokenCtor, kIlLabels };

// The pass's locals, in the order WriteBoxPassBody declares them, which gives each its
// index: the IL and the declarations both follow this list.
enum BoxPassLocal { kLocalI, kLocalS, kLocalV, kLocalO, kLocalFirstStaged, kBoxPassLocals };

constexpr int32_t kIlBytes = 160;  // room for the pass (134 bytes) and a little more
constexpr int32_t kIlFixups = 8;   // room for its branches (6)

// A method body, with branches patched at the end, and the evaluation stack's depth
// followed as it is written: what the method declares as its maximum comes from here.
struct IlCode {
    uint8_t bytes[kIlBytes];
    int32_t len;
    int32_t labelAt[kIlLabels];
    struct Fixup {
        int32_t at;
        IlLabel target;
    } fixups[kIlFixups];
    int32_t nFixups;
    int32_t depth;                  // before the next instruction
    int32_t maxDepth;               // the deepest so far
    int32_t labelDepth[kIlLabels];  // -1: no branch to it and not marked yet
    bool reachable;                 // false after an unconditional branch or ret, until a label
};

constexpr void IlStart(IlCode *il)
{
    il->len = 0;
    il->nFixups = 0;
    il->depth = 0;
    il->maxDepth = 0;
    il->reachable = true;
    for (int32_t &d : il->labelDepth) {
        d = -1;
    }
}

constexpr void IlByte(IlCode *il, uint8_t value)
{
    QVK_ASSERT(il->len < kIlBytes, "il->len < kIlBytes");
    il->bytes[il->len++] = value;
}

// IL is little-endian whatever the machine is.
constexpr void IlInt32At(IlCode *il, int32_t at, int32_t value)
{
    for (int32_t k = 0; k < 4; ++k) {
        il->bytes[at + k] = (uint8_t)((uint32_t)value >> (8 * k));
    }
}

constexpr void IlInt32(IlCode *il, int32_t value)
{
    QVK_ASSERT(il->len <= kIlBytes - 4, "il->len <= kIlBytes - 4");
    IlInt32At(il, il->len, value);
    il->len += 4;
}

constexpr void IlOp(IlCode *il, uint8_t opcode)
{
    const IlStackEffect e = StackEffectOf(opcode);
    QVK_ASSERT(il->reachable && il->depth >= e.pops, "il->reachable && il->depth >= e.pops");
    il->depth += e.pushes - e.pops;
    il->maxDepth = il->depth > il->maxDepth ? il->depth : il->maxDepth;
    il->reachable = opcode != op::kRet;
    QVK_ASSERT(il->reachable || il->depth == 0, "il->reachable || il->depth == 0");
    IlByte(il, opcode);
}

constexpr void IlOpInt32(IlCode *il, uint8_t opcode, int32_t operand)
{
    IlOp(il, opcode);
    IlInt32(il, operand);
}

// The short forms for locals 0 to 3, the one-byte index after.
constexpr void IlLocalOp(IlCode *il, uint8_t shortForm0, uint8_t indexForm, BoxPassLocal local)
{
    if (local < 4 && shortForm0 != 0) {
        IlOp(il, (uint8_t)(shortForm0 + local));
    } else {
        IlOp(il, indexForm);
        IlByte(il, (uint8_t)local);
    }
}

constexpr void IlLdloc(IlCode *il, BoxPassLocal local)
{
    IlLocalOp(il, op::kLdloc0, op::kLdlocS, local);
}

constexpr void IlStloc(IlCode *il, BoxPassLocal local)
{
    IlLocalOp(il, op::kStloc0, op::kStlocS, local);
}

constexpr void IlLdloca(IlCode *il, BoxPassLocal local)
{
    IlLocalOp(il, 0, op::kLdlocaS, local);
}

// The stack at a label is the same on every way in; after an unconditional branch, the
// next instruction starts with what a forward branch to it left, or with an empty stack.
constexpr void IlDepthAt(IlCode *il, IlLabel label, int32_t depth)
{
    QVK_ASSERT(il->labelDepth[label] < 0 || il->labelDepth[label] == depth, "il->labelDepth[label] == depth");
    il->labelDepth[label] = depth;
}

constexpr void IlBranch(IlCode *il, uint8_t opcode, IlLabel target)
{
    IlOp(il, opcode);
    IlDepthAt(il, target, il->depth);
    il->reachable = opcode != op::kBr;
    QVK_ASSERT(il->nFixups < kIlFixups, "il->nFixups < kIlFixups");
    il->fixups[il->nFixups++] = {il->len, target};
    IlInt32(il, 0);
}

constexpr void IlMark(IlCode *il, IlLabel label)
{
    if (!il->reachable) {
        il->depth = il->labelDepth[label] >= 0 ? il->labelDepth[label] : 0;
        il->reachable = true;
    }
    IlDepthAt(il, label, il->depth);
    il->labelAt[label] = il->len;
}

// Branch offsets count from the end of the branch instruction.
constexpr void IlResolveBranches(IlCode *il)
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
// Locals: BoxPassLocal. Written with the types' tokens; the bounds of IlCode and the
// stack's depth are checked as it goes, at compile time too (kBoxPassShape).
constexpr void WriteBoxPass(IlCode *il, const BoxPassTokens *t)
{
    IlStart(il);
    IlOp(il, op::kLdarg0);  // firstStaged = result.Length - nStaged
    IlOp(il, op::kLdlen);
    IlOp(il, op::kConvI4);
    IlOp(il, op::kLdarg2);
    IlOp(il, op::kSub);
    IlStloc(il, kLocalFirstStaged);
    IlOp(il, op::kLdcI4_0);  // i = 0
    IlStloc(il, kLocalI);
    IlBranch(il, op::kBr, kLoopTest);

    IlMark(il, kLoopBody);
    IlLdloc(il, kLocalI);  // i < firstStaged: o = result[i]
    IlLdloc(il, kLocalFirstStaged);
    IlBranch(il, op::kBlt, kFromResult);
    IlOp(il, op::kLdarg1);  // else o = *(object *)(staged + (i - firstStaged) * sizeof(void *))
    IlLdloc(il, kLocalI);
    IlLdloc(il, kLocalFirstStaged);
    IlOp(il, op::kSub);
    IlOp(il, op::kConvI);
    IlOpInt32(il, op::kLdcI4, (int32_t)sizeof(void *));
    IlOp(il, op::kConvI);
    IlOp(il, op::kMul);
    IlOp(il, op::kAdd);
    IlOp(il, op::kLdindRef);
    IlStloc(il, kLocalO);
    IlBranch(il, op::kBr, kHaveElement);
    IlMark(il, kFromResult);
    IlOp(il, op::kLdarg0);
    IlLdloc(il, kLocalI);
    IlOp(il, op::kLdelemRef);
    IlStloc(il, kLocalO);

    IlMark(il, kHaveElement);
    IlLdloc(il, kLocalO);  // s = o as string; a spacer goes back as it is
    IlOpInt32(il, op::kIsinst, t->stringType);
    IlStloc(il, kLocalS);
    IlLdloc(il, kLocalS);
    IlBranch(il, op::kBrfalse, kStoreElement);
    IlLdloc(il, kLocalS);  // v = new LSL_String(s)
    IlOpInt32(il, op::kNewobj, t->ctor);
    IlStloc(il, kLocalV);
    IlLdloca(il, kLocalV);  // v.m_string must be s itself
    IlOpInt32(il, op::kLdfld, t->valueField);
    IlLdloc(il, kLocalS);
    IlBranch(il, op::kBneUn, kBrokenCtor);
    IlLdloc(il, kLocalV);  // o = (object)v
    IlOpInt32(il, op::kBox, t->lslType);
    IlStloc(il, kLocalO);
    IlMark(il, kStoreElement);
    IlOp(il, op::kLdarg0);  // result[i] = o
    IlLdloc(il, kLocalI);
    IlOpInt32(il, op::kLdelema, t->objectType);
    IlLdloc(il, kLocalO);
    IlOp(il, op::kStindRef);
    IlLdloc(il, kLocalI);  // i++
    IlOp(il, op::kLdcI4_1);
    IlOp(il, op::kAdd);
    IlStloc(il, kLocalI);

    IlMark(il, kLoopTest);
    IlLdloc(il, kLocalI);  // while (i < result.Length)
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
    IlLdloc(il, kLocalV);
    IlOpInt32(il, op::kBox, t->lslType);
    IlOp(il, op::kStelemRef);
    IlOp(il, op::kDup);
    IlOp(il, op::kLdcI4_1);
    IlLdloc(il, kLocalS);
    IlOp(il, op::kStelemRef);
    IlOp(il, op::kRet);
    IlResolveBranches(il);
}

// The pass written at compile time, with tokens that only stand in for the real ones: an
// overrun of its buffers, a stack that underflows or disagrees at a label, or code after
// an unconditional branch or a ret that is not at a label fails the build here. Its
// maximum stack depth (4, the broken-contract pair: array, array, index, element) is what
// the method declares.
constexpr IlCode BoxPassShape()
{
    IlCode il{};
    const BoxPassTokens tokens{};
    WriteBoxPass(&il, &tokens);
    return il;
}
constexpr IlCode kBoxPassShape = BoxPassShape();
static_assert(kBoxPassShape.len <= kIlBytes && kBoxPassShape.nFixups <= kIlFixups, "the pass fits its buffers");
constexpr int32_t kBoxPassMaxStack = kBoxPassShape.maxDepth;

// Reflection calls made while emitting; the first exception stops the rest.
struct Emitter {
    MonoDomain *domain;
    const LSLStringType *lsl;  // the domain's own LSL string type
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
    return em->failed || em->except != nullptr ? nullptr : EmitterInvoke(em, MethodOf(klass, signature), obj, args);
}

int32_t UnboxedInt(MonoObject *boxedInt)
{
    return boxedInt == nullptr ? 0 : *(int32_t *)mono_object_unbox(boxedInt);
}

MonoObject *TypeObject(Emitter *em, MonoClass *klass)
{
    return (MonoObject *)mono_type_get_object(em->domain, mono_class_get_type(klass));
}

// The corlib classes the emitter calls.
struct EmitClasses {
    MonoClass *dynamicMethod, *ilGenerator, *dynamicIlInfo, *type;
};

bool LookUpEmitClasses(EmitClasses *c)
{
    MonoImage *corlib = mono_get_corlib();
    c->dynamicMethod = mono_class_from_name(corlib, "System.Reflection.Emit", "DynamicMethod");
    c->ilGenerator = mono_class_from_name(corlib, "System.Reflection.Emit", "ILGenerator");
    c->dynamicIlInfo = mono_class_from_name(corlib, "System.Reflection.Emit", "DynamicILInfo");
    c->type = mono_class_from_name(corlib, "System", "Type");
    return c->dynamicMethod != nullptr && c->ilGenerator != nullptr && c->dynamicIlInfo != nullptr &&
           c->type != nullptr;
}

// new DynamicMethod("QVKBoxPieces", typeof(object), {object[], IntPtr, int, ref object[]},
// typeof(LSL type), skipVisibility: true): owned by the type, so that its private members
// are in reach.
MonoObject *NewBoxPassMethod(Emitter *em, const EmitClasses *c)
{
    MonoArray *paramTypes = mono_array_new(em->domain, c->type, 4);
    MonoObject *dm = mono_object_new(em->domain, c->dynamicMethod);
    MonoString *name = mono_string_new(em->domain, "QVKBoxPieces");
    if (paramTypes == nullptr || dm == nullptr || name == nullptr) {
        em->failed = true;
        return nullptr;
    }
    mono_array_setref(paramTypes, 0, TypeObject(em, objectArrayClass));
    mono_array_setref(paramTypes, 1, TypeObject(em, mono_get_intptr_class()));
    mono_array_setref(paramTypes, 2, TypeObject(em, mono_get_int32_class()));
    mono_array_setref(paramTypes, 3, mono_type_get_object(em->domain, mono_class_get_byref_type(objectArrayClass)));
    MonoBoolean skipVisibility = TRUE;
    void *args[] = {name, TypeObject(em, mono_get_object_class()), paramTypes, TypeObject(em, em->lsl->klass),
                    &skipVisibility};
    EmitterCall(em, c->dynamicMethod, ":.ctor(string,System.Type,System.Type[],System.Type,bool)", dm, args);
    KeepAlive(paramTypes);
    KeepAlive(name);
    return dm;
}

// A token of the dynamic method for a runtime handle (a type, method or field handle): the
// argument is the address of the handle's one pointer (RuntimeHandleValue, reliances.h).
int32_t HandleToken(Emitter *em, const EmitClasses *c, MonoObject *ilInfo, const char *signature, void *handle)
{
    void *args[] = {&handle};
    return UnboxedInt(EmitterCall(em, c->dynamicIlInfo, signature, ilInfo, args));
}

void BoxPassTokensOf(Emitter *em, const EmitClasses *c, MonoObject *ilInfo, BoxPassTokens *tokens)
{
    const char *typeToken = ":GetTokenFor(System.RuntimeTypeHandle)";
    tokens->stringType = HandleToken(em, c, ilInfo, typeToken, mono_class_get_type(sysStringClass));
    tokens->lslType = HandleToken(em, c, ilInfo, typeToken, mono_class_get_type(em->lsl->klass));
    tokens->objectType = HandleToken(em, c, ilInfo, typeToken, mono_class_get_type(mono_get_object_class()));
    tokens->ctor = HandleToken(em, c, ilInfo, ":GetTokenFor(System.RuntimeMethodHandle)", em->lsl->ctor);
    tokens->valueField = HandleToken(em, c, ilInfo, ":GetTokenFor(System.RuntimeFieldHandle)", em->lsl->valueField);
}

// Declares the pass's locals, in BoxPassLocal's order, and sets its IL.
void WriteBoxPassBody(Emitter *em, const EmitClasses *c, MonoObject *dm)
{
    MonoObject *ilGen = EmitterCall(em, c->dynamicMethod, ":GetILGenerator()", dm, nullptr);
    MonoClass *localTypes[kBoxPassLocals] = {};
    localTypes[kLocalI] = mono_get_int32_class();
    localTypes[kLocalS] = sysStringClass;
    localTypes[kLocalV] = em->lsl->klass;
    localTypes[kLocalO] = mono_get_object_class();
    localTypes[kLocalFirstStaged] = mono_get_int32_class();
    for (MonoClass *localType : localTypes) {
        void *args[] = {TypeObject(em, localType)};
        EmitterCall(em, c->ilGenerator, ":DeclareLocal(System.Type)", ilGen, args);
    }
    MonoObject *ilInfo = EmitterCall(em, c->dynamicMethod, ":GetDynamicILInfo()", dm, nullptr);
    BoxPassTokens tokens;
    BoxPassTokensOf(em, c, ilInfo, &tokens);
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
    int32_t maxStack = kBoxPassMaxStack;
    void *args[] = {code, &maxStack};
    EmitterCall(em, c->dynamicIlInfo, ":SetCode(byte[],int)", ilInfo, args);
    KeepAlive(code);
}

// ---- The runtime's record of the pass in exceptions ----
//
// The runtime records in an exception every DynamicMethod the exception passed through
// (Exception._dynamicMethods, a list of System.MonoListItem {next, data}), so that the
// method's code lasts as long as the exception's stack trace may be read. A thread abort
// that an unload raises inside the pass belongs to another domain and outlives the
// unloaded one: left in it, the record would hold references into the unloaded domain (the
// DynamicMethod and the list item made there). So the pass's record is taken out of every
// exception that comes back from it. Its code lasts as long as its domain anyway (the
// domain's slot holds the DynamicMethod); after the unload, a stack trace shows that frame
// as unknown, as it does every other frame of the unloaded domain. The record's fields are
// looked up at initialisation (reliances.h): a corlib without them gets a pass only in the
// root domain, which is never unloaded.

// The reference `field` (one of FindReferenceField's, reliances.h) holds in `obj`, read
// through the runtime.
MonoObject *ReadReferenceField(MonoObject *obj, MonoClassField *field)
{
    MonoObject *value = nullptr;
    mono_field_get_value(obj, field, &value);
    return value;
}

// Takes the records of the DynamicMethod `boxPassOwner` out of `exc`, if it has any.
// mono_field_set_value stores a reference through the write barrier.
void ForgetBoxPass(MonoException *exc, MonoObject *boxPassOwner)
{
    if (exc == nullptr || boxPassOwner == nullptr || !HasDynamicMethodRecord()) {
        return;
    }
    MonoObject *before = nullptr;  // the item that links to `item`; NULL: the exception does
    MonoObject *item = ReadReferenceField((MonoObject *)exc, exceptionDynamicMethods);
    while (item != nullptr) {
        MonoObject *next = ReadReferenceField(item, listItemNext);
        if (ReadReferenceField(item, listItemData) != boxPassOwner) {
            before = item;
        } else {
            mono_field_set_value(before == nullptr ? (MonoObject *)exc : before,
                                 before == nullptr ? exceptionDynamicMethods : listItemNext, next);
            // The item may belong to another domain than the pass, and lies in the heap
            // until it is collected: it must not point into the pass's domain either.
            mono_field_set_value(item, listItemData, nullptr);
            mono_field_set_value(item, listItemNext, nullptr);
        }
        item = next;
    }
    KeepAlive(exc);
}

// Whether a pass may be made in `domain`: where the runtime's record of it cannot be taken
// out of exceptions (reliances.h, 8), only in the root domain, which is never unloaded.
bool PassMayLiveIn(MonoDomain *domain)
{
    const bool may = HasDynamicMethodRecord() || domain == mono_get_root_domain();
    if (!may) {
        QVK_COUNT_FALLBACK(8);
    }
    return may;
}

// Makes the boxing pass of `lsl` for the calling domain: *owner receives the
// DynamicMethod, the result is its method handle; NULL when it cannot be made, with *except
// set when that was an exception. Once per domain: every reliance the pass needs is asked
// before any is given up on, so that the test build counts each one missing.
MonoMethod *EmitBoxPass(MonoDomain *domain, const LSLStringType *lsl, MonoObject **owner, MonoException **except)
{
    *owner = nullptr;
    *except = nullptr;
    const bool emittable = BoxPassCanBeEmitted();
    const bool mayLive = PassMayLiveIn(domain);
    EmitClasses c;
    if (!emittable || !mayLive || !LookUpEmitClasses(&c)) {
        return nullptr;
    }
    Emitter em = {domain, lsl, nullptr, false};
    MonoObject *dm = NewBoxPassMethod(&em, &c);
    WriteBoxPassBody(&em, &c, dm);
    EmitterInvoke(&em, dynamicMethodCreate, dm, nullptr);
    MonoObject *handle = EmitterCall(&em, c.dynamicMethod, ":get_MethodHandle()", dm, nullptr);
    *except = em.except;
    if (handle == nullptr) {
        return nullptr;
    }
    *owner = dm;
    return (MonoMethod *)RuntimeHandleValue(handle);
}

// Runs a new pass once over an empty result of the calling domain, which compiles it: a
// pass the runtime cannot compile is dropped here (*pass becomes NULL), not found out by a
// split. An abort comes back.
MonoException *TryBoxPass(MonoMethod **pass, MonoObject *owner, MonoVTable *objectArrayVTable)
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
    ForgetBoxPass(except, owner);
    KeepAlive(empty);
    if (except != nullptr || result != empty) {
        *pass = nullptr;
    }
    return except != nullptr && IsThreadAbort((MonoObject *)except) ? except : nullptr;
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_BOXPASS_H
