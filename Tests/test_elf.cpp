// The library's dynamic interface: exactly the entry points, and no runtime or GLib
// library named, so that every such symbol resolves from the host process.
#include <stdio.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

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

TEST(Elf, ExportsExactlyTheEntryPoints)
{
    const std::string out = CommandOutput(std::string("nm -D --defined-only --format=posix ") + QVK_LIBRARY_FILE);
    std::set<std::string> names;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        if (!line.empty()) {
            names.insert(line.substr(0, line.find(' ')));
        }
        start = end == std::string::npos ? out.size() : end + 1;
    }
    EXPECT_EQ(names, (std::set<std::string>{"GetAffinity", "GetTid", "ParseString2List", "QVKHelperInitialize",
                                            "SetAffinity"}));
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
    const std::string out = CommandOutput(std::string("readelf -d ") + QVK_LIBRARY_FILE);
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
