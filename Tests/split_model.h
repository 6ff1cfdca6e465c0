// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// An independent model of the splitting rules, over plain code-unit strings: the oracle
// of the differential tests, sweeps and the fuzzer. Written for clarity, not speed.
#ifndef QVK_SPLIT_MODEL_H
#define QVK_SPLIT_MODEL_H

#include <optional>
#include <string>
#include <vector>

namespace model
{

// A list element: a boxed LSL string's text, or nullopt for anything that is not a
// boxed LSL string holding a string (null, foreign objects, a null m_string).
using Item = std::optional<std::u16string>;

struct Element {
    std::u16string text;  // the piece's text, or the spacer's
    int spacer;           // index into the spacer list when the element is a spacer, else -1
    bool operator==(const Element &) const = default;
};

// The length of the first usable element of `list` found at `pos`, or 0; *index gets its index.
inline size_t FirstMatch(const std::vector<Item> &list, const std::u16string &s, size_t pos, int *index)
{
    for (size_t i = 0; i < list.size(); ++i) {
        const Item &d = list[i];
        if (d && !d->empty() && d->size() <= s.size() - pos && s.compare(pos, d->size(), *d) == 0) {
            *index = (int)i;
            return d->size();
        }
    }
    return 0;
}

inline std::vector<Element> Split(const std::u16string &s, const std::vector<Item> &separators,
                                  const std::vector<Item> &spacers, int keepNulls)
{
    std::vector<Element> out;
    size_t pos = 0, start = 0;
    while (pos < s.size()) {
        int index = -1;
        size_t len = FirstMatch(separators, s, pos, &index);
        bool isSpacer = false;
        if (len == 0) {
            len = FirstMatch(spacers, s, pos, &index);
            isSpacer = len > 0;
        }
        if (len == 0) {
            ++pos;
            continue;
        }
        if (pos > start || keepNulls != 0) {
            out.push_back({s.substr(start, pos - start), -1});
        }
        if (isSpacer) {
            out.push_back({s.substr(pos, len), index});
        }
        pos += len;
        start = pos;
    }
    if (start < s.size()) {
        out.push_back({s.substr(start), -1});
    }
    return out;
}

}  // namespace model

#endif  // QVK_SPLIT_MODEL_H
