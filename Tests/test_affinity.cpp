// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Thread placement: kernel thread ids and CPU masks, checked against the kernel's own
// view (gettid, sched_getaffinity, /proc). Every thread that is re-placed is a helper
// made for the purpose and ended by the test, so the test process's own threads keep
// where they may run.
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/threads.h>

#include "harness.h"
#include "qvkhelpers.h"

namespace
{

constexpr int32_t kMaskBytes = 128;
constexpr int32_t kEsrch = -3;
constexpr int32_t kEinval = -22;

using Bytes = std::vector<uint8_t>;

// The exported functions themselves, called directly with arrays made here.
struct Library {
    decltype(&GetTid) getTid;
    decltype(&GetAffinity) getAffinity;
    decltype(&SetAffinity) setAffinity;
};

Library Load()
{
    void *library = dlopen(QVK_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return {nullptr, nullptr, nullptr};
    }
    return {(decltype(&GetTid))dlsym(library, "GetTid"), (decltype(&GetAffinity))dlsym(library, "GetAffinity"),
            (decltype(&SetAffinity))dlsym(library, "SetAffinity")};
}

// A thread's CPUs as the kernel sees them.
std::set<int> KernelCpus(pid_t tid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::set<int> cpus;
    if (sched_getaffinity(tid, sizeof set, &set) != 0) {
        ADD_FAILURE() << "sched_getaffinity(" << tid << ") failed";
        return cpus;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.insert(cpu);
        }
    }
    return cpus;
}

Bytes KernelMaskBytes(pid_t tid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(tid, sizeof set, &set), 0);
    const auto *p = (const uint8_t *)&set;
    return Bytes(p, p + sizeof set);
}

void RestoreKernelCpus(const std::set<int> &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

// `n` mask bytes allowing exactly `cpus`; all must fit.
Bytes MaskOf(const std::set<int> &cpus, size_t n)
{
    Bytes mask(n, 0);
    for (int cpu : cpus) {
        mask.at((size_t)cpu / 8) |= (uint8_t)(1u << (cpu % 8));
    }
    return mask;
}

std::string Show(const std::set<int> &cpus)
{
    std::string out = "{";
    for (int cpu : cpus) {
        if (out.size() > 1) {
            out += ',';
        }
        out += std::to_string(cpu);
    }
    return out + "}";
}

// Mask bytes in hex with runs folded, "ff 7f 00*126 a5*72", so that a failure reads well.
std::string Hex(const Bytes &bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        size_t run = 1;
        while (i + run < bytes.size() && bytes[i + run] == bytes[i]) {
            ++run;
        }
        char buf[8];
        snprintf(buf, sizeof buf, "%02x", bytes[i]);
        if (!out.empty()) {
            out += ' ';
        }
        out += buf;
        if (run > 2) {
            out += '*';
            out += std::to_string(run);
        }
        i += run > 2 ? run : 1;
    }
    return "[" + out + "]";
}

// A thread id that no thread can have: ids stay below pid_max.
int32_t MissingTid()
{
    std::ifstream in("/proc/sys/kernel/pid_max");
    int32_t pidMax = 0;
    in >> pidMax;
    return pidMax > 0 ? pidMax : INT32_MAX;
}

// Byte arrays of the runtime; callers hold them only inside a GcUnsafe scope.
MonoArray *NewBytes(const Bytes &bytes)
{
    MonoArray *array = mono_array_new(harness::Domain(), mono_get_byte_class(), bytes.size());
    if (!bytes.empty()) {
        memcpy(mono_array_addr_with_size(array, 1, 0), bytes.data(), bytes.size());
    }
    return array;
}

Bytes Read(MonoArray *array)
{
    const auto *p = (const uint8_t *)mono_array_addr_with_size(array, 1, 0);
    return Bytes(p, p + mono_array_length(array));
}

// Runs `body` on a new thread attached to the runtime, and waits for it to end. The
// caller is the main test thread, which is GC-safe, so its join holds no collection up.
void OnHelperThread(const std::function<void()> &body)
{
    std::thread helper([&body] {
        MonoThread *self = mono_thread_attach(mono_get_root_domain());
        body();
        mono_thread_detach(self);
    });
    helper.join();
}

class Placement : public testing::Test
{
  protected:
    void SetUp() override
    {
        lib = Load();
        ASSERT_NE(lib.getTid, nullptr);
        ASSERT_NE(lib.getAffinity, nullptr);
        ASSERT_NE(lib.setAffinity, nullptr);
        mainCpus = KernelCpus(0);
        ASSERT_FALSE(mainCpus.empty());
    }
    void TearDown() override { EXPECT_EQ(KernelCpus(0), mainCpus) << "the test thread was re-placed"; }

    Library lib{};
    std::set<int> mainCpus;
};

int BindingTid(harness::Mode mode)
{
    int m = mode;
    void *args[] = {&m};
    harness::GcUnsafe unsafe;  // the boxed result must stay where it is until unboxed
    MonoObject *r = harness::Invoke("QVKTest.Calls:GetTid(int)", args);
    return r == nullptr ? -1 : *(int *)mono_object_unbox(r);
}

TEST_F(Placement, TidIsTheKernelsOnEveryThreadAndThePidOnTheFirst)
{
    ASSERT_EQ(gettid(), getpid()) << "tests are expected to run on the process's first thread";
    EXPECT_EQ(lib.getTid(nullptr), getpid());
    EXPECT_EQ(BindingTid(harness::kPublic), getpid());
    EXPECT_EQ(BindingTid(harness::kRaw), getpid());

    constexpr int kThreads = 4;
    pid_t kernel[kThreads] = {};
    int32_t direct[kThreads] = {}, publicTid[kThreads] = {}, rawTid[kThreads] = {};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            MonoThread *self = mono_thread_attach(mono_get_root_domain());
            kernel[i] = gettid();
            direct[i] = lib.getTid(nullptr);
            publicTid[i] = BindingTid(harness::kPublic);
            rawTid[i] = BindingTid(harness::kRaw);
            mono_thread_detach(self);
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    std::set<pid_t> distinct;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(kernel[i], getpid());
        EXPECT_EQ(direct[i], kernel[i]) << "thread " << i;
        EXPECT_EQ(publicTid[i], kernel[i]) << "thread " << i;
        EXPECT_EQ(rawTid[i], kernel[i]) << "thread " << i;
        distinct.insert(kernel[i]);
    }
    EXPECT_EQ(distinct.size(), (size_t)kThreads);
}

// A null array only asks for the size. With a thread id that does not exist a system
// call would fail, so 128 there shows none was made.
TEST_F(Placement, NullArrayReturnsTheSizeAndMakesNoSystemCall)
{
    OnHelperThread([&] {
        const std::set<int> before = KernelCpus(0);
        for (int32_t tid : {0, (int32_t)gettid(), MissingTid(), -1}) {
            EXPECT_EQ(lib.getAffinity(nullptr, tid, nullptr), kMaskBytes) << "tid " << tid;
            EXPECT_EQ(lib.setAffinity(nullptr, tid, nullptr), kMaskBytes) << "tid " << tid;
        }
        EXPECT_EQ(KernelCpus(0), before);
    });
}

// The array gets min(length, 128) bytes of the mask; elements past the 128th keep what
// they held. Two sentinels, so that no mask byte can pass for "untouched" under both.
TEST_F(Placement, GetAffinityFillsTheFirstMinOfLengthAnd128Bytes)
{
    OnHelperThread([&] {
        const Bytes kernel = KernelMaskBytes(0);
        ASSERT_EQ(kernel.size(), (size_t)kMaskBytes);
        const struct {
            size_t length;
            int32_t tid;
        } cases[] = {{0, 0}, {1, 0}, {4, 0}, {127, 0}, {128, 0}, {129, 0}, {200, 0}, {200, (int32_t)gettid()}};
        for (const auto &c : cases) {
            for (uint8_t sentinel : {0xA5, 0x5A}) {
                harness::GcUnsafe unsafe;
                Bytes expected(c.length, sentinel);
                const size_t filled = std::min(c.length, (size_t)kMaskBytes);
                std::copy(kernel.begin(), kernel.begin() + (ptrdiff_t)filled, expected.begin());
                MonoArray *mask = NewBytes(Bytes(c.length, sentinel));
                EXPECT_EQ(lib.getAffinity(nullptr, c.tid, mask), kMaskBytes) << "length " << c.length;
                EXPECT_EQ(Hex(Read(mask)), Hex(expected)) << "length " << c.length << ", tid " << c.tid;
            }
        }
    });
}

// A short array must not be written past its end: the array allocated right after it
// (the allocator hands out adjacent blocks) keeps its length and contents.
TEST_F(Placement, GetAffinityIntoAShortArrayStaysInsideIt)
{
    OnHelperThread([&] {
        harness::GcUnsafe unsafe;
        for (size_t length : {1, 4}) {
            MonoArray *mask = nullptr, *guard = nullptr;
            const Bytes guardBytes(256, 0xA5);
            bool adjacent = false;
            for (int attempt = 0; attempt < 8 && !adjacent; ++attempt) {
                mask = NewBytes(Bytes(length, 0xA5));
                guard = NewBytes(guardBytes);
                const auto end = (uintptr_t)mono_array_addr_with_size(mask, 1, length);
                adjacent = (uintptr_t)guard >= end && (uintptr_t)guard - end < 16;
            }
            ASSERT_TRUE(adjacent) << "no two byte arrays were allocated side by side";
            EXPECT_EQ(lib.getAffinity(nullptr, 0, mask), kMaskBytes);
            const Bytes kernel = KernelMaskBytes(0);
            EXPECT_EQ(Hex(Read(mask)), Hex(Bytes(kernel.begin(), kernel.begin() + (ptrdiff_t)length)));
            EXPECT_EQ(mono_array_length(guard), guardBytes.size()) << "length " << length;
            EXPECT_EQ(Hex(Read(guard)), Hex(guardBytes)) << "length " << length;
        }
    });
}

// The thread may run exactly on the CPUs the array's bytes name: bytes it lacks count as
// zero, whatever the thread's mask was, and bytes past the 128th are not used.
TEST_F(Placement, SetAffinityAllowsExactlyTheCpusOfTheFirstMinOfLengthAnd128Bytes)
{
    OnHelperThread([&] {
        const std::set<int> allowed = KernelCpus(0);
        ASSERT_FALSE(allowed.empty());
        const int lowest = *allowed.begin(), highest = *allowed.rbegin();
        // The highest CPU that four bytes can name (the lowest one where none can).
        int highIn4 = lowest;
        for (int cpu : allowed) {
            highIn4 = cpu < 32 ? cpu : highIn4;
        }

        // One byte {0x05} for CPUs 0 and 2. Where this process may not use both, the first
        // two CPUs it may use stand in, in as many bytes as they need.
        std::set<int> pair = {0, 2};
        if (allowed.count(0) == 0 || allowed.count(2) == 0) {
            pair = {lowest};
            if (allowed.size() > 1) {
                pair.insert(*std::next(allowed.begin()));
            }
            printf("note: CPUs 0 and 2 are not both allowed here; the one-byte case uses %s\n", Show(pair).c_str());
        }
        const size_t pairBytes = (size_t)*pair.rbegin() / 8 + 1;

        const struct {
            const char *name;
            Bytes mask;
            std::set<int> expected;
        } cases[] = {
            {"one byte", MaskOf(pair, pairBytes), pair},
            {"4 bytes", MaskOf({lowest, highIn4}, std::max<size_t>(4, (size_t)highIn4 / 8 + 1)), {lowest, highIn4}},
            {"128 bytes", MaskOf({highest}, 128), {highest}},
        };
        for (const auto &c : cases) {
            RestoreKernelCpus(allowed);
            harness::GcUnsafe unsafe;
            MonoArray *mask = NewBytes(c.mask);
            EXPECT_EQ(lib.setAffinity(nullptr, 0, mask), kMaskBytes) << c.name;
            EXPECT_EQ(Show(KernelCpus(0)), Show(c.expected)) << c.name;
            EXPECT_EQ(Hex(Read(mask)), Hex(c.mask)) << c.name << ": the array was written";
        }

        // 200 elements: the first 128 bytes name the highest CPU, the 72 after them all
        // ones. A call that used them would name CPUs 1024 and up, which do not exist.
        RestoreKernelCpus(allowed);
        Bytes wide = MaskOf({highest}, 200);
        std::fill(wide.begin() + kMaskBytes, wide.end(), 0xFF);
        harness::GcUnsafe unsafe;
        MonoArray *mask = NewBytes(wide);
        EXPECT_EQ(lib.setAffinity(nullptr, (int32_t)gettid(), mask), kMaskBytes);
        EXPECT_EQ(KernelCpus(0), std::set<int>{highest});
        EXPECT_EQ(Hex(Read(mask)), Hex(wide));
    });
}

// Failures come back as -errno; nothing changes, neither the array nor the thread's mask.
TEST_F(Placement, FailuresReturnMinusErrnoAndChangeNothing)
{
    OnHelperThread([&] {
        const std::set<int> allowed = KernelCpus(0);
        Bytes lastCpuOnly(128, 0);
        lastCpuOnly[127] = 0x80;  // CPU 1023: no machine this runs on has it
        Bytes zeroThenOnes(200, 0);
        std::fill(zeroThenOnes.begin() + kMaskBytes, zeroThenOnes.end(), 0xFF);
        const struct {
            const char *name;
            bool set;
            int32_t tid;
            Bytes mask;
            int32_t expected;
        } cases[] = {
            {"read, no such thread", false, MissingTid(), Bytes(128, 0xA5), kEsrch},
            {"read, no such thread, 200 bytes", false, MissingTid(), Bytes(200, 0xA5), kEsrch},
            {"read, negative id", false, -1, Bytes(4, 0xA5), kEsrch},
            {"set, no such thread", true, MissingTid(), MaskOf(allowed, 128), kEsrch},
            {"set, all zero", true, 0, Bytes(128, 0), kEinval},
            {"set, one zero byte", true, 0, Bytes(1, 0), kEinval},
            {"set, empty array", true, 0, Bytes(), kEinval},
            {"set, only a CPU that does not exist", true, 0, lastCpuOnly, kEinval},
            {"set, zero then ones past the 128th byte", true, 0, zeroThenOnes, kEinval},
        };
        for (const auto &c : cases) {
            harness::GcUnsafe unsafe;
            MonoArray *mask = NewBytes(c.mask);
            const int32_t r = c.set ? lib.setAffinity(nullptr, c.tid, mask) : lib.getAffinity(nullptr, c.tid, mask);
            EXPECT_EQ(r, c.expected) << c.name;
            EXPECT_EQ(Hex(Read(mask)), Hex(c.mask)) << c.name << ": the array was written";
            EXPECT_EQ(KernelCpus(0), allowed) << c.name << ": the thread was re-placed";
        }
    });
}

// From managed code through each binding: a managed thread learns its tid, pins itself to
// one CPU it may use, and the kernel agrees, seen both from that thread and from here.
class ManagedPlacement : public testing::TestWithParam<harness::Mode>
{
};

int StaticInt(const char *method)
{
    harness::GcUnsafe unsafe;
    MonoObject *r = harness::Invoke(method, nullptr);
    return r == nullptr ? -1 : *(int *)mono_object_unbox(r);
}

TEST_P(ManagedPlacement, ThreadPinsItselfAndTheKernelAgrees)
{
    const std::set<int> mainCpus = KernelCpus(0);
    int mode = GetParam();
    void *args[] = {&mode};
    harness::Invoke("QVKTest.PinnedThread:Start(int)", args);
    const int tid = StaticInt("QVKTest.PinnedThread:Tid()");
    const int cpu = StaticInt("QVKTest.PinnedThread:Cpu()");
    if (tid > 0 && cpu >= 0) {
        EXPECT_NE(tid, getpid());
        EXPECT_EQ(access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK), 0)
            << "tid " << tid << " is not a thread of this process";
        EXPECT_EQ(KernelCpus(tid), std::set<int>{cpu});
        EXPECT_TRUE(mainCpus.count(cpu) == 1) << "pinned to CPU " << cpu << ", not one it could use";
    } else {
        ADD_FAILURE() << "the managed thread did not pin itself: tid " << tid << ", cpu " << cpu;
    }
    {
        harness::GcUnsafe unsafe;
        MonoObject *problems = harness::Invoke("QVKTest.PinnedThread:Finish()", nullptr);
        ASSERT_NE(problems, nullptr);
        EXPECT_EQ(harness::Utf8(harness::Text((MonoString *)problems)), "");
    }
    EXPECT_EQ(KernelCpus(0), mainCpus) << "the test thread was re-placed";
}

INSTANTIATE_TEST_SUITE_P(Bindings, ManagedPlacement, testing::Values(harness::kPublic, harness::kRaw),
                         harness::BindingName);

}  // namespace
