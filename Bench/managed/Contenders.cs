// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The contenders, each one call of its own on a row, and the loops that time them and
// count their instructions.
//
// Each contender is a struct, and every loop is a generic method over it: the runtime
// compiles a separate copy of the loop for each struct type, with a direct call to that
// contender alone. So no contender's timed code depends on which others exist (as one
// loop with a switch over them would), and the loop that times the library in a second
// domain is the very method that times it in the root domain, compiled there.
using System;
using System.Diagnostics;
using QVK;
using QVKHost;
using QVKManaged;
using RawNative = QVK.Raw.Native;

namespace QVKBench
{
    public interface IContender
    {
        // One call on the row; the result, or an exception for a failed call.
        object[] Run(Row r);
    }

    public static class Loops
    {
        // The last result of a loop: keeps every call observable.
        public static object Sink;

        public static void Calls<T>(T contender, Row r, int n) where T : struct, IContender
        {
            object[] last = null;
            for (int i = 0; i < n; i++) {
                last = contender.Run(r);
            }
            Sink = last;
        }

        public static double NsPerCall<T>(T contender, Row r, int n) where T : struct, IContender
        {
            long t0 = Stopwatch.GetTimestamp();
            Calls(contender, r, n);
            long t1 = Stopwatch.GetTimestamp();
            return (t1 - t0) * (1e9 / Stopwatch.Frequency) / n;
        }

        // The instructions of `n` calls, counted by callgrind and dumped under `label`. The
        // label is made by the caller before the window: formatting it inside would count
        // the formatting, and its compilation the first time.
        public static void Window<T>(T contender, Row r, int n, string label) where T : struct, IContender
        {
            Probe.Start();
            Calls(contender, r, n);
            Probe.Stop(label);
        }

        // A window whose dump the reader skips, run before each counted one: it compiles
        // everything the window calls (the loop, the contender, the probes' wrappers) and
        // resolves every call site in it, so that the counted window holds none of that.
        public const string WarmUpLabel = "warm-up";
    }

    static class Library
    {
        // What a call of the library gave: its result, or its exception thrown, wrapped.
        public static object[] ResultOf(Exception e, object[] result, string contender, Row r)
        {
            if (e != null) throw new InvalidOperationException(contender + " failed on row " + r.Name, e);
            return result;
        }
    }

    public struct LibraryPublic : IContender
    {
        public object[] Run(Row r)
        {
            object[] result;
            return Library.ResultOf(Native.ParseString2List(null, r.Text, r.Separators, r.Spacers, r.KeepNulls, out result),
                                    result, "library (public)", r);
        }
    }

    public struct LibraryRaw : IContender
    {
        public object[] Run(Row r)
        {
            object[] result;
            return Library.ResultOf(RawNative.ParseString2List(null, r.Text, r.Separators, r.Spacers, r.KeepNulls, out result),
                                    result, "library (raw)", r);
        }
    }

    public struct ManagedSplit : IContender
    {
        public object[] Run(Row r)
        {
            return ManagedSplitter.Split(r.Text, r.Separators, r.Spacers, r.KeepNulls);
        }
    }

    public struct ManagedSkipping : IContender
    {
        public object[] Run(Row r)
        {
            return ManagedSplitter.SplitSkipping(r.Text, r.Separators, r.Spacers, r.KeepNulls);
        }
    }

    // The runtime's own splitter, then one box per piece. String.Split keeps the empty
    // piece after a final separator, which the LSL rules never store: dropped here.
    public struct StringSplitAndBox : IContender
    {
        public object[] Run(Row r)
        {
            string[] parts = r.Text.Split(r.SplitSeparators, r.KeepNulls != 0 ? StringSplitOptions.None
                                                                               : StringSplitOptions.RemoveEmptyEntries);
            int n = parts.Length;
            if (r.KeepNulls != 0 && n > 0 && parts[n - 1].Length == 0) {
                n--;
            }
            var result = new object[n];
            for (int i = 0; i < n; i++) {
                result[i] = new LSL_String(parts[i]);
            }
            return result;
        }
    }

    // The pieces cut at their known bounds, no searching: what C# cannot go below.
    public struct CsAllocFloor : IContender
    {
        public object[] Run(Row r)
        {
            string s = r.Text;
            int[] b = r.Bounds;
            var result = new object[b.Length / 2];
            for (int i = 0; i < result.Length; i++) {
                result[i] = new LSL_String(s.Substring(b[2 * i], b[2 * i + 1]));
            }
            return result;
        }
    }

    // The same pieces through the library's own creation path (its bench build).
    public struct NativeFloor : IContender
    {
        public object[] Run(Row r)
        {
            object[] result;
            return Library.ResultOf(FloorNative.QVKBenchMakePieces(null, r.Text, r.Bounds, out result), result,
                                    "native floor", r);
        }
    }

    public struct CsSubstringOnly : IContender
    {
        public object[] Run(Row r)
        {
            string s = r.Text;
            int[] b = r.Bounds;
            var result = new object[b.Length / 2];
            for (int i = 0; i < result.Length; i++) {
                result[i] = s.Substring(b[2 * i], b[2 * i + 1]);
            }
            return result;
        }
    }

    public struct CsBoxOnly : IContender
    {
        public object[] Run(Row r)
        {
            string s = r.Text;
            var result = new object[r.Bounds.Length / 2];
            for (int i = 0; i < result.Length; i++) {
                result[i] = new LSL_String(s);
            }
            return result;
        }
    }

    // One of the host's other ways of making the pieces natively (Variants.Names).
    public struct NativeVariant : IContender
    {
        public int Variant;

        public object[] Run(Row r)
        {
            object[] result;
            if (Variants.MakePieces(Variant, r.Text, r.Bounds, out result) != 0) {
                throw new OutOfMemoryException(Variants.Names[Variant]);
            }
            return result;
        }
    }

    // Calls nothing: under callgrind, what the loop and the window cost by themselves.
    public struct NoCall : IContender
    {
        public object[] Run(Row r)
        {
            return null;
        }
    }
}
