// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The library's dynamic interface: exactly the entry points, and no runtime or GLib
// library named, so that every such symbol resolves from the host process.
#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry_points.h"

namespace
{

std::string CommandOutput(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    if (p != nullptr) {
        pclose(p);
    }
    return out;
}

// The dynamic symbols nm lists with `which` (--defined-only, --undefined-only), without
// their version suffixes.
std::set<std::string> DynamicSymbols(const char *which)
{
    const std::string out = CommandOutput(std::string(QVK_NM) + " -D --format=posix " + which + " " + QVK_LIBRARY_FILE);
    std::set<std::string> names;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        if (!line.empty()) {
            const std::string name = line.substr(0, line.find(' '));
            names.insert(name.substr(0, name.find('@')));
        }
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return names;
}

TEST(Elf, ExportsExactlyTheEntryPoints)
{
    const std::vector<std::string> names = ListedEntryPoints();
    const std::set<std::string> listed(names.begin(), names.end());
    ASSERT_FALSE(listed.empty()) << "cannot read " << QVK_ENTRY_POINTS_FILE;
    EXPECT_EQ(DynamicSymbols("--defined-only"), listed);
}

// Every object the library makes belongs to the runtime's collector: it calls no
// allocator of the system library, of C++ or of GLib.
TEST(Elf, AllocatesNoHeapMemoryOfItsOwn)
{
    const std::set<std::string> imported = DynamicSymbols("--undefined-only");
    ASSERT_TRUE(imported.count("mono_string_new_utf16") == 1) << "nm output not understood";
    // operator new and new[] take an unsigned long (m) on 64-bit targets, an unsigned int (j) on 32-bit ones.
    for (const char *allocator :
         {"malloc", "calloc", "realloc", "free", "posix_memalign", "aligned_alloc", "memalign", "mmap", "_Znwm",
          "_Znam", "_Znwj", "_Znaj", "_ZdlPv", "_ZdaPv", "g_malloc", "g_malloc0", "g_free"}) {
        EXPECT_EQ(imported.count(allocator), 0u) << allocator;
    }
}

// A sanitizer build links its sanitizer's runtime into every target, the library
// included (QVK_SANITIZER names it); that one entry is expected there and nowhere else.
bool IsSanitizerRuntime(const std::string &name)
{
#ifdef QVK_SANITIZER
    const std::string wanted = std::string(QVK_SANITIZER) == "address" ? "libasan.so." : "libubsan.so.";
    return name.rfind(wanted, 0) == 0;
#else
    (void)name;
    return false;
#endif
}

TEST(Elf, NeedsNothingButTheSystemLibrary)
{
    const std::string out = CommandOutput(std::string(QVK_READELF) + " -d " + QVK_LIBRARY_FILE);
    ASSERT_NE(out.find("(SONAME)"), std::string::npos) << out;
    EXPECT_NE(out.find("Library soname: [libqvkhelpers.so.1]"), std::string::npos) << out;
    std::set<std::string> needed;
    size_t pos = 0;
    while ((pos = out.find("(NEEDED)", pos)) != std::string::npos) {
        const std::string line = out.substr(pos, out.find('\n', pos) - pos);
        const size_t open = line.find('['), close = line.find(']');
        ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << line;
        const std::string name = line.substr(open + 1, close - open - 1);
        if (!IsSanitizerRuntime(name)) {
            needed.insert(name);
        }
        ++pos;
    }
    // No runtime, no GLib, not even the C++ library: the host process provides the rest.
    EXPECT_EQ(needed, std::set<std::string>{"libc.so.6"}) << out;
}

}  // namespace
