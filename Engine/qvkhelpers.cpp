// qvkhelpers: the library's one translation unit.
//
// Threading contract of every entry point: the host may enter it GC-safe (an internal
// call bound with mono_add_internal_call) or GC-unsafe (a raw internal call). Several
// embedding functions used here do not switch thread state themselves and abort the
// process if a collection starts while the thread is GC-safe, so each entry point that
// touches runtime objects does that work inside one GC-unsafe region of its own. Inside
// it the collector stops this thread at safe points and scans its stack and registers
// conservatively: a runtime object referenced from a local here stays alive and pinned.
//
// Managed code is entered from here only through mono_runtime_invoke (InvokeManaged),
// whose wrapper hands every exception back, a thread abort included. In one race the
// runtime still unwinds the library's frames at a managed call (see InvokeManaged), so no
// state is held across such a call that an unwind would leave half-done.
//
// Application domains: every object is made in the calling thread's current domain, and
// whatever depends on a domain (vtables, the boxing pass's code, the spare exception) is
// kept per domain in DomainCache slots that the runtime's domain-unloading event retires.
// Boxes of the bound type are made only in domains that have loaded the type's assembly,
// which then lives at least as long as the domain and so as long as the boxes can.
#include "qvkhelpers.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <glib.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/attrdefs.h>
#include <mono/metadata/class.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/mono-gc.h>
#include <mono/metadata/object.h>
#include <mono/metadata/profiler.h>
#include <mono/metadata/reflection.h>

#include "qvkscan.h"

extern "C" {
// Exported by the runtime; their header is not installed. `stackdata` is the address of
// a local of the caller, `cookie` what enter returned (NULL when the thread already was
// GC-unsafe, which makes the pair a no-op and nesting safe).
gpointer mono_threads_enter_gc_unsafe_region(gpointer *stackdata);
void mono_threads_exit_gc_unsafe_region(gpointer cookie, gpointer *stackdata);
// Exported by the runtime, header not installed: registers memory the collector scans at
// every collection; with no descriptor it is scanned conservatively (what it points to
// stays alive and in place). Returns nonzero on success.
int mono_gc_register_root(char *start, size_t size, void *descr, MonoGCRootSource source, void *key, const char *msg);
}

// Fails like g_assert (location, function, condition text, abort), with the condition
// text spelled out so that it reads the same whatever the code formatter does.
#define QVK_ASSERT(cond, text)                                                           \
    do {                                                                                 \
        if (G_UNLIKELY(!(cond))) {                                                       \
            g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, text); \
        }                                                                                \
    } while (0)

namespace
{

// ---- Type cache: written by QVKHelperInitialize before any split, then read-only. ----

MonoClass *lslStringClass;
MonoClassField *lslStringValueField;
MonoMethod *lslStringCtorString;

// Derived from the three above at initialisation, so that a split makes no lookups.
// Classes are shared by every domain that loads their assembly; vtables are not.
MonoClass *sysStringClass;    // the runtime's string class
MonoClass *objectArrayClass;  // object[]
MonoClass *threadAbortClass;  // System.Threading.ThreadAbortException
// AppDomain.CurrentDomain's getter and AppDomain.GetAssemblies(), for a domain's first split.
MonoMethod *appDomainCurrent;
MonoMethod *appDomainGetAssemblies;
// Where "m_string" lives in a boxed LSL string, as the field handle reports it: reading
// there is what mono_field_get_value does, without its ~45 ns of thread-state wrapper.
uint32_t lslStringValueOffset;
bool lslStringIsValueType;

// The assembly that defines the bound type. Its class lives as long as the assembly is
// loaded in some domain; the runtime's assembly-unloading event says when that ends.
std::atomic<MonoAssembly *> lslStringAssembly{nullptr};

// Published last by the initialiser and withdrawn when the type's assembly is unloaded
// from its last domain (its class goes with it); splits refuse to run while it is false.
std::atomic<bool> lslStringReady{false};
std::atomic<bool> bindingGivenUp{false};  // why it is false: an unload, not a missing call

constexpr int32_t kMaskBytes = 128;  // cpu_set_t: 1,024 CPUs
static_assert(sizeof(cpu_set_t) == kMaskBytes, "the mask is the system library's cpu_set_t");

// Keeps `obj` in a register or stack slot up to this point, so that the conservative
// scan still sees the base pointer of an object whose interior we have been reading.
inline void KeepAlive(const void *obj)
{
    __asm__ volatile("" : : "g"(obj) : "memory");
}

// ---- Calls into managed code ----

bool IsThreadAbort(MonoObject *exc)
{
    return mono_object_get_class(exc) == threadAbortClass;
}

// Runs managed code; what it throws comes back in *except. The runtime-invoke wrapper is
// the one wrapper the runtime does not re-raise an abort from at the end of its catch; a
// constructor's native thunk does, and the abort then skips the library's frames. An abort
// caught here is queued again as the thread's pending exception, which the runtime raises
// as soon as the entry point returns to managed code: the caller is aborted as the host
// asked, with no result.
//
// The runtime can unwind the library anyway: an abort requested while the thread runs
// native code, as a collection suspends it, is raised at the next safepoint (the wrapper's
// entry, before its catch) from the managed context saved at the suspension, skipping
// every frame below it. Callers therefore keep nothing half-done across this call.
MonoObject *InvokeManaged(MonoMethod *method, void *obj, void **args, MonoException **except)
{
    MonoObject *exc = nullptr;
    MonoObject *result = mono_runtime_invoke(method, obj, args, &exc);
    if (exc != nullptr && IsThreadAbort(exc)) {
        mono_runtime_set_pending_exception((MonoException *)exc, FALSE);
    }
    *except = (MonoException *)exc;
    return exc == nullptr ? result : nullptr;
}

// The method of `klass` (its own, not inherited) that `signature` names, as
// ":name(argument types)"; NULL when there is none.
MonoMethod *MethodOf(MonoClass *klass, const char *signature)
{
    MonoMethodDesc *desc = mono_method_desc_new(signature, TRUE);
    MonoMethod *method = desc == nullptr || klass == nullptr ? nullptr : mono_method_desc_search_in_class(desc, klass);
    if (desc != nullptr) {
        mono_method_desc_free(desc);
    }
    return method;
}

// ---- Exceptions made here ----
//
// The runtime's mono_get_exception_* helpers run the exception's constructor too, but a
// thread abort raised meanwhile fails an assertion inside the runtime and ends the process.
// So the library makes its exceptions itself, in the calling domain: the object, then its
// constructor through InvokeManaged. What comes back is that exception, the abort, or NULL
// when the heap has no room for it.
MonoException *NewException(const char *name, const char *text)
{
    MonoDomain *domain = mono_domain_get();
    MonoClass *klass = mono_class_from_name(mono_get_corlib(), "System", name);
    MonoMethod *ctor = MethodOf(klass, text != nullptr ? ":.ctor(string)" : ":.ctor()");
    QVK_ASSERT(ctor != nullptr, "the constructor of a corlib exception");
    MonoObject *exc = mono_object_new(domain, klass);
    MonoString *arg = text != nullptr ? mono_string_new(domain, text) : nullptr;
    if (exc == nullptr || (text != nullptr && arg == nullptr)) {
        return nullptr;
    }
    void *args[] = {arg};
    MonoException *thrown = nullptr;
    InvokeManaged(ctor, exc, text != nullptr ? args : nullptr, &thrown);
    KeepAlive(arg);
    return thrown != nullptr ? thrown : (MonoException *)exc;
}

// An exception refusing a call; failing that (no room even for it), the runtime's own
// out-of-memory exception.
MonoException *Refusal(const char *name, const char *text)
{
    MonoException *exc = NewException(name, text);
    return exc != nullptr ? exc : mono_get_exception_out_of_memory();
}

// ---- Per-domain state ----
//
// A domain has its own vtables, its own compiled code, statics and exception objects, and
// domains come and go (engines unload a script's domain when the script is removed). Domain
// ids and MonoDomain addresses are reused within a few create/unload cycles, so a slot is
// never trusted past its domain: the runtime raises the domain-unloading event before it
// frees anything of the domain and after the last of its threads has left, and the
// handler releases the domain's slot then. The first split in a domain makes the domain's
// state and publishes it in a free slot, which later splits read; QVKHelperInitialize
// clears every slot when it binds another type.

// Up to this many domains at once have their state cached; a split in any further domain
// looks up what it needs per call and makes each piece through the constructor directly,
// with the same results, several times more slowly. Engines keep a domain per script
// group, far fewer than this. QVK_DOMAIN_SLOTS exists for the test that fills the table.
#ifndef QVK_DOMAIN_SLOTS
#define QVK_DOMAIN_SLOTS 256
#endif
constexpr int32_t kDomainSlots = QVK_DOMAIN_SLOTS;

struct DomainCache {
    std::atomic<MonoDomain *> domain;  // the key; NULL: free; ClaimingKey(d): being filled for d
    MonoVTable *lslStringVTable;       // boxed LSL string in `domain`
    MonoVTable *sysStringVTable;       // runtime string in `domain`
    MonoVTable *objectArrayVTable;     // object[] in `domain`
    // The boxing pass compiled for `domain`, NULL: none. Its type lives in a dynamic
    // assembly of `domain`, which goes with the domain and nothing else.
    MonoMethod *boxPass;
    // Objects of `domain`, kept alive by the root registered over the whole table (no
    // write barrier needed: the collector scans a root in full at every collection).
    MonoObject *outOfMemory;  // made up front: once the heap is full, making one fails too
    MonoString *emptyString;  // the domain's shared empty string
};

// Marks a slot that a split in `domain` is filling; never a domain's address, as domains
// are aligned.
MonoDomain *ClaimingKey(MonoDomain *domain)
{
    return (MonoDomain *)((uintptr_t)domain | 1);
}

DomainCache domainCaches[kDomainSlots];

MonoProfilerHandle runtimeEvents;

DomainCache *FindDomainCache(MonoDomain *domain)
{
    const uint32_t home = (uint32_t)mono_domain_get_id(domain);
    for (int32_t probe = 0; probe < kDomainSlots; ++probe) {
        DomainCache *dc = &domainCaches[(home + (uint32_t)probe) % (uint32_t)kDomainSlots];
        if (dc->domain.load(std::memory_order_acquire) == domain) {
            return dc;
        }
    }
    return nullptr;
}

void ReleaseDomainCache(DomainCache *dc)
{
    dc->lslStringVTable = dc->sysStringVTable = dc->objectArrayVTable = nullptr;
    dc->boxPass = nullptr;
    dc->outOfMemory = nullptr;
    dc->emptyString = nullptr;
    dc->domain.store(nullptr, std::memory_order_release);
}

// A free slot, claimed for the caller to fill at once; NULL when every slot is taken.
DomainCache *ClaimDomainCache(MonoDomain *domain)
{
    const uint32_t home = (uint32_t)mono_domain_get_id(domain);
    for (int32_t probe = 0; probe < kDomainSlots; ++probe) {
        DomainCache *dc = &domainCaches[(home + (uint32_t)probe) % (uint32_t)kDomainSlots];
        MonoDomain *expected = nullptr;
        if (dc->domain.compare_exchange_strong(expected, ClaimingKey(domain), std::memory_order_acq_rel)) {
            return dc;
        }
    }
    return nullptr;
}

bool HasFreeDomainCache()
{
    for (const DomainCache &dc : domainCaches) {
        if (dc.domain.load(std::memory_order_relaxed) == nullptr) {
            return true;
        }
    }
    return false;
}

// ---- Threads making a domain's state ----
//
// Making a domain's state defines the boxing pass's assembly in the domain, and the runtime
// then runs the domain's AssemblyLoad handlers: host code, which may split in the same
// domain on the same thread. That split must not make the state again, or each would
// define an assembly that starts the next. So each thread making a domain's state is
// listed here with its frame, and a split of the same thread and domain from deeper down
// the stack is nested in it and makes its pieces without the pass. An unwind past a maker
// (see InvokeManaged) leaves its entry behind: the thread's next split in that domain
// comes from as high a frame, cannot be nested in it, and takes the entry over; the
// domain's unload clears the rest.
struct StateMaker {
    std::atomic<MonoDomain *> domain;  // NULL: free
    std::atomic<int32_t> tid;
    std::atomic<uintptr_t> frame;
};

// Threads making some domain's first state at once; one more finds no entry and splits
// without the pass this once.
constexpr int32_t kStateMakers = 64;
StateMaker stateMakers[kStateMakers];

int32_t CurrentTid()
{
    return (int32_t)syscall(SYS_gettid);
}

// The entry of the calling thread for making `domain`'s state from `frame`; NULL when this
// split is nested in such a making, or when every entry is taken.
StateMaker *EnterStateMaking(MonoDomain *domain, uintptr_t frame)
{
    const int32_t tid = CurrentTid();
    for (StateMaker &m : stateMakers) {
        if (m.domain.load(std::memory_order_acquire) == domain && m.tid.load(std::memory_order_relaxed) == tid) {
            if (m.frame.load(std::memory_order_relaxed) > frame) {
                return nullptr;  // the stack grows down: the listed making is a caller of this split
            }
            m.frame.store(frame, std::memory_order_relaxed);
            return &m;
        }
    }
    for (StateMaker &m : stateMakers) {
        MonoDomain *expected = nullptr;
        if (m.domain.compare_exchange_strong(expected, domain, std::memory_order_acq_rel)) {
            m.tid.store(tid, std::memory_order_relaxed);
            m.frame.store(frame, std::memory_order_relaxed);
            return &m;
        }
    }
    return nullptr;
}

void LeaveStateMaking(StateMaker *m)
{
    m->tid.store(0, std::memory_order_relaxed);
    m->domain.store(nullptr, std::memory_order_release);
}

// The runtime's domain-unloading event: raised by the thread that unloads `domain`, after
// every thread has left it and before its memory is freed.
void OnDomainUnloading(MonoProfiler * /*prof*/, MonoDomain *domain)
{
    for (DomainCache &dc : domainCaches) {
        MonoDomain *key = dc.domain.load(std::memory_order_acquire);
        if (key == domain || key == ClaimingKey(domain)) {
            ReleaseDomainCache(&dc);
        }
    }
    for (StateMaker &m : stateMakers) {
        if (m.domain.load(std::memory_order_acquire) == domain) {
            LeaveStateMaking(&m);
        }
    }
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

// Once per process, before any slot is filled.
void WatchRuntime()
{
    if (runtimeEvents != nullptr) {
        return;
    }
    const int registered = mono_gc_register_root((char *)domainCaches, sizeof domainCaches, nullptr,
                                                 MONO_ROOT_SOURCE_EXTERNAL, nullptr, "qvkhelpers per-domain state");
    QVK_ASSERT(registered != 0, "mono_gc_register_root (domainCaches) != 0");
    runtimeEvents = mono_profiler_create(nullptr);
    mono_profiler_set_domain_unloading_callback(runtimeEvents, OnDomainUnloading);
    mono_profiler_set_assembly_unloading_callback(runtimeEvents, OnAssemblyUnloading);
}

void ClearDomainCaches()
{
    for (DomainCache &dc : domainCaches) {
        ReleaseDomainCache(&dc);
    }
}

// ---- The boxing pass ----
//
// Through the embedding API a piece costs its string (~70 ns), a box (~40 ns) and a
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
//                     return v;                   // the constructor broke the contract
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
                  kIsinst = 0x75, kLdfld = 0x7B, kBox = 0x8C, kLdlen = 0x8E, kLdelemRef = 0x9A, kLdelema = 0x8F,
                  kConvI = 0xD3;
}  // namespace op

enum IlLabel { kLoopBody, kFromResult, kHaveElement, kStoreElement, kLoopTest, kBrokenCtor, kIlLabels };

// A method body of at most 128 bytes, with forward branches patched at the end.
struct IlCode {
    uint8_t bytes[128];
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
    IlOp(il, op::kLdloc2);  // return (object)v
    IlOpInt32(il, op::kBox, t->lslType);
    IlOp(il, op::kRet);
    IlResolveBranches(il);
}
constexpr int32_t kBoxPassMaxStack = 3;  // result, i, the element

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

// ---- The calling domain's state ----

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

// What a split in `domain` needs, looked up without the cache: the vtables (NULL when a
// type cannot be loaded there), no boxing pass, no spare exception.
void LookUpDomainState(MonoDomain *domain, DomainCache *dc)
{
    dc->lslStringVTable = mono_class_vtable(domain, lslStringClass);
    dc->sysStringVTable = mono_class_vtable(domain, sysStringClass);
    dc->objectArrayVTable = mono_class_vtable(domain, objectArrayClass);
    dc->boxPass = nullptr;
    dc->outOfMemory = nullptr;
    dc->emptyString = mono_string_empty(domain);
}

bool HasVTables(const DomainCache *dc)
{
    return dc->lslStringVTable != nullptr && dc->sysStringVTable != nullptr && dc->objectArrayVTable != nullptr;
}

// Runs a new pass once over an empty result, which compiles it: a pass the runtime cannot
// compile is dropped here, not found out by a split. An abort comes back.
MonoException *TryBoxPass(DomainCache *made)
{
    MonoArray *empty = mono_array_new_specific(made->objectArrayVTable, 0);
    if (empty == nullptr) {
        made->boxPass = nullptr;
        return nullptr;
    }
    MonoArray *result = nullptr;
    MonoObject *const *staged = nullptr;
    int32_t nStaged = 0;
    void *args[] = {empty, &staged, &nStaged, &result};
    MonoException *except = nullptr;
    InvokeManaged(made->boxPass, nullptr, args, &except);
    KeepAlive(empty);
    if (except != nullptr || result != empty) {
        made->boxPass = nullptr;
    }
    return except != nullptr && IsThreadAbort((MonoObject *)except) ? except : nullptr;
}

// Makes the calling domain's state: the boxing pass and the spare exception are managed
// code and objects, made before any slot is touched. A managed call may be where the
// runtime raises a thread abort, and it can then unwind this frame (see InvokeManaged):
// nothing is claimed yet, so nothing is left half-done. The objects live in `made`, a
// local the collector scans, until a slot (a registered root) holds them.
MonoException *MakeDomainState(MonoDomain *domain, DomainCache *made)
{
    LookUpDomainState(domain, made);
    if (!HasVTables(made)) {
        return nullptr;
    }
    MonoException *except = nullptr;
    made->boxPass = EmitBoxPass(domain, &except);
    if (made->boxPass != nullptr) {
        except = TryBoxPass(made);
    }
    // An abort goes to the caller and leaves the domain to try again at its next split.
    // Any other failure would come back every time: the domain then makes its pieces
    // without the pass, slowly but with the same results.
    if (except != nullptr && IsThreadAbort((MonoObject *)except)) {
        return except;
    }
    made->outOfMemory = (MonoObject *)NewException("OutOfMemoryException", nullptr);
    if (made->outOfMemory != nullptr && IsThreadAbort(made->outOfMemory)) {
        MonoException *abort = (MonoException *)made->outOfMemory;
        made->outOfMemory = nullptr;
        return abort;
    }
    return nullptr;
}

// Copies `made` into a free slot and publishes it, with no call into the runtime between
// the claim and the publication; false when every slot is taken.
bool PublishDomainState(MonoDomain *domain, const DomainCache *made)
{
    DomainCache *dc = ClaimDomainCache(domain);
    if (dc == nullptr) {
        return false;
    }
    dc->lslStringVTable = made->lslStringVTable;
    dc->sysStringVTable = made->sysStringVTable;
    dc->objectArrayVTable = made->objectArrayVTable;
    dc->boxPass = made->boxPass;
    dc->outOfMemory = made->outOfMemory;
    dc->emptyString = made->emptyString;
    dc->domain.store(domain, std::memory_order_release);
    return true;
}

// The state of the calling domain for one split: its slot, made and published at its
// first split, or a per-call lookup in `scratch` when every slot is taken or this split is
// nested in the making. Threads of a new domain whose first splits race each make the
// state; the first to publish wins and the others' is garbage. An exception comes back
// from managed code run to make it, or refuses a domain that cannot have boxes of the type.
MonoException *DomainStateFor(MonoDomain *domain, DomainCache *scratch, const DomainCache **state)
{
    *state = FindDomainCache(domain);
    if (*state != nullptr) {
        return nullptr;
    }
    MonoException *except = CheckTypeUsableHere();
    if (except != nullptr) {
        return except;
    }
    *state = scratch;
    StateMaker *maker =
        HasFreeDomainCache() ? EnterStateMaking(domain, (uintptr_t)__builtin_frame_address(0)) : nullptr;
    if (maker == nullptr) {
        LookUpDomainState(domain, scratch);
        return nullptr;
    }
    except = MakeDomainState(domain, scratch);
    LeaveStateMaking(maker);
    if (except != nullptr || !HasVTables(scratch) || scratch->outOfMemory == nullptr) {
        return except;
    }
    const DomainCache *published = FindDomainCache(domain);
    if (published == nullptr && PublishDomainState(domain, scratch)) {
        published = FindDomainCache(domain);
    }
    if (published != nullptr) {
        *state = published;
    }
    return nullptr;
}

MonoException *OutOfMemory(const DomainCache *dc)
{
    // Once the heap is truly full, making even this exception fails; the spare of the
    // domain's slot is there for that, and the runtime's own is the last resort.
    return dc->outOfMemory != nullptr ? (MonoException *)dc->outOfMemory : Refusal("OutOfMemoryException", nullptr);
}

bool HasVTable(MonoObject *obj, MonoVTable *vtable)
{
    return ((uintptr_t)obj->vtable & ~(uintptr_t)7) == (uintptr_t)vtable;
}

// True when `obj` (not NULL) is of class `klass`. Every embedding accessor costs ~40 ns
// (a thread-state wrapper per call), so the object header's vtable is compared with the
// one of the calling domain first; the low bits the collector may borrow are masked. Any
// other vtable (another class, or the same class in another domain) asks the runtime.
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
inline bool IsSysString(MonoObject *obj, const DomainCache *dc)
{
    return HasVTable(obj, dc->sysStringVTable) || IsSysStringSlow(obj);
}

// The value of "m_string" of a boxed LSL string.
MonoString *LSLStringValue(MonoObject *lslString)
{
    return *(MonoString **)((char *)lslString + lslStringValueOffset);
}

// ---- Boxed string conversion ----

// The runtime string a boxed LSL string holds; NULL for anything else (NULL included)
// and for a value that holds no string.
MonoString *BoxedLSLString2SysString(MonoObject *lslString, const DomainCache *dc)
{
    if (lslString == nullptr || !IsOfClass(lslString, lslStringClass, dc->lslStringVTable)) {
        return nullptr;
    }
    MonoString *sysString = LSLStringValue(lslString);
    if (sysString == nullptr) {
        return nullptr;
    }
    QVK_ASSERT(IsSysString((MonoObject *)sysString, dc), "mono_type_get_type (sysStringType) == MONO_TYPE_STRING");
    return sysString;
}

// A piece's string: `len` code units copied from `buf`; empty pieces share the domain's
// empty string, as managed code's "" would. NULL when the heap is exhausted.
inline MonoString *NewPieceString(MonoDomain *domain, const DomainCache *dc, const gunichar2 *buf, int32_t len)
{
    MonoString *sysString = len == 0 ? dc->emptyString : mono_string_new_utf16(domain, buf, len);
    if (sysString != nullptr) {
        QVK_ASSERT(IsSysString((MonoObject *)sysString, dc), "mono_type_get_type (sysStringType) == MONO_TYPE_STRING");
    }
    return sysString;
}

// Makes one boxed LSL string of `len` code units copied from `buf` and runs the type's
// string constructor on it, without the boxing pass. The reference goes into *lslStrOut
// as soon as the box exists; callers pass a slot on their own stack, so the store needs no
// barrier and the conservative scan keeps the half-made object alive while the constructor
// runs.
MonoException *NewBoxedLSLString(MonoDomain *domain, const DomainCache *dc, const gunichar2 *buf, int32_t len,
                                 MonoObject **lslStrOut)
{
    MonoString *sysString = NewPieceString(domain, dc, buf, len);
    if (sysString == nullptr) {
        return OutOfMemory(dc);
    }
    // The fast allocation skips what only reference types can need (a finalizer, remoting);
    // a boxed value type, which the contract asks for, has neither. ~50 instructions less.
    MonoObject *lslString = lslStringIsValueType ? mono_object_new_fast(dc->lslStringVTable)
                                                 : mono_object_new_specific(dc->lslStringVTable);
    *lslStrOut = lslString;
    if (lslString == nullptr) {
        return OutOfMemory(dc);
    }
    QVK_ASSERT(IsOfClass(lslString, lslStringClass, dc->lslStringVTable),
               "mono_object_get_class (lslString) == lslStringClass");

    // A value type's constructor runs on the unboxed data; a class's on the object.
    void *args[] = {sysString};
    void *self = lslStringIsValueType ? mono_object_unbox(lslString) : lslString;
    MonoException *except = nullptr;
    InvokeManaged(lslStringCtorString, self, args, &except);
    if (except != nullptr) {
        return except;
    }
    QVK_ASSERT(IsOfClass(lslString, lslStringClass, dc->lslStringVTable),
               "mono_object_get_class (lslString) == lslStringClass");
    QVK_ASSERT(BoxedLSLString2SysString(lslString, dc) == sysString,
               "BoxedLSLString2SysString (lslString) == sysString");
    return nullptr;
}

// Runs the boxing pass over a result whose pieces are still runtime strings: its last
// `nStaged` elements are still at `staged`. On success the pass itself stores the result
// in *outArray.
MonoException *BoxPieces(const DomainCache *dc, MonoArray *out, MonoObject *const *staged, int32_t nStaged,
                         MonoArray **outArray)
{
    void *args[] = {out, &staged, &nStaged, outArray};
    MonoException *except = nullptr;
    MonoObject *broken = InvokeManaged(dc->boxPass, nullptr, args, &except);
    QVK_ASSERT(except != nullptr || broken == nullptr, "BoxedLSLString2SysString (lslString) == sysString");
    return except;
}

// ---- Initialisation ----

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

void CacheDerivedHandles()
{
    sysStringClass = mono_get_string_class();
    objectArrayClass = mono_array_class_get(mono_get_object_class(), 1);
    threadAbortClass = mono_class_from_name(mono_get_corlib(), "System.Threading", "ThreadAbortException");
    MonoClass *appDomainClass = mono_class_from_name(mono_get_corlib(), "System", "AppDomain");
    appDomainCurrent = MethodOf(appDomainClass, ":get_CurrentDomain()");
    appDomainGetAssemblies = MethodOf(appDomainClass, ":GetAssemblies()");
    QVK_ASSERT(appDomainCurrent != nullptr && appDomainGetAssemblies != nullptr,
               "appDomainCurrent != NULL && appDomainGetAssemblies != NULL");
    lslStringValueOffset = mono_field_get_offset(lslStringValueField);
    lslStringIsValueType = mono_class_is_valuetype(lslStringClass) != 0;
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

int32_t InitializeUnsafe(MonoReflectionType *lslStringRefType)
{
    QVK_ASSERT(lslStringRefType != nullptr, "lslStringRefType != NULL");
    WatchRuntime();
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

    CacheDerivedHandles();
    // Slots hold vtables and code of the type bound before; a new type (or one bound again
    // after it was given up, whose class may sit at a freed one's address) starts afresh.
    if (boundBefore != lslStringClass) {
        ClearDomainCaches();
    }
    lslStringAssembly.store(mono_image_get_assembly(mono_class_get_image(lslStringClass)), std::memory_order_release);
    bindingGivenUp.store(false, std::memory_order_release);
    lslStringReady.store(true, std::memory_order_release);
    return 0;
}

// ---- Splitting ----

// Unwrapped delimiters, taken once per call: nothing the call does can change what a
// boxed LSL string holds, and the per-position unwrap costs ~200 ns per delimiter.
// 256 covers any list a script builds (LSL caps both lists at 8) in 6 KB of stack; a
// call with more usable delimiters scans the lists themselves instead.
constexpr int32_t kMaxSnapshot = 256;

struct DelimiterSnapshot {
    qvkscan::Delimiter items[kMaxSnapshot];
    // The list elements themselves: spacers are stored as these very objects. The
    // interior pointers in `items` pin the strings; the lists keep all of them alive.
    MonoObject *elems[kMaxSnapshot];
    int32_t count;
};

// Appends the usable delimiters of `list`; false when they do not all fit.
bool SnapshotList(MonoArray *list, const DomainCache *dc, DelimiterSnapshot *snap)
{
    const uintptr_t n = mono_array_length(list);
    for (uintptr_t i = 0; i < n; ++i) {
        MonoObject *elem = mono_array_get(list, MonoObject *, i);
        MonoString *s = BoxedLSLString2SysString(elem, dc);
        if (s == nullptr || mono_string_length(s) <= 0) {
            continue;
        }
        if (snap->count == kMaxSnapshot) {
            return false;
        }
        snap->items[snap->count] = {mono_string_chars(s), mono_string_length(s)};
        snap->elems[snap->count] = elem;
        snap->count++;
    }
    return true;
}

// One delimiter match: where, how long, and the spacer object (NULL for a separator).
struct Match {
    int32_t pos;
    int32_t len;
    MonoObject *spacer;
};

// Where matches come from: the snapshot, or the lists themselves when it overflowed.
struct MatchSource {
    const DelimiterSnapshot *snap;  // NULL: scan `separators` and `spacers` directly
    qvkscan::DelimiterSet set;
    qvkscan::Kernel kernel;  // resolved once per call
    MonoArray *separators;
    MonoArray *spacers;
    const DomainCache *dc;  // the calling domain's vtables, to recognise boxed LSL strings
};

// The length of the first element of `list` that matches at `pos`, 0 if none.
int32_t FirstListMatch(MonoArray *list, const DomainCache *dc, const gunichar2 *subj, int32_t subjLen, int32_t pos,
                       MonoObject **elemOut)
{
    const uintptr_t n = mono_array_length(list);
    for (uintptr_t i = 0; i < n; ++i) {
        MonoObject *elem = mono_array_get(list, MonoObject *, i);
        MonoString *s = BoxedLSLString2SysString(elem, dc);
        const int32_t len = s == nullptr ? 0 : mono_string_length(s);
        if (len > 0 && len <= subjLen - pos && memcmp(mono_string_chars(s), subj + pos, 2 * (size_t)len) == 0) {
            *elemOut = elem;
            return len;
        }
    }
    return 0;
}

// The match at `pos` of the snapshot's delimiter `winner`.
Match SnapshotMatch(const MatchSource *src, int32_t pos, int32_t winner)
{
    MonoObject *spacer = qvkscan::IsSpacer(&src->set, winner) ? src->snap->elems[winner] : nullptr;
    return {pos, src->set.items[winner].len, spacer};
}

// The first match at or after `pos`; pos == subjLen when there is none.
Match NextMatch(const MatchSource *src, const gunichar2 *subj, int32_t subjLen, int32_t pos)
{
    if (src->snap != nullptr) {
        int32_t winner;
        const int32_t at = qvkscan::FindMatchWith(src->kernel, &src->set, subj, subjLen, pos, &winner);
        return winner < 0 ? Match{subjLen, 0, nullptr} : SnapshotMatch(src, at, winner);
    }
    for (; pos < subjLen; ++pos) {
        MonoObject *elem = nullptr;
        int32_t len = FirstListMatch(src->separators, src->dc, subj, subjLen, pos, &elem);
        if (len > 0) {
            return {pos, len, nullptr};
        }
        len = FirstListMatch(src->spacers, src->dc, subj, subjLen, pos, &elem);
        if (len > 0) {
            return {pos, len, elem};
        }
    }
    return {subjLen, 0, nullptr};
}

// Matches found by the counting pass in the snapshot, replayed by the storing pass so that
// a call with few pieces scans its subject once: the position and the winner's index, from
// which its length and object follow. 1,024 x 8 bytes of stack; a call with more matches
// scans the rest of its subject a second time (the direct scan of the lists always does).
constexpr int32_t kMaxRecorded = 1024;

struct Recorded {
    int32_t pos;
    int32_t winner;
};

struct CountPass {
    Recorded recorded[kMaxRecorded];
    int32_t nRecorded;
    int32_t resumePos;  // where the storing pass scans on after the replay; -1: nothing left
    int64_t nElements;  // 64 bits: up to 2 x subject length
};

int32_t ElementsOfMatch(int32_t startGood, const Match *m, int32_t keepNulls)
{
    return (qvkscan::MatchStoresPiece(startGood, m->pos, keepNulls) ? 1 : 0) + (m->spacer != nullptr ? 1 : 0);
}

void CountSnapshotMatches(const MatchSource *src, const gunichar2 *subj, int32_t subjLen, int32_t keepNulls,
                          CountPass *pass)
{
    const qvkscan::Kernel kernel = src->kernel;
    int32_t startGood = 0;
    for (;;) {
        int32_t winner;
        const int32_t at = qvkscan::FindMatchWith(kernel, &src->set, subj, subjLen, startGood, &winner);
        if (winner < 0) {
            break;
        }
        if (pass->nRecorded < kMaxRecorded) {
            pass->recorded[pass->nRecorded++] = {at, winner};
        } else if (pass->resumePos < 0) {
            pass->resumePos = startGood;
        }
        pass->nElements += (qvkscan::MatchStoresPiece(startGood, at, keepNulls) ? 1 : 0) +
                           (qvkscan::IsSpacer(&src->set, winner) ? 1 : 0);
        startGood = at + src->set.items[winner].len;
    }
    if (startGood < subjLen) {
        pass->nElements++;
    }
}

void CountListMatches(const MatchSource *src, const gunichar2 *subj, int32_t subjLen, int32_t keepNulls,
                      CountPass *pass)
{
    pass->resumePos = 0;
    int32_t startGood = 0;
    for (;;) {
        const Match m = NextMatch(src, subj, subjLen, startGood);
        if (m.pos >= subjLen) {
            break;
        }
        pass->nElements += ElementsOfMatch(startGood, &m, keepNulls);
        startGood = m.pos + m.len;
    }
    if (startGood < subjLen) {
        pass->nElements++;
    }
}

void CountElements(const MatchSource *src, const gunichar2 *subj, int32_t subjLen, int32_t keepNulls, CountPass *pass)
{
    pass->nRecorded = 0;
    pass->resumePos = -1;
    pass->nElements = 0;
    if (src->snap != nullptr) {
        CountSnapshotMatches(src, subj, subjLen, keepNulls, pass);
    } else {
        CountListMatches(src, subj, subjLen, keepNulls, pass);
    }
}

// New references are staged here and copied into the result array with one barriered
// copy per batch: mono_gc_wbarrier_arrayref_copy costs ~1.3 ns per element against
// ~35 ns for a mono_array_setref each. The buffer is on the stack, where the conservative
// scan sees every staged reference. 64 is where the per-batch cost stopped mattering.
constexpr int32_t kStageSize = 64;

struct StorePass {
    MonoDomain *domain;
    const DomainCache *dc;
    MonoArray *out;
    uintptr_t capacity;  // exactly what the counting pass found
    uintptr_t nOutput;   // elements copied into `out`
    int32_t nStaged;
    int32_t startGood;
    int32_t keepNulls;
    bool boxLater;      // pieces are stored as strings for the boxing pass
    uintptr_t nPieces;  // pieces stored (spacers are not)
    MonoObject *staged[kStageSize];
};

void StartStorePass(StorePass *sp, MonoDomain *domain, const DomainCache *dc, MonoArray *out, uintptr_t capacity,
                    int32_t keepNulls)
{
    sp->domain = domain;
    sp->dc = dc;
    sp->out = out;
    sp->capacity = capacity;
    sp->nOutput = 0;
    sp->nStaged = 0;
    sp->startGood = 0;
    sp->keepNulls = keepNulls;
    sp->boxLater = dc->boxPass != nullptr;
    sp->nPieces = 0;
}

void FlushStaged(StorePass *sp)
{
    // The barriered copy records every new reference for the collector: `out` may
    // already be old or live in the large-object space, where a plain store is lost.
    mono_gc_wbarrier_arrayref_copy(mono_array_addr(sp->out, MonoObject *, sp->nOutput), sp->staged, sp->nStaged);
    sp->nOutput += sp->nStaged;
    sp->nStaged = 0;
}

// The storing pass found more elements than the counting pass: only possible in the
// direct-scan mode, when managed code changed the lists in the middle of the call.
MonoException *ListsChangedException()
{
    return Refusal("InvalidOperationException", "ParseString2List: the delimiter lists changed during the call");
}

bool HasRoom(const StorePass *sp)
{
    return sp->nOutput + (uintptr_t)sp->nStaged < sp->capacity;
}

// Stages one reference (a stack slot: no barrier until the flush).
inline void Stage(StorePass *sp, MonoObject *obj)
{
    sp->staged[sp->nStaged] = obj;
    if (++sp->nStaged == kStageSize) {
        FlushStaged(sp);
    }
}

MonoException *StorePiece(StorePass *sp, const gunichar2 *from, int32_t len)
{
    if (!HasRoom(sp)) {
        return ListsChangedException();
    }
    MonoObject **slot = &sp->staged[sp->nStaged];
    if (sp->boxLater) {
        *slot = (MonoObject *)NewPieceString(sp->domain, sp->dc, from, len);
        if (*slot == nullptr) {
            return OutOfMemory(sp->dc);
        }
    } else {
        MonoException *except = NewBoxedLSLString(sp->domain, sp->dc, from, len, slot);
        if (except != nullptr) {
            return except;
        }
    }
    sp->nPieces++;
    sp->nStaged++;
    if (sp->nStaged == kStageSize) {
        FlushStaged(sp);
    }
    return nullptr;
}

MonoException *StoreSpacer(StorePass *sp, MonoObject *spacer)
{
    if (!HasRoom(sp)) {
        return ListsChangedException();
    }
    Stage(sp, spacer);
    return nullptr;
}

// The replay of the recorded matches when pieces are staged as strings for the boxing
// pass: the hot loop of most splits, kept free of what the general path needs. The
// counting pass found exactly these elements in the same snapshot, so no room check.
MonoException *StageRecordedMatches(StorePass *sp, const MatchSource *src, const gunichar2 *subj, const CountPass *pass)
{
    const qvkscan::Delimiter *items = src->set.items;
    MonoObject *const *elems = src->snap->elems;
    const int32_t spacerBase = src->set.spacerBase;
    const bool keepNulls = sp->keepNulls != 0;
    int32_t startGood = sp->startGood;
    for (int32_t i = 0; i < pass->nRecorded; ++i) {
        const int32_t pos = pass->recorded[i].pos;
        const int32_t winner = pass->recorded[i].winner;
        if (pos > startGood || keepNulls) {
            MonoString *piece = NewPieceString(sp->domain, sp->dc, subj + startGood, pos - startGood);
            if (piece == nullptr) {
                return OutOfMemory(sp->dc);
            }
            Stage(sp, (MonoObject *)piece);
            sp->nPieces++;
        }
        if (winner >= spacerBase) {
            Stage(sp, elems[winner]);
        }
        startGood = pos + items[winner].len;
    }
    sp->startGood = startGood;
    return nullptr;
}

MonoException *StoreMatch(StorePass *sp, const gunichar2 *subj, const Match *m)
{
    MonoException *except = nullptr;
    if (qvkscan::MatchStoresPiece(sp->startGood, m->pos, sp->keepNulls)) {
        except = StorePiece(sp, subj + sp->startGood, m->pos - sp->startGood);
    }
    if (except == nullptr && m->spacer != nullptr) {
        except = StoreSpacer(sp, m->spacer);
    }
    sp->startGood = m->pos + m->len;
    return except;
}

MonoException *StoreElements(StorePass *sp, const MatchSource *src, const gunichar2 *subj, int32_t subjLen,
                             const CountPass *pass)
{
    MonoException *except = nullptr;
    if (sp->boxLater && src->snap != nullptr) {
        except = StageRecordedMatches(sp, src, subj, pass);
    } else {
        for (int32_t i = 0; except == nullptr && i < pass->nRecorded; ++i) {
            const Match m = SnapshotMatch(src, pass->recorded[i].pos, pass->recorded[i].winner);
            except = StoreMatch(sp, subj, &m);
        }
    }
    if (pass->resumePos >= 0) {
        while (except == nullptr) {
            const Match m = NextMatch(src, subj, subjLen, sp->startGood);
            if (m.pos >= subjLen) {
                break;
            }
            except = StoreMatch(sp, subj, &m);
        }
    }
    // An empty last piece is never stored, whatever keepNulls says.
    if (except == nullptr && sp->startGood < subjLen) {
        except = StorePiece(sp, subj + sp->startGood, subjLen - sp->startGood);
    }
    if (except == nullptr && sp->nOutput + (uintptr_t)sp->nStaged != sp->capacity) {
        except = ListsChangedException();
    }
    return except;
}

// Hands a complete result to the caller: the boxing pass takes the last staged batch
// itself and stores the result; otherwise the batch is copied in here and the result
// stored through the generic barrier (*outArray may be a field of a heap object, as an
// `out` argument naming one is).
MonoException *Publish(StorePass *sp, MonoArray **outArray)
{
    if (sp->boxLater && sp->nPieces > 0) {
        return BoxPieces(sp->dc, sp->out, sp->staged, sp->nStaged, outArray);
    }
    if (sp->nStaged > 0) {
        FlushStaged(sp);
    }
    mono_gc_wbarrier_generic_store(outArray, (MonoObject *)sp->out);
    return nullptr;
}

// Checked before anything else is touched; the result variable is cleared first, so that
// no failure leaves it holding the array of an earlier call.
MonoException *CheckSplitArguments(MonoString *str, MonoArray *separators, MonoArray *spacers, MonoArray **outArray)
{
    if (outArray == nullptr) {
        return Refusal("ArgumentNullException", "outArray");
    }
    // Clearing needs no barrier: a NULL is no reference for the collector to remember.
    *outArray = nullptr;
    if (!lslStringReady.load(std::memory_order_acquire)) {
        return BindingRefusal();
    }
    if (str == nullptr) {
        return Refusal("ArgumentNullException", "str");
    }
    if (separators == nullptr) {
        return Refusal("ArgumentNullException", "separators");
    }
    if (spacers == nullptr) {
        return Refusal("ArgumentNullException", "spacers");
    }
    return nullptr;
}

// The delimiters of both lists, unwrapped into `snap` when they fit.
void PrepareMatchSource(MatchSource *src, DelimiterSnapshot *snap, MonoArray *separators, MonoArray *spacers,
                        const DomainCache *dc)
{
    snap->count = 0;
    src->snap = snap;
    src->separators = separators;
    src->spacers = spacers;
    src->dc = dc;
    src->set.items = snap->items;
    src->kernel = qvkscan::BestKernel();
    const bool fits = SnapshotList(separators, dc, snap);
    src->set.spacerBase = snap->count;
    if (fits && SnapshotList(spacers, dc, snap)) {
        src->set.count = snap->count;
        qvkscan::PrepareDelimiterSet(&src->set);
    } else {
        src->snap = nullptr;
    }
}

MonoArray *NewResultArray(const DomainCache *dc, int64_t nElements)
{
    return (uint64_t)nElements > UINTPTR_MAX / sizeof(MonoObject *)
               ? nullptr
               : mono_array_new_specific(dc->objectArrayVTable, (uintptr_t)nElements);
}

MonoException *SplitUnsafe(MonoString *str, MonoArray *separators, MonoArray *spacers, int32_t keepNulls,
                           MonoArray **outArray)
{
    MonoException *except = CheckSplitArguments(str, separators, spacers, outArray);
    if (except != nullptr) {
        return except;
    }
    MonoDomain *domain = mono_domain_get();
    DomainCache scratch;
    const DomainCache *dc;
    except = DomainStateFor(domain, &scratch, &dc);
    if (except != nullptr) {
        return except;
    }
    if (!HasVTables(dc)) {
        return Refusal("InvalidOperationException",
                       "ParseString2List: the LSL string type cannot be used in this domain");
    }
    const gunichar2 *subj = mono_string_chars(str);
    const int32_t subjLen = mono_string_length(str);

    DelimiterSnapshot snap;
    MatchSource src;
    PrepareMatchSource(&src, &snap, separators, spacers, dc);
    CountPass pass;
    CountElements(&src, subj, subjLen, keepNulls, &pass);

    MonoArray *out = NewResultArray(dc, pass.nElements);
    if (out == nullptr) {
        except = OutOfMemory(dc);
    } else {
        StorePass sp;
        StartStorePass(&sp, domain, dc, out, (uintptr_t)pass.nElements, keepNulls);
        except = StoreElements(&sp, &src, subj, subjLen, &pass);
        if (except == nullptr) {
            except = Publish(&sp, outArray);
        }
    }
    KeepAlive(str);
    KeepAlive(out);
    return except;
}

#ifdef QVK_BENCH_HOOKS
// The per-piece creation path alone, for the benchmark's native floor: stores the pieces
// bounds[2i] .. bounds[2i] + bounds[2i + 1] of `str` exactly as a split does, no scanning.
MonoException *MakePiecesUnsafe(MonoString *str, MonoArray *bounds, MonoArray **outArray)
{
    MonoDomain *domain = mono_domain_get();
    DomainCache scratch;
    const DomainCache *dc;
    MonoException *except = DomainStateFor(domain, &scratch, &dc);
    if (except != nullptr) {
        return except;
    }
    const gunichar2 *subj = mono_string_chars(str);
    const uintptr_t nPieces = mono_array_length(bounds) / 2;
    const int32_t *b = mono_array_addr(bounds, int32_t, 0);
    MonoArray *out = NewResultArray(dc, (int64_t)nPieces);
    if (out == nullptr) {
        return OutOfMemory(dc);
    }
    StorePass sp;
    StartStorePass(&sp, domain, dc, out, nPieces, 0);
    for (uintptr_t i = 0; except == nullptr && i < nPieces; ++i) {
        except = StorePiece(&sp, subj + b[2 * i], b[2 * i + 1]);
    }
    if (except == nullptr) {
        except = Publish(&sp, outArray);
    }
    KeepAlive(str);
    KeepAlive(out);
    return except;
}
#endif

// ---- Thread placement ----

uintptr_t MaskBytesOf(MonoArray *maskArray)
{
    const uintptr_t n = mono_array_length(maskArray);
    return n < (uintptr_t)kMaskBytes ? n : (uintptr_t)kMaskBytes;
}

}  // namespace

QVK_API int32_t QVKHelperInitialize(MonoDelegate * /*delegate*/, MonoReflectionType *lslStringRefType)
{
    gpointer stackdata;
    gpointer cookie = mono_threads_enter_gc_unsafe_region(&stackdata);
    const int32_t result = InitializeUnsafe(lslStringRefType);
    mono_threads_exit_gc_unsafe_region(cookie, &stackdata);
    return result;
}

#ifdef QVK_TEST_HOOKS
// Splits that entered and have not returned: the test build's evidence that nothing the
// runtime raises (an abort above all) unwinds through the library's frames.
std::atomic<int32_t> unreturnedSplits;
extern "C" QVK_API int32_t QVKTestUnreturnedCalls()
{
    return unreturnedSplits.load();
}
#define QVK_COUNT_SPLIT(delta) unreturnedSplits.fetch_add(delta)

// Slots claimed and not published: with no split in flight there must be none, or a
// domain would be left without its state for good.
extern "C" QVK_API int32_t QVKTestSlotsBeingFilled()
{
    int32_t n = 0;
    for (const DomainCache &dc : domainCaches) {
        n += ((uintptr_t)dc.domain.load() & 1) != 0 ? 1 : 0;
    }
    return n;
}
#else
#define QVK_COUNT_SPLIT(delta) ((void)0)
#endif

QVK_API MonoException *ParseString2List(MonoDelegate * /*delegate*/, MonoString *str, MonoArray *separators,
                                        MonoArray *spacers, int32_t keepNulls, MonoArray **outArray)
{
    QVK_COUNT_SPLIT(1);
    gpointer stackdata;
    gpointer cookie = mono_threads_enter_gc_unsafe_region(&stackdata);
    MonoException *except = SplitUnsafe(str, separators, spacers, keepNulls, outArray);
    mono_threads_exit_gc_unsafe_region(cookie, &stackdata);
    QVK_COUNT_SPLIT(-1);
    return except;
}

#ifdef QVK_BENCH_HOOKS
extern "C" QVK_API MonoException *QVKBenchMakePieces(MonoDelegate * /*delegate*/, MonoString *str, MonoArray *bounds,
                                                     MonoArray **outArray)
{
    gpointer stackdata;
    gpointer cookie = mono_threads_enter_gc_unsafe_region(&stackdata);
    MonoException *except = MakePiecesUnsafe(str, bounds, outArray);
    mono_threads_exit_gc_unsafe_region(cookie, &stackdata);
    return except;
}
#endif

QVK_API int32_t GetTid(MonoDelegate * /*delegate*/)
{
    return (int32_t)syscall(SYS_gettid);
}

QVK_API int32_t GetAffinity(MonoDelegate * /*delegate*/, int32_t tid, MonoArray *maskArray)
{
    if (maskArray == nullptr) {
        return kMaskBytes;
    }
    cpu_set_t mask;
    if (sched_getaffinity(tid, sizeof mask, &mask) < 0) {
        return -errno;
    }
    // The system call runs in whatever state the host entered in; only the copy into the
    // array's storage needs the collector held off.
    gpointer stackdata;
    gpointer cookie = mono_threads_enter_gc_unsafe_region(&stackdata);
    memcpy(mono_array_addr_with_size(maskArray, 1, 0), &mask, MaskBytesOf(maskArray));
    mono_threads_exit_gc_unsafe_region(cookie, &stackdata);
    return kMaskBytes;
}

QVK_API int32_t SetAffinity(MonoDelegate * /*delegate*/, int32_t tid, MonoArray *maskArray)
{
    if (maskArray == nullptr) {
        return kMaskBytes;
    }
    // Cleared first: CPUs beyond the bytes the array holds are not allowed.
    cpu_set_t mask;
    memset(&mask, 0, sizeof mask);
    gpointer stackdata;
    gpointer cookie = mono_threads_enter_gc_unsafe_region(&stackdata);
    memcpy(&mask, mono_array_addr_with_size(maskArray, 1, 0), MaskBytesOf(maskArray));
    mono_threads_exit_gc_unsafe_region(cookie, &stackdata);
    if (sched_setaffinity(tid, sizeof mask, &mask) < 0) {
        return -errno;
    }
    return kMaskBytes;
}
