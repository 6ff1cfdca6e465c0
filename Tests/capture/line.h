// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The lines the capture tests' printing threads write: "KEY NNNNNN FILLER", where the
// filler's length follows the number, so that lines of many lengths end all over the
// stream's buffer and a line cut or spliced anywhere no longer reads as one.
// Tests/bind/CaptureCases.cs writes the same (its Line).
#ifndef QVK_CAPTURE_LINE_H
#define QVK_CAPTURE_LINE_H

#include <stdio.h>

#include <string>

namespace qvkcapture
{

constexpr const char *kFiller = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

inline int FillerLength(long seq)
{
    return 5 + (int)(seq % 40);
}

// The line without its newline.
inline std::string Line(const std::string &key, long seq)
{
    char number[16];
    snprintf(number, sizeof number, " %06ld ", seq);
    return key + number + std::string(kFiller, (size_t)FillerLength(seq));
}

// KEY and the number of a line that reads as one, or false.
inline bool ParseLine(const std::string &line, std::string *key, long *seq)
{
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || line.size() < space + 8 || line[space + 7] != ' ') {
        return false;
    }
    for (size_t i = space + 1; i < space + 7; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return false;
        }
    }
    *key = line.substr(0, space);
    *seq = std::stol(line.substr(space + 1, 6));
    return line == Line(*key, *seq);
}

}  // namespace qvkcapture

#endif  // QVK_CAPTURE_LINE_H
