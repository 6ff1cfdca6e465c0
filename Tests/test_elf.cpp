// The library's dynamic interface: exactly the entry points, and no runtime or GLib
// library named, so that every such symbol resolves from the host process.
#include <stdio.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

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

TEST(Elf, NeedsNoRuntimeOrGLibLibrary)
{
    const std::string out = CommandOutput(std::string("readelf -d ") + QVK_LIBRARY_FILE);
    ASSERT_NE(out.find("(SONAME)"), std::string::npos) << out;
    EXPECT_NE(out.find("Library soname: [libqvkhelpers.so.1]"), std::string::npos) << out;
    size_t pos = 0;
    int needed = 0;
    while ((pos = out.find("(NEEDED)", pos)) != std::string::npos) {
        const std::string line = out.substr(pos, out.find('\n', pos) - pos);
        EXPECT_EQ(line.find("mono"), std::string::npos) << line;
        EXPECT_EQ(line.find("glib"), std::string::npos) << line;
        ++needed;
        ++pos;
    }
    EXPECT_GE(needed, 1);
}

}  // namespace
