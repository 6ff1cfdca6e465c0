// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The splitter an engine would write in C#, following the library's splitting rules
// (stated once, in Engine/qvkhelpers.h): the benchmark's managed contender, and in the tests
// the managed twin, which stands in for the library to show what plain managed code does
// under the same conditions. Both compile this file; each gives, in a part of the class of
// its own, the LSL string type of its lists: NewPiece(text) makes a piece of it, and
// DelimiterText(element) reads an element's text, null for an element of any other type.
// The benchmark's part is LslPieces.cs; the tests' is Tests/fixtures/ManagedTwin.cs.
using System;
using System.Collections.Generic;
using System.Runtime.CompilerServices;

namespace QVKManaged
{
    public static partial class ManagedSplitter
    {
        public static object[] Split(string src, object[] separators, object[] spacers, int keepNulls)
        {
            // Unwrapped once per call, in trial order: separators, then spacers.
            int total = separators.Length + spacers.Length;
            string[] delims = new string[total];
            object[] spacerObjs = new object[total];  // null for a separator
            int n = Unwrap(separators, false, delims, spacerObjs, 0);
            n = Unwrap(spacers, true, delims, spacerObjs, n);

            var result = new List<object>();
            int len = src.Length, start = 0, i = 0;
            while (i < len) {
                char c = src[i];
                int left = len - i, winner = -1;
                for (int k = 0; k < n; k++) {
                    string d = delims[k];
                    if (d[0] == c && d.Length <= left &&
                        (d.Length == 1 || string.CompareOrdinal(src, i + 1, d, 1, d.Length - 1) == 0)) {
                        winner = k;
                        break;
                    }
                }
                if (winner < 0) {
                    i++;
                    continue;
                }
                if (KeepsPieceBeforeMatch(start, i, keepNulls) != 0) {
                    result.Add(NewPiece(src.Substring(start, i - start)));
                }
                if (spacerObjs[winner] != null) {
                    result.Add(spacerObjs[winner]);
                }
                i += delims[winner].Length;
                start = i;
            }
            if (KeepsPieceAfterLastMatch(start, len) != 0) {
                result.Add(NewPiece(src.Substring(start)));
            }
            return result.ToArray();
        }

        // The same, jumping from one candidate position to the next with IndexOfAny over the
        // delimiters' first code units: what an engine developer who profiled the scan would
        // write. The delimiters are then tried at the candidate exactly as above.
        public static object[] SplitSkipping(string src, object[] separators, object[] spacers, int keepNulls)
        {
            int total = separators.Length + spacers.Length;
            string[] delims = new string[total];
            object[] spacerObjs = new object[total];
            int n = Unwrap(separators, false, delims, spacerObjs, 0);
            n = Unwrap(spacers, true, delims, spacerObjs, n);
            char[] firsts = new char[n];
            int nFirsts = 0;
            for (int k = 0; k < n; k++) {
                if (Array.IndexOf(firsts, delims[k][0], 0, nFirsts) < 0) {
                    firsts[nFirsts++] = delims[k][0];
                }
            }
            if (nFirsts < n) {
                Array.Resize(ref firsts, nFirsts);
            }

            var result = new List<object>();
            int len = src.Length, start = 0, i = 0;
            while (i < len && nFirsts > 0 && (i = src.IndexOfAny(firsts, i)) >= 0) {
                char c = src[i];
                int left = len - i, winner = -1;
                for (int k = 0; k < n; k++) {
                    string d = delims[k];
                    if (d[0] == c && d.Length <= left &&
                        (d.Length == 1 || string.CompareOrdinal(src, i + 1, d, 1, d.Length - 1) == 0)) {
                        winner = k;
                        break;
                    }
                }
                if (winner < 0) {
                    i++;
                    continue;
                }
                if (KeepsPieceBeforeMatch(start, i, keepNulls) != 0) {
                    result.Add(NewPiece(src.Substring(start, i - start)));
                }
                if (spacerObjs[winner] != null) {
                    result.Add(spacerObjs[winner]);
                }
                i += delims[winner].Length;
                start = i;
            }
            if (KeepsPieceAfterLastMatch(start, len) != 0) {
                result.Add(NewPiece(src.Substring(start)));
            }
            return result.ToArray();
        }

        // Where the text pieces of a split lie (start, length pairs; spacers left out): the
        // boundaries the allocation floors cut at without searching. Same scan as Split.
        public static int[] PieceBounds(string src, object[] separators, object[] spacers, int keepNulls)
        {
            int total = separators.Length + spacers.Length;
            string[] delims = new string[total];
            object[] spacerObjs = new object[total];
            int n = Unwrap(separators, false, delims, spacerObjs, 0);
            n = Unwrap(spacers, true, delims, spacerObjs, n);
            var bounds = new List<int>();
            int len = src.Length, start = 0, i = 0;
            while (i < len) {
                int winner = -1;
                for (int k = 0; k < n && winner < 0; k++) {
                    if (delims[k].Length <= len - i && string.CompareOrdinal(src, i, delims[k], 0, delims[k].Length) == 0) {
                        winner = k;
                    }
                }
                if (winner < 0) {
                    i++;
                    continue;
                }
                if (KeepsPieceBeforeMatch(start, i, keepNulls) != 0) {
                    bounds.Add(start);
                    bounds.Add(i - start);
                }
                i += delims[winner].Length;
                start = i;
            }
            if (KeepsPieceAfterLastMatch(start, len) != 0) {
                bounds.Add(start);
                bounds.Add(len - start);
            }
            return bounds.ToArray();
        }

        // The element rule, the library's, once for the three scans: at a match, the piece
        // before it is an element when it is not empty or keepNulls keeps empty ones, and the
        // spacer follows it when a spacer matched; after the last match, what is left is a
        // piece only when it is not empty, whatever keepNulls says. Each is nonzero when the
        // piece is an element (a piece never ends before it starts), and is inlined into the
        // scan. An int and not a bool: the JIT (Mono 6.8) sets an inlined bool in a register
        // and tests it again, about 12 instructions a match more (+0.5% a call on the rows of
        // many pieces, under callgrind), and an inlined method that adds the elements itself
        // copies its arguments to the stack (+0.7%); the int it tests in place, 3 instructions
        // a match more than the conditions written out (d1k, one-unit pieces: +0.3%, the
        // other rows within the noise).
        [MethodImpl(MethodImplOptions.AggressiveInlining)]
        static int KeepsPieceBeforeMatch(int start, int match, int keepNulls)
        {
            return (match - start) | keepNulls;
        }

        [MethodImpl(MethodImplOptions.AggressiveInlining)]
        static int KeepsPieceAfterLastMatch(int start, int length)
        {
            return length - start;
        }

        static int Unwrap(object[] list, bool keep, string[] delims, object[] spacerObjs, int n)
        {
            for (int j = 0; j < list.Length; j++) {
                object o = list[j];
                string s = DelimiterText(o);
                if (s == null || s.Length == 0) {
                    continue;
                }
                delims[n] = s;
                spacerObjs[n] = keep ? o : null;
                n++;
            }
            return n;
        }
    }
}
