// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Per-domain state: the slot table, the runtime's domain-unloading event, and the state of
// the calling domain for one split.
//
// Owns: one slot per domain id the runtime can hand out, filled at the domain's first
// split (its LSL string type, vtables, boxing pass, a spare exception and its empty string).
// Uses: reliances.h (the collector's roots, the runtime's domain ids), runtime.h, copies.h
// (the domain's own LSL string type), boxpass.h (to make a domain's pass).
// Must not be touched by: a slot is written only by PublishDomainState, the unloading
// event and ClearDomainStates; everything else reads it through DomainStateFor, or
// FindDomainState for a state published already.
#ifndef QVK_INTERNAL_DOMAINS_H
#define QVK_INTERNAL_DOMAINS_H

#ifndef QVK_INTERNAL_COPIES_H
#error "Engine/internal/domains.h needs Engine/internal/copies.h included before it"
#endif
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
// A domain has its own LSL string type (copies.h), its own vtables, its own compiled
// code, statics and exception objects, and domains come and go (engines unload a script's
// domain when the script is removed). So each domain that splits gets a slot, found by its
// id at every split: the runtime keeps ids below kDomainIdLimit (reliances.h). One slot
// per id the runtime can hand out means no domain is ever without one, and the cost of
// finding it is the same for the first domain as for the thousandth.
//
// Domain ids and MonoDomain addresses are reused within a few create/unload cycles, so a
// slot is never trusted past its domain: the runtime raises the domain-unloading event
// before it frees anything of the domain and after the last of its threads has left, and
// the handler releases the domain's slot then. The first split in a domain makes the
// domain's state and publishes it in the domain's slot, which later splits read;
// QVKHelperInitialize clears every slot when it binds another type.

// The ids that have a slot. QVK_DOMAIN_SLOTS exists for the tests' build, whose domains
// past the first few take the path of a domain beyond the table: a per-call lookup of what
// the split needs, and each piece made through the constructor directly, with the same
// results, several times more slowly.
#ifdef QVK_DOMAIN_SLOTS
constexpr uint32_t kDomainSlots = QVK_DOMAIN_SLOTS;
#else
constexpr uint32_t kDomainSlots = kDomainIdLimit;
#endif

// What a split in one domain needs, made at the domain's first split.
struct DomainState {
    LSLStringType lsl;              // the domain's own LSL string type
    MonoVTable *lslStringVTable;    // boxed LSL string in the domain
    MonoVTable *sysStringVTable;    // runtime string in the domain
    MonoVTable *objectArrayVTable;  // object[] in the domain
    MonoMethod *boxPass;            // the boxing pass compiled for the domain; NULL: none
    // Objects of the domain, kept alive by the collector's scan of the slot's block (a root;
    // no write barrier needed: the collector scans a root in full at every collection).
    MonoObject *boxPassOwner;  // the DynamicMethod behind boxPass: its code lives while it does
    MonoObject *outOfMemory;   // made up front: once the heap is full, making one fails too
    MonoString *emptyString;   // the domain's shared empty string
};

struct DomainSlot {
    std::atomic<MonoDomain *> domain;  // the key; NULL: free; ClaimingKey(d): being filled for d
    DomainState state;
};

// 32,768 slots of 96 bytes on x86-64: 3 MB of zero pages, of which only the blocks that
// domains have used are ever touched. A block becomes a root of the collector when a slot
// in it is first filled, and stays one: the runtime exports no way to withdraw a root.
// Scanning a block costs the collector ~3,000 words per collection, so the blocks no
// domain has used are left out.
DomainSlot domainSlots[kDomainSlots];
constexpr uint32_t kSlotsPerBlock = kDomainSlots < 256 ? kDomainSlots : 256;
constexpr uint32_t kSlotBlocks = (kDomainSlots + kSlotsPerBlock - 1) / kSlotsPerBlock;
std::atomic<bool> slotBlockIsRoot[kSlotBlocks];

// Marks a slot that a split in `domain` is filling; never a domain's address, as domains
// are aligned.
MonoDomain *ClaimingKey(MonoDomain *domain)
{
    // A key, never followed.
    return (MonoDomain *)((uintptr_t)domain | 1);  // NOLINT(performance-no-int-to-ptr)
}

// The ids that get a slot: all of the table's, once the initialiser has found that the
// runtime can take its blocks as roots (RootsCanBeRegistered); none before, nor without
// that, and every domain then takes the uncached path. A variable where a constant would
// be an immediate: the same instruction count (x86-64).
uint32_t slottedIds;

void SizeSlotTable()
{
    slottedIds = RootsCanBeRegistered() ? kDomainSlots : 0;
}

// The slot of `domain`'s id; NULL for an id beyond the table (a negative one included).
DomainSlot *SlotOf(MonoDomain *domain)
{
    const uint32_t id = (uint32_t)mono_domain_get_id(domain);
    return id < slottedIds ? &domainSlots[id] : nullptr;
}

const DomainState *FindDomainState(MonoDomain *domain)
{
    DomainSlot *slot = SlotOf(domain);
    return slot != nullptr && slot->domain.load(std::memory_order_acquire) == domain ? &slot->state : nullptr;
}

void ReleaseDomainSlot(DomainSlot *slot)
{
    slot->state = DomainState{};
    slot->domain.store(nullptr, std::memory_order_release);
}

// Makes the block of `slot` a root before its first references are stored. Two threads
// may both register it: the runtime takes a second registration of the same memory as an
// update of the first. Only a slot of SlotOf's gets here, so roots can be registered.
void WatchSlotBlock(const DomainSlot *slot)
{
    const uint32_t block = (uint32_t)(slot - domainSlots) / kSlotsPerBlock;
    if (slotBlockIsRoot[block].load(std::memory_order_acquire)) {
        return;
    }
    const uint32_t first = block * kSlotsPerBlock;
    const uint32_t count = kDomainSlots - first < kSlotsPerBlock ? kDomainSlots - first : kSlotsPerBlock;
    const int registered = RegisterRoot(&domainSlots[first], count * sizeof(DomainSlot), "qvkhelpers per-domain state");
    QVK_ASSERT(registered != 0, "registered != 0");
    slotBlockIsRoot[block].store(true, std::memory_order_release);
}

// The runtime's domain-unloading event: raised by the thread that unloads `domain`, after
// every thread has left it and before its memory is freed.
void OnDomainUnloading(MonoProfiler * /*prof*/, MonoDomain *domain)
{
    DomainSlot *slot = SlotOf(domain);
    MonoDomain *key = slot == nullptr ? nullptr : slot->domain.load(std::memory_order_acquire);
    if (key != nullptr && (key == domain || key == ClaimingKey(domain))) {
        ReleaseDomainSlot(slot);
    }
}

// Only blocks that are roots have ever held a state.
void ClearDomainStates()
{
    for (uint32_t block = 0; block < kSlotBlocks; ++block) {
        if (!slotBlockIsRoot[block].load(std::memory_order_acquire)) {
            continue;
        }
        const uint32_t end = (block + 1) * kSlotsPerBlock < kDomainSlots ? (block + 1) * kSlotsPerBlock : kDomainSlots;
        for (uint32_t i = block * kSlotsPerBlock; i < end; ++i) {
            ReleaseDomainSlot(&domainSlots[i]);
        }
    }
}

// ---- The calling domain's state ----

// The vtables (NULL when a type cannot be loaded there) and the empty string of `domain`;
// no boxing pass, no spare exception. `ds->lsl` is the domain's type, found already.
void LookUpVTables(MonoDomain *domain, DomainState *ds)
{
    ds->lslStringVTable = mono_class_vtable(domain, ds->lsl.klass);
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
    LookUpVTables(domain, made);
    if (!HasVTables(made)) {
        return nullptr;
    }
    MonoException *except = nullptr;
    if (made->lsl.isValueType) {
        made->boxPass = EmitBoxPass(domain, &made->lsl, &made->boxPassOwner, &except);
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

// Copies `made` into the domain's slot and publishes it, with no call into the runtime
// between the claim and the publication; false when another thread holds the slot.
bool PublishDomainState(MonoDomain *domain, DomainSlot *slot, const DomainState *made)
{
    WatchSlotBlock(slot);
    MonoDomain *expected = nullptr;
    if (!slot->domain.compare_exchange_strong(expected, ClaimingKey(domain), std::memory_order_acq_rel)) {
        return false;
    }
    slot->state = *made;
    slot->domain.store(domain, std::memory_order_release);
    return true;
}

// The state of the calling domain for one split: its slot, made and published at its
// first split, or a per-call lookup in `scratch` for a domain beyond the table. Threads of
// a new domain whose first splits race each make the state; the first to publish wins and
// the others' is garbage. An exception comes back from managed code run to make it, or
// refuses a domain that has no LSL string type of its own that will do.
MonoException *DomainStateFor(MonoDomain *domain, DomainState *scratch, const DomainState **state)
{
    *state = FindDomainState(domain);
    if (*state != nullptr) {
        return nullptr;
    }
    *scratch = DomainState{};
    MonoException *except = FindLSLStringTypeHere(&scratch->lsl);
    if (except != nullptr) {
        return except;
    }
    *state = scratch;
    DomainSlot *slot = SlotOf(domain);
    if (slot == nullptr) {
        LookUpVTables(domain, scratch);
        return nullptr;
    }
    except = MakeDomainState(domain, scratch);
    if (except != nullptr || !HasVTables(scratch) || scratch->outOfMemory == nullptr) {
        return except;
    }
    const DomainState *published = FindDomainState(domain);
    if (published == nullptr && PublishDomainState(domain, slot, scratch)) {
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
