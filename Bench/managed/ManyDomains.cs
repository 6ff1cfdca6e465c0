// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The domains mode (--domains N): what many live script domains cost a split, and what
// each costs in resident memory.
//
// N domains are made as an engine makes one per script (SecondDomain.Create), all kept
// alive; each makes its own short-message row and splits it once as it starts. Then the
// same short split is timed in the first domain and in the last, interleaved (every cell
// once per round, the order rotated), through both bindings and the managed splitter,
// whose ratio is the control. Two scenarios, each in a process of its own: the library
// splits once in each domain (after the managed splitter, whose result it is checked
// against), or the managed splitter alone does (and alone is timed); the resident memory
// each process gains per live domain, and the difference between the two, is what the
// library adds per domain.
//
// With hundreds of live domains a minor collection is dear: how many fell into a sample
// moved it by up to 2x (300 domains, samples calibrated one by one). So every sample
// starts with an empty nursery, the two domains' cells of a contender make the same number
// of calls, and the report gives, beside the usual median of the per-round ratios, the
// ratio of each cell's fastest sample.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;

namespace QVKBench
{
    // Lives in one script domain and splits there: only figures cross the boundary.
    public sealed class ScriptAgent : MarshalByRefObject
    {
        public const int Public = 0, Raw = 1, Managed = 2;

        Row row;

        public override object InitializeLifetimeService()
        {
            return null;  // lives as long as its domain
        }

        public string AssemblyFiles()
        {
            return DomainAgent.LoadedFiles();
        }

        // The domain's first split: the managed splitter's and, with `library`, the
        // library's through both bindings, checked against it. "" when they agree.
        public string SplitOnce(bool library)
        {
            row = Corpus.ShortMessageRow();
            object[] want = new ManagedSplit().Run(row);
            string d = null;
            if (library) {
                d = Checks.Compare(want, new LibraryPublic().Run(row), row, false) ??
                    Checks.Compare(want, new LibraryRaw().Run(row), row, false);
            }
            return d == null ? "" : "row " + row.Name + " in " + AppDomain.CurrentDomain.FriendlyName + ": " + d;
        }

        // Each sample starts with an empty nursery (see the top of this file).
        public double NsPerCall(int contender, int n)
        {
            GC.Collect(0);
            switch (contender) {
            case Public: return Loops.NsPerCall(new LibraryPublic(), row, n);
            case Raw: return Loops.NsPerCall(new LibraryRaw(), row, n);
            default: return Loops.NsPerCall(new ManagedSplit(), row, n);
            }
        }
    }

    static class DomainsMode
    {
        public const int DefaultDomains = 300;
        const string LibraryScenario = "library", ManagedScenario = "managed";
        static readonly string[] Names = { "library (public)", "library (raw)", "managed splitter" };
        // Keys of the figures a run writes (Results' file): the timed cells are "first" and
        // "last" by contender; the others hold one figure each, under contender 0.
        const string First = "first", Last = "last", RssBefore = "rss-before", RssAfter = "rss-after",
                     CreateMs = "create-ms";
        const double TargetLastOverFirst = 1.10;

        static readonly CultureInfo Inv = CultureInfo.InvariantCulture;

        const string Headline =
            "qvk-bench --domains: the qvkhelpers library's ParseString2List on a short message in the first " +
            "and the last of many live script domains, each of which has split once, through its public and " +
            "raw bindings and the managed C# splitter; and the resident memory each live domain adds with the " +
            "library splitting in it, against the same with the managed splitter alone.";

        // One scenario for a parent: `domains` domains that each split once, then (in the
        // library scenario) the timed rounds; the figures to `runOut`.
        public static int Child(string scenario, int domains, int rounds, double sampleMs, string runOut)
        {
            bool library = scenario == LibraryScenario;
            Bench.InitializeLibrary();
            Settle();
            double before = ResidentBytes();
            var live = new List<AppDomain>();
            var agents = new List<ScriptAgent>();
            long t0 = Stopwatch.GetTimestamp();
            for (int i = 0; i < domains; i++) {
                AppDomain d = SecondDomain.Create();
                live.Add(d);
                ScriptAgent agent = SecondDomain.AgentIn<ScriptAgent>(d, a => a.AssemblyFiles());
                string problem = agent.SplitOnce(library);
                if (problem != "") {
                    Console.Error.WriteLine("MISMATCH " + problem);
                    return 1;
                }
                agents.Add(agent);
                if (!Console.IsErrorRedirected && (i + 1) % 10 == 0) {
                    Console.Error.Write("\r{0} domains: {1}/{2}", scenario, i + 1, domains);
                }
            }
            double createMs = (Stopwatch.GetTimestamp() - t0) * 1e3 / Stopwatch.Frequency / domains;
            if (!Console.IsErrorRedirected) Console.Error.WriteLine();
            Settle();
            double after = ResidentBytes();

            Dictionary<string, double[]> run = Results.NewRun();
            Results.Add(run, RssBefore, 0, new[] { before });
            Results.Add(run, RssAfter, 0, new[] { after });
            Results.Add(run, CreateMs, 0, new[] { createMs });
            int[] contenders = library ? new[] { ScriptAgent.Public, ScriptAgent.Raw, ScriptAgent.Managed }
                                       : new[] { ScriptAgent.Managed };
            Time(agents[0], agents[agents.Count - 1], contenders, rounds, sampleMs * 1e6, run);
            Results.Write(runOut, rounds, run);
            GC.KeepAlive(live);
            return 0;
        }

        // Both domains' cells of a contender make the same number of calls, the longer of the
        // two calibrations: so they allocate the same, and have as many minor collections in
        // each sample (ScriptAgent.NsPerCall).
        static void Time(ScriptAgent first, ScriptAgent last, int[] contenders, int rounds, double sampleNs,
                         Dictionary<string, double[]> run)
        {
            var cells = new List<Tuple<string, ScriptAgent, int, int>>();
            var samples = new List<List<double>>();
            foreach (int c in contenders) {
                int n = Math.Max(Calibrate(first, c, sampleNs), Calibrate(last, c, sampleNs));
                foreach (Tuple<string, ScriptAgent> where in new[] { Tuple.Create(First, first), Tuple.Create(Last, last) }) {
                    cells.Add(Tuple.Create(where.Item1, where.Item2, c, n));
                    samples.Add(new List<double>());
                }
            }
            for (int round = 0; round < rounds; round++) {
                for (int k = 0; k < cells.Count; k++) {
                    int i = (k + round) % cells.Count;
                    samples[i].Add(cells[i].Item2.NsPerCall(cells[i].Item3, cells[i].Item4));
                }
            }
            for (int i = 0; i < cells.Count; i++) Results.Add(run, cells[i].Item1, cells[i].Item3, samples[i].ToArray());
        }

        // Calls for a sample of about `sampleNs`, once the contender is warm.
        static int Calibrate(ScriptAgent agent, int contender, double sampleNs)
        {
            agent.NsPerCall(contender, 2);
            int n = 1;
            double elapsed;
            while ((elapsed = agent.NsPerCall(contender, n) * n) < sampleNs / 8 && n < (1 << 24)) n *= 2;
            return Math.Max(1, (int)(sampleNs / (elapsed / n)));
        }

        // Garbage collected and finalised, so that resident memory is compared at rest.
        static void Settle()
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
            GC.Collect();
        }

        // From /proc/self/statm: resident pages.
        static double ResidentBytes()
        {
            string[] f = File.ReadAllText("/proc/self/statm").Split(' ');
            return double.Parse(f[1], Inv) * Environment.SystemPageSize;
        }

        // Every run of both scenarios, each in a process of its own; then the report.
        public static int Parent(int domains, bool markdown, bool check, int runs, int rounds, double sampleMs,
                                 TextWriter notes)
        {
            notes.WriteLine(Headline);
            notes.WriteLine();
            string load0 = Report.LoadAverage();
            string[] scenarios = { LibraryScenario, ManagedScenario };
            var results = new Results[scenarios.Length];
            for (int s = 0; s < scenarios.Length; s++) results[s] = new Results { Rounds = rounds };
            for (int k = 1; k <= runs; k++) {
                for (int s = 0; s < scenarios.Length; s++) {
                    Console.Error.WriteLine("run {0}/{1}, {2} domains, {3} scenario:", k, runs, domains, scenarios[s]);
                    var args = new List<string> { "--domains", domains.ToString(Inv), "--scenario", scenarios[s],
                                                  "--rounds", rounds.ToString(Inv), "--sample-ms", sampleMs.ToString("R", Inv) };
                    int status = Spawn.RunInto(results[s], args,
                                               string.Format(Inv, "run {0} of {1} ({2} scenario)", k, runs, scenarios[s]));
                    if (status != 0) return status;
                }
            }
            notes.WriteLine("Machine: " + Report.Machine() + "; load average " + load0 + " at the start, " +
                            Report.LoadAverage() + " at the end.");
            notes.WriteLine("ns per call (± half the spread) and ratios (spread in brackets): " + Report.Method(results[0]) +
                            "; a ratio is the median of the per-round ratios of its two cells. Resident memory from " +
                            "/proc/self/statm after a full collection, before the first script domain and after the " +
                            "last; with several runs, the median and the range.");
            List<string[]> targets = TargetsTable(results[0], domains);
            var tables = new List<Tuple<string, List<string[]>, int>> {
                Tuple.Create("A short split (row a) in the first and the last of " + domains.ToString(Inv) +
                                 " live script domains, each of which has split once:", TimingTable(results), 1),
                Tuple.Create("Resident memory per live script domain:", MemoryTable(results, domains), 1),
                Tuple.Create("Targets, the project's own goals for the library (SHORT: missed; only --check fails on it):",
                             targets, 2),
            };
            Report.PrintTables(tables, markdown, notes);
            int missed = 0;
            foreach (string[] line in targets) {
                foreach (string cell in line) {
                    if (cell.StartsWith("SHORT", StringComparison.Ordinal)) missed++;
                }
            }
            if (check && missed > 0) {
                Console.Error.WriteLine("qvk-bench: --check: {0} of the project's targets missed", missed);
                return 1;
            }
            return 0;
        }

        // The library scenario's three contenders, then the managed splitter of the other
        // scenario, where the library never split in a script domain.
        static List<string[]> TimingTable(Results[] results)
        {
            var table = new List<string[]> { new[] { "contender", "scenario", "first domain, ns", "last domain, ns",
                                                     "last / first", "fastest samples: last / first" } };
            var lines = new[] { Tuple.Create(0, ScriptAgent.Public), Tuple.Create(0, ScriptAgent.Raw),
                                Tuple.Create(0, ScriptAgent.Managed), Tuple.Create(1, ScriptAgent.Managed) };
            foreach (Tuple<int, int> line in lines) {
                Results r = results[line.Item1];
                int c = line.Item2;
                table.Add(new[] { Names[c], line.Item1 == 0 ? "library splits" : "managed alone",
                                  Report.NsText(r.Ns(First, c)), Report.NsText(r.Ns(Last, c)),
                                  Report.RatioText(r.Ratio(Last, c, First, c)),
                                  Report.RatioText(OverRuns(r, k => Fastest(r, k, Last, c) / Fastest(r, k, First, c))) });
            }
            return table;
        }

        // The fastest sample of a cell in run k: the one the collector disturbed least.
        static double Fastest(Results r, int k, string cell, int c)
        {
            double best = double.PositiveInfinity;
            foreach (double x in r.Samples(k, cell, c)) best = Math.Min(best, x);
            return best;
        }

        // The one figure under `key` in run k.
        static double One(Results r, int k, string key)
        {
            return r.Samples(k, key, 0)[0];
        }

        // Per run, f of that run's figures; the median and range over the runs.
        static Figure OverRuns(Results r, Func<int, double> f)
        {
            var series = new List<double[]>();
            for (int k = 0; k < r.Runs.Count; k++) series.Add(new[] { f(k) });
            return Figure.Of(series);
        }

        static string Range(Figure f, string format, double scale)
        {
            string mid = (f.Mid * scale).ToString(format, Inv);
            return f.Lo == f.Hi ? mid : mid + " (" + (f.Lo * scale).ToString(format, Inv) + "-" +
                                            (f.Hi * scale).ToString(format, Inv) + ")";
        }

        static List<string[]> MemoryTable(Results[] results, int domains)
        {
            var table = new List<string[]> { new[] { "scenario", "resident before, MB", "after, MB", "per live domain, KB",
                                                     "making a domain, ms" } };
            string[] names = { "the library splits in each (after the managed splitter)",
                               "the managed splitter alone splits in each" };
            const double MB = 1.0 / (1 << 20), KB = 1.0 / 1024;
            Func<Results, int, double> perDomain = (r, k) => (One(r, k, RssAfter) - One(r, k, RssBefore)) / domains;
            for (int s = 0; s < results.Length; s++) {
                Results r = results[s];
                table.Add(new[] { names[s], Range(OverRuns(r, k => One(r, k, RssBefore)), "0.0", MB),
                                  Range(OverRuns(r, k => One(r, k, RssAfter)), "0.0", MB),
                                  Range(OverRuns(r, k => perDomain(r, k)), "#,0", KB),
                                  Range(OverRuns(r, k => One(r, k, CreateMs)), "0", 1) });
            }
            // Run k of one scenario against run k of the other: processes made one after the other.
            Figure added = OverRuns(results[0], k => perDomain(results[0], k) - perDomain(results[1], k));
            table.Add(new[] { "what the library adds per live domain", "", "", Range(added, "#,0", KB), "" });
            return table;
        }

        static List<string[]> TargetsTable(Results r, int domains)
        {
            var table = new List<string[]> { new[] { "target", "limit", "public binding", "raw binding" } };
            table.Add(new[] { "last / first of " + domains.ToString(Inv) + " live domains", "<= " + Report.Ratio(TargetLastOverFirst),
                              Report.Verdict(r.Ratio(Last, ScriptAgent.Public, First, ScriptAgent.Public),
                                             TargetLastOverFirst, Report.RatioText),
                              Report.Verdict(r.Ratio(Last, ScriptAgent.Raw, First, ScriptAgent.Raw), TargetLastOverFirst,
                                             Report.RatioText) });
            return table;
        }
    }
}
