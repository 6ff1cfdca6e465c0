// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The benchmark's inputs, generated from fixed seeds so that every run splits exactly the
// same texts at the same delimiters.
using System.Collections.Generic;
using System.Text;
using QVKHost;
using QVKManaged;

namespace QVKBench
{
    public sealed class Row
    {
        public string Name;         // "a", "b", ..., "e16", "f2"
        public string Description;
        public string Text;
        public object[] Separators;
        public object[] Spacers;
        public int KeepNulls;
        public int[] Bounds;        // start, length of every text piece, in order (no spacers)
        public string[] SplitSeparators;  // the separators unwrapped, for String.Split
        public int Pieces { get { return Bounds.Length / 2; } }
    }

    // xorshift64*: the same sequence on every runtime, unlike System.Random's contract.
    sealed class Rng
    {
        ulong state;

        public Rng(ulong seed) { state = seed == 0 ? 0x9E3779B97F4A7C15UL : seed; }

        public int Next(int bound)
        {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            return (int)(((state * 0x2545F4914F6CDD1DUL) >> 33) % (ulong)bound);
        }

        public char Pick(string chars) { return chars[Next(chars.Length)]; }
    }

    public static class Corpus
    {
        const int Size100K = 100 * 1024;
        const string Lower = "abcdefghijklmnopqrstuvwxyz";
        const string Cyrillic = "абвгдежзийклмнопрстуфхцчшщъыьэюя";

        public static object[] List(params string[] items)
        {
            var list = new object[items.Length];
            for (int i = 0; i < items.Length; i++) {
                list[i] = new LSL_String(items[i]);
            }
            return list;
        }

        static Row Make(string name, string description, string text, object[] separators, object[] spacers,
                        int keepNulls)
        {
            var row = new Row { Name = name, Description = description, Text = text, Separators = separators,
                                Spacers = spacers, KeepNulls = keepNulls };
            row.Bounds = ManagedSplitter.PieceBounds(text, separators, spacers, keepNulls);
            var seps = new List<string>();
            foreach (object sep in separators) {
                if (sep is LSL_String && !string.IsNullOrEmpty(((LSL_String)sep).m_string)) {
                    seps.Add(((LSL_String)sep).m_string);
                }
            }
            row.SplitSeparators = seps.ToArray();
            return row;
        }

        static string Word(Rng rng, string alphabet, int min, int max)
        {
            var sb = new StringBuilder();
            int n = min + rng.Next(max - min + 1);
            for (int i = 0; i < n; i++) {
                sb.Append(rng.Pick(alphabet));
            }
            return sb.ToString();
        }

        // A chat-command-like message: 8 fields joined by '|' or ','.
        static string ShortMessage()
        {
            var rng = new Rng(1);
            var sb = new StringBuilder("give");
            for (int i = 1; i < 8; i++) {
                sb.Append(rng.Next(3) == 0 ? ',' : '|');
                sb.Append(Word(rng, Lower + "0123456789.", 4, 9));
            }
            return sb.ToString();
        }

        // CSV-like records: fields (some empty, some with operators kept as spacers) between
        // eight kinds of separator.
        static string CsvText(int size)
        {
            var rng = new Rng(2);
            const string seps = ",;\t|\n:/&";
            const string ops = "=+-*()<>";
            var sb = new StringBuilder();
            while (sb.Length < size) {
                int kind = rng.Next(8);
                if (kind == 0) {
                    // empty field
                } else if (kind <= 2) {
                    sb.Append(Word(rng, "0123456789", 1, 6));
                } else if (kind == 3) {
                    sb.Append(Word(rng, Lower, 1, 4)).Append(rng.Pick(ops)).Append(Word(rng, "0123456789", 1, 3));
                } else {
                    sb.Append(Word(rng, Lower, 2, 10));
                }
                sb.Append(rng.Pick(seps));
            }
            return sb.ToString(0, size);
        }

        // Prose of lowercase words, with a '|' about every `breakEvery` code units (none for
        // 0). At 3,000 the pieces stay below the collector's large-object threshold (8,000
        // bytes), so that the row measures the scan and not large-object allocation.
        static string Prose(int size, int breakEvery)
        {
            var rng = new Rng(3);
            var sb = new StringBuilder();
            int nextBreak = breakEvery > 0 ? breakEvery : int.MaxValue;
            while (sb.Length < size) {
                sb.Append(Word(rng, Lower, 1, 9));
                int r = rng.Next(16);
                sb.Append(r == 0 ? ". " : (r == 1 ? ", " : " "));
                if (sb.Length >= nextBreak) {
                    sb.Append('|');
                    nextBreak += breakEvery;
                }
            }
            return sb.ToString(0, size);
        }

        // `count` pieces of prose of exactly `size` code units each, between '|'.
        static string ProsePieces(int count, int size)
        {
            string prose = Prose(count * size, 0);
            var sb = new StringBuilder(count * (size + 1));
            for (int k = 0; k < count; k++) {
                if (k > 0) sb.Append('|');
                sb.Append(prose, k * size, size);
            }
            return sb.ToString();
        }

        // 1-unit pieces between commas.
        static string Units(int size)
        {
            var rng = new Rng(4);
            var sb = new StringBuilder(size);
            while (sb.Length < size) {
                sb.Append(rng.Pick(Lower)).Append(',');
            }
            return sb.ToString(0, size);
        }

        static string CjkWord(Rng rng, int min, int max)
        {
            var sb = new StringBuilder();
            int n = min + rng.Next(max - min + 1);
            for (int i = 0; i < n; i++) {
                sb.Append((char)(0x4E00 + rng.Next(0x5000)));
            }
            return sb.ToString();
        }

        // Cyrillic and CJK words between ASCII spaces and commas.
        static string MixedScripts(int size)
        {
            var rng = new Rng(5);
            var sb = new StringBuilder();
            while (sb.Length < size) {
                sb.Append(rng.Next(2) == 0 ? Word(rng, Cyrillic, 2, 10) : CjkWord(rng, 1, 4));
                sb.Append(rng.Next(5) == 0 ? ", " : " ");
            }
            return sb.ToString(0, size);
        }

        // CJK clauses between ideographic commas and full stops.
        static string CjkText(int size)
        {
            var rng = new Rng(6);
            var sb = new StringBuilder();
            while (sb.Length < size) {
                sb.Append(CjkWord(rng, 2, 12));
                int r = rng.Next(6);
                sb.Append(r == 0 ? '。' : (r <= 2 ? '、' : '，'));
            }
            return sb.ToString(0, size);
        }

        // Row a alone, for a domain that splits nothing else (the domains mode).
        public static Row ShortMessageRow()
        {
            return Make("a", "short message, 2 separators", ShortMessage(), List("|", ","), List(), 0);
        }

        public static List<Row> Rows()
        {
            string prose = Prose(Size100K, 3000);
            var rows = new List<Row>();
            rows.Add(ShortMessageRow());
            rows.Add(Make("b", "1 KB CSV, 8 separators + 8 spacers, keepNulls", CsvText(1024),
                          List(",", ";", "\t", "|", "\n", ":", "/", "&"), List("=", "+", "-", "*", "(", ")", "<", ">"),
                          1));
            rows.Add(Make("c", "100 KB, few pieces, 2 separators", prose, List("|", "\n"), List(), 0));
            // Large objects: each piece lives on fresh pages of the large-object space, whose
            // page faults bound every contender, so the row is measured against the floors.
            rows.Add(Make("c10k", "10 pieces of 10K units, 2 separators", ProsePieces(10, 10240),
                          List("|", "\n"), List(), 0));
            rows.Add(Make("d", "100 KB of 1-unit pieces", Units(Size100K), List(","), List(), 0));
            // The start of row d: the same pieces, few enough per call that the collector has
            // little to keep alive, so that the per-piece cost is the allocation path itself.
            rows.Add(Make("d1k", "1 KB of 1-unit pieces", Units(1024), List(","), List(), 0));
            rows.Add(Make("e1", "row c text, 1 delimiter", prose, List("|"), List(), 0));
            rows.Add(Make("e4", "row c text, 4 delimiters", prose, List("|", "#", "<br>", "::"), List(), 0));
            rows.Add(Make("e16", "row c text, 16 delimiters", prose,
                          List("|", "#", "<br>", "::", "$", "%", "@", "!", "?", ";", "=", "+", "*", "~", "^", "&"),
                          List(), 0));
            rows.Add(Make("f1", "4 K Cyrillic/CJK, ASCII separators", MixedScripts(4096), List(" ", ","), List(), 0));
            rows.Add(Make("f2", "4 K CJK, U+FF0C U+3001 separators, U+3002 spacer", CjkText(4096), List("，", "、"), List("。"),
                          0));
            // What a call costs with nothing to split: the binding and the call's fixed work.
            rows.Add(Make("empty", "empty subject, 2 separators", "", List("|", ","), List(), 0));
            return rows;
        }
    }
}
