// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The library's entry points as the build lists them, for the tests that hold the library,
// its hosts and its stand-ins to that list: the runtime's tests and the core tests, which
// run without a runtime, alike.
#ifndef QVK_TEST_ENTRY_POINTS_H
#define QVK_TEST_ENTRY_POINTS_H

#include <fstream>
#include <string>
#include <vector>

// The names in QVK_ENTRY_POINTS_FILE (written by the build from QVK_ENTRY_POINTS in
// Engine/CMakeLists.txt), in its order; none when it cannot be read.
inline std::vector<std::string> ListedEntryPoints()
{
    std::vector<std::string> names;
    std::ifstream file(QVK_ENTRY_POINTS_FILE);
    for (std::string line; std::getline(file, line);) {
        line.erase(line.find_last_not_of("\r\n") + 1);
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    return names;
}

#endif  // QVK_TEST_ENTRY_POINTS_H
