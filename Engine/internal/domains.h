// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Per-domain state: the slot table, the runtime's domain-unloading event, and the state of
// the calling domain for one split.
//
// Owns: one slot per domain id the runtime can hand out, filled at the domain's first
// split (its LSL string type, vtables, boxing pass, a spare exception and its empty string).
// Uses: reliances.h (the collector's roots, the runtime's domain ids), runtime.h,
// binding.h (the binding, and how records are read while they may be rewritten), copies.h
// (the domain's own LSL string type), boxpass.h (to make a domain's pass).
// Must not be touched by: a slot is written only by PublishDomainState, the unloading
// event and ClearDomainStates, each holding its sequence; everything else copies it out
// with ReadDomainState (DomainStateFor) or ReadEmptyResultState.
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
// domain's state and publishes it in the domain's slot, which later splits copy;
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

// A slot holds its state as words that a split copies to its stack (binding.h): the
// initialiser may clear the slot while splits of its domain run, and each split goes on
// with the state it copied, whole. The copy keeps the state's objects alive too: the
// collector scans the stack, where the slot, once cleared, no longer holds them. The
// domain itself keeps what the rest is of (its vtables, and its types' assemblies).
struct DomainSlot {
    std::atomic<uint32_t> seq;         // odd while a writer writes the slot
    std::atomic<MonoDomain *> domain;  // the key; NULL: free
    std::atomic<uintptr_t> state[WordsOf(sizeof(DomainState))];
};

// 32,768 slots of 104 bytes on x86-64: 3.4 MB of zero pages, of which only the blocks
// that domains have used are ever touched. A block becomes a root of the collector when a
// slot in it is first filled, and stays one: the runtime exports no way to withdraw a
// root. Scanning a block costs the collector ~3,300 words per collection, so the blocks no
// domain has used are left out.
static_assert(sizeof(void *) != 8 || sizeof(DomainSlot) == 104, "the size the docs give for x86-64");
DomainSlot domainSlots[kDomainSlots];
constexpr uint32_t kSlotsPerBlock = kDomainSlots < 256 ? kDomainSlots : 256;
constexpr uint32_t kSlotBlocks = (kDomainSlots + kSlotsPerBlock - 1) / kSlotsPerBlock;
std::atomic<bool> slotBlockIsRoot[kSlotBlocks];

// The ids that get a slot: all of the table's, once the initialiser has found that the
// runtime can take its blocks as roots (RootsCanBeRegistered); none before, nor without
// that, and every domain then takes the uncached path. A variable where a constant would
// be an immediate: the same instruction count (x86-64).
uint32_t slottedIds;

void SizeSlotTable()
{
    slottedIds = RootsCanBeRegistered() ? kDomainSlots : 0;
}

// The slot of `domain`'s id; NULL for an id beyond the table (a negative one included),
// which every id is without roots (reliances.h, 9 and 3).
DomainSlot *SlotOf(MonoDomain *domain)
{
    const uint32_t id = (uint32_t)mono_domain_get_id(domain);
    if (id >= slottedIds) {
        QVK_COUNT_FALLBACK(9);
        if (!RootsCanBeRegistered()) {
            QVK_COUNT_FALLBACK(3);
        }
    }
    return id < slottedIds ? &domainSlots[id] : nullptr;
}

// Copies, with `read(words)`, what the caller needs of the state `domain` has published;
// false when it has none, or a writer changed it meanwhile.
template <typename Read>
inline bool ReadDomainSlot(MonoDomain *domain, Read &&read)
{
    DomainSlot *slot = SlotOf(domain);
    return slot != nullptr && ReadWhole(&slot->seq, [&] {
               // The key is read inside: a slot cleared and filled for this domain again
               // in between shows as a moved sequence.
               return slot->domain.load(std::memory_order_relaxed) == domain && read(slot->state);
           });
}

// The whole of `domain`'s published state, into *state.
inline bool ReadDomainState(MonoDomain *domain, DomainState *state)
{
    return ReadDomainSlot(domain, [state](const std::atomic<uintptr_t> *words) {
        LoadShared(words, state);
        return true;
    });
}

// What the empty subject's result needs of a published state, and nothing more: its call
// is the cheapest a split can be.
struct EmptyResultState {
    MonoVTable *objectArrayVTable;
    MonoObject *outOfMemory;
};

inline bool ReadEmptyResultState(MonoDomain *domain, EmptyResultState *state)
{
    constexpr size_t kVTableWord = offsetof(DomainState, objectArrayVTable) / sizeof(uintptr_t);
    constexpr size_t kOutOfMemoryWord = offsetof(DomainState, outOfMemory) / sizeof(uintptr_t);
    static_assert(offsetof(DomainState, objectArrayVTable) % sizeof(uintptr_t) == 0 &&
                      offsetof(DomainState, outOfMemory) % sizeof(uintptr_t) == 0,
                  "the two are words of the state");
    return ReadDomainSlot(domain, [state](const std::atomic<uintptr_t> *words) {
        // Each word as it was stored: a pointer's bytes (StoreShared).
        const uintptr_t vtable = words[kVTableWord].load(std::memory_order_relaxed);
        const uintptr_t spare = words[kOutOfMemoryWord].load(std::memory_order_relaxed);
        memcpy((void *)&state->objectArrayVTable, &vtable, sizeof vtable);
        memcpy((void *)&state->outOfMemory, &spare, sizeof spare);
        return true;
    });
}

// Empties `slot`, holding its sequence, when it holds the state of `domain`, or of any
// domain for NULL; otherwise leaves it as it was, and its readers keep their copies.
void EmptySlot(DomainSlot *slot, MonoDomain *domain)
{
    const uint32_t before = LockSequence(&slot->seq);
    MonoDomain *holder = slot->domain.load(std::memory_order_relaxed);
    const bool held = holder != nullptr && (domain == nullptr || holder == domain);
    if (held) {
        const DomainState none{};
        StoreShared(slot->state, &none);
        slot->domain.store(nullptr, std::memory_order_relaxed);
    }
    UnlockSequence(&slot->seq, before, held);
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
    if (slot != nullptr) {
        EmptySlot(slot, domain);
    }
}

// Only blocks that are roots have ever held a state. Splits in flight keep the states they
// copied; their domains' next splits make new ones, of the binding published before this.
void ClearDomainStates()
{
    for (uint32_t block = 0; block < kSlotBlocks; ++block) {
        if (!slotBlockIsRoot[block].load(std::memory_order_acquire)) {
            continue;
        }
        const uint32_t end = (block + 1) * kSlotsPerBlock < kDomainSlots ? (block + 1) * kSlotsPerBlock : kDomainSlots;
        for (uint32_t i = block * kSlotsPerBlock; i < end; ++i) {
            EmptySlot(&domainSlots[i], nullptr);
        }
    }
}

// ---- The calling domain's state ----

// The state of `domain` that is looked up, with nothing made: its vtables (NULL when a type
// cannot be loaded there) and its empty string, no boxing pass and no spare exception. All
// a domain without a slot splits with; the start of a slot's state. `ds->lsl` is the
// domain's type, found already.
void LookUpBareState(MonoDomain *domain, DomainState *ds)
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
    LookUpBareState(domain, made);
    if (!HasVTables(made)) {
        return nullptr;
    }
    MonoException *except = nullptr;
    made->boxPass = EmitBoxPass(domain, &made->lsl, &made->boxPassOwner, &except);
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

// Publishes `made`, made of the binding of `generation`, in the domain's free slot, with
// no call into the runtime while it holds the slot. Nothing is published when another
// thread holds the slot or has filled it, nor when another full name was bound since
// (the initialiser clears every slot after it publishes the binding, so a state of the
// old name stored after that would outlive it).
void PublishDomainState(MonoDomain *domain, DomainSlot *slot, const DomainState *made, uint32_t generation)
{
    WatchSlotBlock(slot);
    uint32_t before;
    if (!TryLockSequence(&slot->seq, &before)) {
        return;
    }
    const bool free = slot->domain.load(std::memory_order_relaxed) == nullptr &&
                      bindingGeneration.load(std::memory_order_acquire) == generation;
    if (free) {
        StoreShared(slot->state, made);
        slot->domain.store(domain, std::memory_order_relaxed);
    }
    UnlockSequence(&slot->seq, before, free);
}

// The state of the calling domain for one split, into *state: its slot's, copied, or made
// at its first split (and published there), or looked up for this call alone in a domain
// beyond the table. Threads of a new domain whose first splits race each make the state;
// the first to publish wins and each splits with its own. An exception comes back from
// managed code run to make it, or refuses a domain that has no LSL string type of its own
// that will do. Out of line: only a domain's first split gets past the copy, and the
// binding it reads is 1 KB of stack.
__attribute__((noinline)) MonoException *MakeDomainStateFor(MonoDomain *domain, DomainState *state)
{
    LSLStringBinding binding;
    ReadBinding(&binding);
    *state = DomainState{};
    MonoException *except = FindLSLStringTypeHere(&binding, &state->lsl);
    if (except != nullptr) {
        return except;
    }
    DomainSlot *slot = SlotOf(domain);
    if (slot == nullptr) {
        LookUpBareState(domain, state);
    } else {
        except = MakeDomainState(domain, state);
    }
    if (except != nullptr) {
        return except;
    }
    if (!HasVTables(state)) {
        return UnusableTypeRefusal(&binding);
    }
    if (slot != nullptr && state->outOfMemory != nullptr) {
        PublishDomainState(domain, slot, state, binding.generation);
    }
    return nullptr;
}

inline MonoException *DomainStateFor(MonoDomain *domain, DomainState *state)
{
    return ReadDomainState(domain, state) ? nullptr : MakeDomainStateFor(domain, state);
}

// Called where a split is done with the `state` DomainStateFor copied: the copy holds the
// state's objects up to here, whatever happens to the slot meanwhile (the initialiser may
// clear it), and the boxing pass's code lives as long as its owner does.
inline void KeepStateAlive(const DomainState *state)
{
    KeepAlive(state->boxPassOwner);
    KeepAlive(state->outOfMemory);
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_DOMAINS_H
