// Per-domain state: the slot table, the runtime's domain-unloading event, and the state of
// the calling domain for one split.
//
// Owns: one slot per domain that has split (its vtables, its boxing pass, a spare
// exception and its empty string).
// Uses: runtime.h, binding.h (the bound type whose vtables and pass a domain gets),
// boxpass.h (to make a domain's pass).
// Must not be touched by: a slot is written only by PublishDomainState, the unloading
// event and ClearDomainStates; everything else reads it through DomainStateFor.
#ifndef QVK_INTERNAL_DOMAINS_H
#define QVK_INTERNAL_DOMAINS_H

#ifndef QVK_INTERNAL_BOXPASS_H
#error "Engine/internal/domains.h needs Engine/internal/boxpass.h included before it"
#endif

#include <atomic>

#include <mono/metadata/profiler.h>

// A part of one translation unit, with internal linkage: no definition here can break
// the one-definition rule.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace
{

// ---- The table of domain states ----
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

struct DomainState {
    std::atomic<MonoDomain *> domain;  // the key; NULL: free; ClaimingKey(d): being filled for d
    MonoVTable *lslStringVTable;       // boxed LSL string in `domain`
    MonoVTable *sysStringVTable;       // runtime string in `domain`
    MonoVTable *objectArrayVTable;     // object[] in `domain`
    MonoMethod *boxPass;               // the boxing pass compiled for `domain`; NULL: none
    // Objects of `domain`, kept alive by the root registered over the whole table (no
    // write barrier needed: the collector scans a root in full at every collection).
    MonoObject *boxPassOwner;  // the DynamicMethod behind boxPass: its code lives while it does
    MonoObject *outOfMemory;   // made up front: once the heap is full, making one fails too
    MonoString *emptyString;   // the domain's shared empty string
};

// Marks a slot that a split in `domain` is filling; never a domain's address, as domains
// are aligned.
MonoDomain *ClaimingKey(MonoDomain *domain)
{
    // A key, never followed.
    return (MonoDomain *)((uintptr_t)domain | 1);  // NOLINT(performance-no-int-to-ptr)
}

DomainState domainStates[kDomainSlots];

DomainState *FindDomainState(MonoDomain *domain)
{
    const uint32_t home = (uint32_t)mono_domain_get_id(domain);
    for (int32_t probe = 0; probe < kDomainSlots; ++probe) {
        DomainState *ds = &domainStates[(home + (uint32_t)probe) % (uint32_t)kDomainSlots];
        if (ds->domain.load(std::memory_order_acquire) == domain) {
            return ds;
        }
    }
    return nullptr;
}

void ReleaseDomainState(DomainState *ds)
{
    ds->lslStringVTable = ds->sysStringVTable = ds->objectArrayVTable = nullptr;
    ds->boxPass = nullptr;
    ds->boxPassOwner = nullptr;
    ds->outOfMemory = nullptr;
    ds->emptyString = nullptr;
    ds->domain.store(nullptr, std::memory_order_release);
}

// A free slot, claimed for the caller to fill at once; NULL when every slot is taken.
DomainState *ClaimDomainState(MonoDomain *domain)
{
    const uint32_t home = (uint32_t)mono_domain_get_id(domain);
    for (int32_t probe = 0; probe < kDomainSlots; ++probe) {
        DomainState *ds = &domainStates[(home + (uint32_t)probe) % (uint32_t)kDomainSlots];
        MonoDomain *expected = nullptr;
        if (ds->domain.compare_exchange_strong(expected, ClaimingKey(domain), std::memory_order_acq_rel)) {
            return ds;
        }
    }
    return nullptr;
}

bool HasFreeDomainState()
{
    for (const DomainState &ds : domainStates) {
        if (ds.domain.load(std::memory_order_relaxed) == nullptr) {
            return true;
        }
    }
    return false;
}

// The runtime's domain-unloading event: raised by the thread that unloads `domain`, after
// every thread has left it and before its memory is freed.
void OnDomainUnloading(MonoProfiler * /*prof*/, MonoDomain *domain)
{
    for (DomainState &ds : domainStates) {
        MonoDomain *key = ds.domain.load(std::memory_order_acquire);
        if (key == domain || key == ClaimingKey(domain)) {
            ReleaseDomainState(&ds);
        }
    }
}

// The table is a root of the collector, scanned in full at every collection: the objects
// slots hold stay alive with no handle and need no write barrier. Once per process, before
// any slot is filled.
void RegisterDomainStates()
{
    const int registered = mono_gc_register_root((char *)domainStates, sizeof domainStates, nullptr,
                                                 MONO_ROOT_SOURCE_EXTERNAL, nullptr, "qvkhelpers per-domain state");
    QVK_ASSERT(registered != 0, "registered != 0");
}

void ClearDomainStates()
{
    for (DomainState &ds : domainStates) {
        ReleaseDomainState(&ds);
    }
}

// ---- The calling domain's state ----

// What a split in `domain` needs, looked up without the cache: the vtables (NULL when a
// type cannot be loaded there), no boxing pass, no spare exception.
void LookUpDomainState(MonoDomain *domain, DomainState *ds)
{
    ds->lslStringVTable = mono_class_vtable(domain, lslStringClass);
    ds->sysStringVTable = mono_class_vtable(domain, sysStringClass);
    ds->objectArrayVTable = mono_class_vtable(domain, objectArrayClass);
    ds->boxPass = nullptr;
    ds->boxPassOwner = nullptr;
    ds->outOfMemory = nullptr;
    ds->emptyString = mono_string_empty(domain);
}

bool HasVTables(const DomainState *ds)
{
    return ds->lslStringVTable != nullptr && ds->sysStringVTable != nullptr && ds->objectArrayVTable != nullptr;
}

// Makes the calling domain's state: the boxing pass and the spare exception are managed
// code and objects, made before any slot is touched. A managed call may be where the
// runtime raises a thread abort, and it can then unwind this frame (see InvokeManaged):
// nothing is claimed yet, so nothing is left half-done. The objects live in `made`, a
// local the collector scans, until a slot (a registered root) holds them.
MonoException *MakeDomainState(MonoDomain *domain, DomainState *made)
{
    LookUpDomainState(domain, made);
    if (!HasVTables(made)) {
        return nullptr;
    }
    MonoException *except = nullptr;
    if (lslStringIsValueType) {
        made->boxPass = EmitBoxPass(domain, &made->boxPassOwner, &except);
    }
    if (made->boxPass != nullptr) {
        except = TryBoxPass(&made->boxPass, made->boxPassOwner, made->objectArrayVTable);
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
bool PublishDomainState(MonoDomain *domain, const DomainState *made)
{
    DomainState *ds = ClaimDomainState(domain);
    if (ds == nullptr) {
        return false;
    }
    ds->lslStringVTable = made->lslStringVTable;
    ds->sysStringVTable = made->sysStringVTable;
    ds->objectArrayVTable = made->objectArrayVTable;
    ds->boxPass = made->boxPass;
    ds->boxPassOwner = made->boxPassOwner;
    ds->outOfMemory = made->outOfMemory;
    ds->emptyString = made->emptyString;
    ds->domain.store(domain, std::memory_order_release);
    return true;
}

// The state of the calling domain for one split: its slot, made and published at its
// first split, or a per-call lookup in `scratch` when every slot is taken. Threads of a
// new domain whose first splits race each make the state; the first to publish wins and
// the others' is garbage. An exception comes back
// from managed code run to make it, or refuses a domain that cannot have boxes of the type.
MonoException *DomainStateFor(MonoDomain *domain, DomainState *scratch, const DomainState **state)
{
    *state = FindDomainState(domain);
    if (*state != nullptr) {
        return nullptr;
    }
    MonoException *except = CheckTypeUsableHere();
    if (except != nullptr) {
        return except;
    }
    *state = scratch;
    if (!HasFreeDomainState()) {
        LookUpDomainState(domain, scratch);
        return nullptr;
    }
    except = MakeDomainState(domain, scratch);
    if (except != nullptr || !HasVTables(scratch) || scratch->outOfMemory == nullptr) {
        return except;
    }
    const DomainState *published = FindDomainState(domain);
    if (published == nullptr && PublishDomainState(domain, scratch)) {
        published = FindDomainState(domain);
    }
    if (published != nullptr) {
        *state = published;
    }
    return nullptr;
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_DOMAINS_H
