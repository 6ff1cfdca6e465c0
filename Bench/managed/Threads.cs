// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The threads mode (--threads): calls per second with 1, 4, 8 and 12 threads splitting at
// once, for the library through both bindings, the managed splitter and the C# allocation
// floor, under the collector's default nursery and a 32 MB one.
//
// The nursery is fixed when the runtime starts, so each run of each nursery is a process of
// its own (the native host sets MONO_GC_PARAMS for it). In a process, every cell (a row, a
// number of threads, a contender) takes one window per round, in an order rotated from
// round to round, as the main benchmark's cells take their samples. A window: the threads
// wake, each makes one call whose result is checked, then all call in a loop for the
// window's length; its figures are the calls of all threads per second of wall-clock time,
// and the share of that time the collector had the world stopped.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Runtime.CompilerServices;
using System.Threading;
using QVKHost;

namespace QVKBench
{
    // The collector's stop-the-world pauses, summed by the native host from the runtime's
    // profiler events (qvk-bench.cpp).
    static class GcClock
    {
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern long StoppedNs();
    }

    // Threads that call one contender on one row at once, for a window. Each window starts
    // threads of its own and ends them: idle threads kept between windows made each
    // stop-the-world dearer (with 11 idle threads beside the one splitting, the managed
    // splitter made about half the calls per second it made with one idle thread, at load
    // average 9), so that a cell would have measured the threads around it.
    sealed class SplitterWindow
    {
        public const int LibPublic = 0, LibRaw = 1, Managed = 2, CsFloor = 3, Count = 4;

        public static readonly string[] Names = { "library (public)", "library (raw)", "managed splitter",
                                                  "C# alloc floor" };

        readonly ManualResetEventSlim start = new ManualResetEventSlim(false);
        CountdownEvent ready;
        volatile bool running;
        int contender;
        Row row;
        object[] expected;
        string problem;  // the first wrong result or failed call, of any window

        public string Problem { get { return problem; } }

        // `threads` threads calling `contender` on `row` for `windowMs`, timed from when all
        // have made a first call. The result of each one's first and last call is checked
        // against `want`.
        public void Run(int contender, Row row, object[] want, int threads, int windowMs, out double callsPerSecond,
                        out double stoppedShare)
        {
            this.contender = contender;
            this.row = row;
            expected = want;
            ready = new CountdownEvent(threads);
            start.Reset();
            var workers = new Thread[threads];
            var calls = new long[threads];
            for (int i = 0; i < threads; i++) {
                int k = i;
                workers[i] = new Thread(() => calls[k] = Serve()) { Name = "splitter " + i };
                workers[i].Start();
            }
            ready.Wait();
            long stopped0 = GcClock.StoppedNs(), t0 = Stopwatch.GetTimestamp();
            running = true;
            start.Set();
            Thread.Sleep(windowMs);
            running = false;
            long t1 = Stopwatch.GetTimestamp(), stopped1 = GcClock.StoppedNs();
            long total = 0;
            for (int i = 0; i < threads; i++) {
                workers[i].Join();
                total += calls[i];
            }
            double seconds = (t1 - t0) / (double)Stopwatch.Frequency;
            callsPerSecond = total / seconds;
            stoppedShare = (stopped1 - stopped0) * 1e-9 / seconds;
        }

        // One thread's part of a window: its calls in it.
        long Serve()
        {
            bool isReady = false;
            long calls = 0;
            try {
                Note(Check(Call()));
                ready.Signal();
                isReady = true;
                start.Wait();
                object[] last;
                calls = Spin(out last);
                // A thread that woke after a short window ended made no call in it.
                if (calls > 0) Note(Check(last));
            } catch (Exception e) {
                Note(Names[contender] + " on row " + row.Name + ": " + Host.Describe(e));
            } finally {
                if (!isReady) ready.Signal();
            }
            return calls;
        }

        void Note(string p)
        {
            if (p != null) Interlocked.CompareExchange(ref problem, p, null);
        }

        string Check(object[] got)
        {
            string d = Checks.Compare(expected, got, row, contender == CsFloor);
            return d == null ? null : "row " + row.Name + ", " + Names[contender] + " on a thread of its own: " + d;
        }

        object[] Call()
        {
            switch (contender) {
            case LibPublic: return new LibraryPublic().Run(row);
            case LibRaw: return new LibraryRaw().Run(row);
            case Managed: return new ManagedSplit().Run(row);
            default: return new CsAllocFloor().Run(row);
            }
        }

        long Spin(out object[] last)
        {
            switch (contender) {
            case LibPublic: return Spin(new LibraryPublic(), out last);
            case LibRaw: return Spin(new LibraryRaw(), out last);
            case Managed: return Spin(new ManagedSplit(), out last);
            default: return Spin(new CsAllocFloor(), out last);
            }
        }

        // The timed loop, a copy per contender as in Loops (Contenders.cs).
        long Spin<T>(T c, out object[] last) where T : struct, IContender
        {
            Row r = row;
            long n = 0;
            object[] result = null;
            while (running) {
                result = c.Run(r);
                n++;
            }
            last = result;
            return n;
        }
    }

    static class ThreadsMode
    {
        static readonly int[] ThreadCounts = { 1, 4, 8, 12 };
        static readonly int[] QuickThreadCounts = { 1, 2 };
        public static readonly string[] DefaultRows = { "a", "b", "d1k" };
        // "default": the environment's MONO_GC_PARAMS as it is; any other: nursery-size=IT added.
        static readonly string[] Nurseries = { "default", "32m" };
        // The stopped share of contender c's cell is kept as contender c + this.
        const int Stopped = 10;

        static readonly CultureInfo Inv = CultureInfo.InvariantCulture;

        const string Headline =
            "qvk-bench --threads: calls per second of the qvkhelpers library's ParseString2List, through " +
            "its public and raw bindings, against the managed C# splitter and the C# allocation floor, " +
            "with 1 to 12 threads splitting at once, under the collector's default nursery and a 32 MB " +
            "one (MONO_GC_PARAMS=nursery-size=32m), each in processes of its own; every thread's first " +
            "and last result checked.";

        static int[] Counts(bool quick)
        {
            return quick ? QuickThreadCounts : ThreadCounts;
        }

        static string Cell(string row, int threads)
        {
            return row + "@" + threads.ToString(Inv);
        }

        // A run for a parent: this process's nursery, every cell, its samples to `runOut`.
        public static int Child(List<Row> rows, bool quick, int rounds, int windowMs, string runOut)
        {
            Bench.InitializeLibrary();
            var want = new List<object[]>();
            foreach (Row r in rows) want.Add(new ManagedSplit().Run(r));
            int[] counts = Counts(quick);
            var cells = new List<int[]>();  // row index, threads, contender
            foreach (int t in counts) {
                for (int ri = 0; ri < rows.Count; ri++) {
                    for (int c = 0; c < SplitterWindow.Count; c++) cells.Add(new[] { ri, t, c });
                }
            }
            var calls = new Dictionary<int[], List<double>>();
            var stopped = new Dictionary<int[], List<double>>();
            foreach (int[] cell in cells) {
                calls[cell] = new List<double>();
                stopped[cell] = new List<double>();
            }
            var window = new SplitterWindow();
            double cps, share;
            // Everything compiled before the first round.
            foreach (int[] cell in cells) window.Run(cell[2], rows[cell[0]], want[cell[0]], cell[1], 1, out cps, out share);
            for (int round = 0; round < rounds && window.Problem == null; round++) {
                for (int k = 0; k < cells.Count; k++) {
                    int[] cell = cells[(k + round) % cells.Count];
                    window.Run(cell[2], rows[cell[0]], want[cell[0]], cell[1], windowMs, out cps, out share);
                    calls[cell].Add(cps);
                    stopped[cell].Add(share);
                }
                if (!Console.IsErrorRedirected) Console.Error.Write("\rround {0}/{1}", round + 1, rounds);
            }
            if (!Console.IsErrorRedirected) Console.Error.WriteLine();
            if (window.Problem != null) {
                Console.Error.WriteLine("MISMATCH " + window.Problem);
                return 1;
            }
            Dictionary<string, double[]> run = Results.NewRun();
            foreach (int[] cell in cells) {
                string key = Cell(rows[cell[0]].Name, cell[1]);
                Results.Add(run, key, cell[2], calls[cell].ToArray());
                Results.Add(run, key, cell[2] + Stopped, stopped[cell].ToArray());
            }
            Results.Write(runOut, rounds, run);
            return 0;
        }

        // Every run of every nursery, each in a process of its own, the nurseries in turn; then
        // the report.
        public static int Parent(List<Row> rows, string[] rowNames, bool quick, bool markdown, int runs, int rounds,
                                 int windowMs, TextWriter notes)
        {
            notes.WriteLine(Headline);
            notes.WriteLine();
            string load0 = Report.LoadAverage();
            var results = new Results[Nurseries.Length];
            for (int n = 0; n < Nurseries.Length; n++) results[n] = new Results { Rounds = rounds };
            for (int k = 1; k <= runs; k++) {
                for (int n = 0; n < Nurseries.Length; n++) {
                    Console.Error.WriteLine("run {0}/{1}, nursery {2}:", k, runs, Nurseries[n]);
                    var args = new List<string> { "--threads", "--nursery", Nurseries[n], "--rounds",
                                                  rounds.ToString(Inv), "--window-ms", windowMs.ToString(Inv), "--rows",
                                                  string.Join(",", rowNames) };
                    if (quick) args.Add("--quick");
                    int status = Spawn.RunInto(results[n], args,
                                               string.Format(Inv, "run {0} of {1} (nursery {2})", k, runs, Nurseries[n]));
                    if (status != 0) return status;
                }
            }
            string gcParams = Environment.GetEnvironmentVariable("MONO_GC_PARAMS");
            notes.WriteLine("Machine: " + Report.Machine() + "; load average " + load0 + " at the start, " + Report.LoadAverage() +
                            " at the end.");
            notes.WriteLine("Nurseries: default (MONO_GC_PARAMS " +
                            (string.IsNullOrEmpty(gcParams) ? "unset" : "'" + gcParams + "'") +
                            ") and 32 MB (nursery-size=32m added). Calls per second (± half the spread): " +
                            Report.Method(results[0]) + "; rounds of one " + windowMs.ToString(Inv) +
                            " ms window per cell. Calls per second are of all threads together; higher is better.");
            PrintTables(rows, Counts(quick), results, markdown, notes);
            return 0;
        }

        static string Thousands(Figure f)
        {
            if (f.Missing) return "n/a";
            double half = f.Mid > 0 ? 50 * (f.Hi - f.Lo) / f.Mid : 0;
            return (f.Mid / 1000).ToString(f.Mid >= 100000 ? "#,0" : "#,0.0", Inv) + " ±" + half.ToString("0", Inv) + "%";
        }

        static string Percent(Figure f)
        {
            return f.Missing ? "n/a" : (100 * f.Mid).ToString("0", Inv) + "%";
        }

        static string NurseryName(int n)
        {
            return Nurseries[n] == "default" ? "default" : Nurseries[n].ToUpperInvariant().Replace("M", " MB");
        }

        static void PrintTables(List<Row> rows, int[] counts, Results[] results, bool markdown, TextWriter notes)
        {
            int[] contenders = { SplitterWindow.LibPublic, SplitterWindow.LibRaw, SplitterWindow.Managed, SplitterWindow.CsFloor };

            // Calls per second, and the share of the time stopped.
            var perSecond = new List<string[]>();
            var head = new List<string> { "row", "threads", "nursery" };
            foreach (int c in contenders) head.Add(SplitterWindow.Names[c] + ", k/s (stopped)");
            perSecond.Add(head.ToArray());
            foreach (Row r in rows) {
                foreach (int t in counts) {
                    for (int n = 0; n < results.Length; n++) {
                        var line = new List<string> { r.Name, t.ToString(Inv), NurseryName(n) };
                        foreach (int c in contenders) {
                            line.Add(Thousands(results[n].Ns(Cell(r.Name, t), c)) + " (" +
                                     Percent(results[n].Ns(Cell(r.Name, t), c + Stopped)) + ")");
                        }
                        perSecond.Add(line.ToArray());
                    }
                }
            }

            // The library against the managed splitter, per nursery.
            var against = new List<string[]>();
            head = new List<string> { "row", "threads" };
            for (int n = 0; n < results.Length; n++) {
                head.Add("public / managed, " + NurseryName(n));
                head.Add("raw / managed, " + NurseryName(n));
            }
            against.Add(head.ToArray());
            foreach (Row r in rows) {
                foreach (int t in counts) {
                    var line = new List<string> { r.Name, t.ToString(Inv) };
                    for (int n = 0; n < results.Length; n++) {
                        foreach (int c in new[] { SplitterWindow.LibPublic, SplitterWindow.LibRaw }) {
                            line.Add(Report.RatioText(results[n].Ratio(Cell(r.Name, t), c, SplitterWindow.Managed)));
                        }
                    }
                    against.Add(line.ToArray());
                }
            }

            // Scaling: N threads over 1, per contender and nursery.
            var scaling = new List<string[]>();
            head = new List<string> { "row", "contender", "nursery" };
            for (int i = 1; i < counts.Length; i++) head.Add(counts[i].ToString(Inv) + " / 1 thread");
            scaling.Add(head.ToArray());
            foreach (Row r in rows) {
                foreach (int c in contenders) {
                    for (int n = 0; n < results.Length; n++) {
                        var line = new List<string> { r.Name, SplitterWindow.Names[c], NurseryName(n) };
                        for (int i = 1; i < counts.Length; i++) {
                            line.Add(Report.RatioText(results[n].Ratio(Cell(r.Name, counts[i]), c, Cell(r.Name, 1), c)));
                        }
                        scaling.Add(line.ToArray());
                    }
                }
            }

            // The larger nursery over the default one.
            var nursery = new List<string[]>();
            head = new List<string> { "row", "contender" };
            foreach (int t in counts) head.Add(t.ToString(Inv) + (t == 1 ? " thread" : " threads"));
            nursery.Add(head.ToArray());
            foreach (Row r in rows) {
                foreach (int c in contenders) {
                    var line = new List<string> { r.Name, SplitterWindow.Names[c] };
                    foreach (int t in counts) {
                        line.Add(Report.RatioText(results[1].RatioOfMedians(Cell(r.Name, t), c, results[0], Cell(r.Name, t), c)));
                    }
                    nursery.Add(line.ToArray());
                }
            }

            var tables = new List<Tuple<string, List<string[]>, int>> {
                Tuple.Create("Calls per second in thousands (k/s), and in brackets the share of the time the collector " +
                                 "had the world stopped:", perSecond, 3),
                Tuple.Create("The library against the managed splitter, calls per second over calls per second (the " +
                                 "median of the per-round ratios; above 1: the library splits more):", against, 2),
                Tuple.Create("Scaling: calls per second with N threads over those with 1 (per-round ratios):", scaling, 3),
                Tuple.Create("A 32 MB nursery over the default one: calls per second, run by run (the median of each " +
                                 "run of one over that of the same run of the other, processes apart):", nursery, 2),
            };
            Report.PrintTables(tables, markdown, notes);
        }
    }
}
