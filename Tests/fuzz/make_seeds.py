#!/usr/bin/env python3
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

"""Writes the seed corpus of the scanning core's fuzz target (see scan_fuzz.cpp for the
input layout). Seeds only need to reach the interesting paths; the fuzzer mutates them."""
import os
import sys

A = {c: i for i, c in enumerate(["a", "b", ",", "+", "\x00", "\x7f", "\x80", "\xff", "\u0100", "\u012c",
                                 "\uff0c", "\ud83d", "\ude00", "\uffff", "\u2c2c", "A"])}


def units(text):
    out = bytearray()
    for c in text:
        if c in A:
            out.append(A[c])
        else:
            u = ord(c)
            out += bytes([0xF0, u & 0xFF, u >> 8])
    return out


def item(text):
    if text is None:
        return bytes([5])
    return bytes([len(text)]) + units(text)


def case(keep, seps, spas, subject):
    out = bytearray([keep, len(seps), len(spas)])
    for d in seps + spas:
        out += item(d)
    return out + units(subject)


SEEDS = {
    "example": case(0, [","], ["+"], "a,b+c"),
    "keep-nulls": case(1, [","], [], ",a,,b,"),
    "separator-beats-spacer": case(0, ["+"], ["+a"], "a+ab+b"),
    "first-listed-wins": case(0, ["a", "ab"], [], "babab"),
    "junk-and-empty-items": case(2, ["", None, ","], [None, "+"], "a,+,b"),
    "surrogate-halves": case(1, ["\ude00"], ["\ud83d"], "a\ud83d\ude00b\ud83d"),
    "long-ascii": case(0, [","], ["+"], ("ab," * 23) + "+b"),
    "long-non-ascii": case(3, ["\uff0c", "\u012c"], ["\u2c2c\u2c2c"], ("\u0100a\uff0c\u2c2c" * 20)),
    "saturating-units": case(1, ["\x00", "\x80"], ["\xff"], ("\u0100\u012c\x7f\x00\x80\xff\uffff" * 10)),
    "many-firsts": case(0, [chr(ord("c") + i) for i in range(18)], ["+"], "".join(chr(ord("c") + i) for i in range(20)) * 3),
    "many-non-ascii-firsts": case(1, ["\u0410", "\u0411", "\u0412", "\u0413", "\u0414"], [","],
                                  ("\u0413x\u0415,\u0410" * 12)),
}

if __name__ == "__main__":
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out_dir, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
