// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The side-by-side benchmark. Every contender splits (or, for the floors, only cuts) the
// same corpus rows in one process on one runtime; before anything is timed, each result
// is checked against the managed splitter's. Timing: interleaved rounds (every cell once
// per round, the order rotated), reduced to medians, so that the noise of a shared
// machine hits all contenders alike. By default three such runs are made, each in a
// process of its own, and the tables give the median of the runs and their range.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Runtime.CompilerServices;
using QVK;
using QVKHost;

namespace QVKBench
{
    // How a contender's result is checked against the managed splitter's.
    enum Checked {
        Reference,     // the managed splitter itself
        Whole,         // the same list: pieces and spacers
        PiecesOnly,    // the floors: the same pieces, spacers left out
        IfComparable,  // String.Split: timed only on the rows where it gives the same list
        InItsDomain,   // checked by the second domain's agent, in that domain
        Not,           // the breakdown's partial paths (strings only, boxes only)
    }

    abstract class Contender
    {
        public string Name;
        public Checked Check;
        public bool BreakdownOnly;  // timed on the breakdown row alone

        public virtual object[] Run(Row r)
        {
            throw new InvalidOperationException(Name + " runs in its own domain");
        }

        public abstract double NsPerCall(RowState st, int n);

        public abstract void Window(RowState st, int n, string label);

        // Iterations for a sample of about `sampleNs`, once the contender is compiled and warm,
        // and at least MinCalls.
        public int Calibrate(RowState st, double sampleNs)
        {
            NsPerCall(st, 2);
            int n = 1;
            double elapsed;
            while ((elapsed = NsPerCall(st, n) * n) < sampleNs / 8 && n < (1 << 24)) {
                n *= 2;
            }
            return Math.Max(MinCalls, (int)(sampleNs / (elapsed / n)));
        }

        // A call of row d makes 51,200 pieces and takes longer than a sample, and whether a
        // collection (promoting the results before it) falls into it or into the next
        // moves it by 2x: a sample of one call gave ratios from 0.5 to 1.4 between runs.
        // A sample of several calls shares the collections out among them.
        const int MinCalls = 4;
    }

    sealed class Local<T> : Contender where T : struct, IContender
    {
        readonly T contender;

        public Local(T contender, string name, Checked check, bool breakdownOnly = false)
        {
            this.contender = contender;
            Name = name;
            Check = check;
            BreakdownOnly = breakdownOnly;
        }

        public override object[] Run(Row r)
        {
            return contender.Run(r);
        }

        public override double NsPerCall(RowState st, int n)
        {
            return Loops.NsPerCall(contender, st.Row, n);
        }

        public override void Window(RowState st, int n, string label)
        {
            Loops.Window(contender, st.Row, n, label);
        }
    }

    // The library in the second domain: the agent times its own loop there.
    sealed class InSecondDomain : Contender
    {
        readonly DomainAgent agent;
        readonly int binding;

        public InSecondDomain(DomainAgent agent, int binding, string name)
        {
            this.agent = agent;
            this.binding = binding;
            Name = name;
            Check = Checked.InItsDomain;
        }

        public override double NsPerCall(RowState st, int n)
        {
            return agent.NsPerCall(binding, st.Index, n);
        }

        public override void Window(RowState st, int n, string label)
        {
            agent.Window(binding, st.Index, n, label);
        }
    }

    sealed class Cell
    {
        public int Contender;
        public int Iterations;
        public List<double> Samples = new List<double>();  // ns per call, one per round
    }

    sealed class RowState
    {
        public Row Row;
        public int Index;             // in the rows benchmarked, the same in both domains
        public bool SplitComparable;  // String.Split gives the same list
        public Cell[] Cells;
    }

    // Runs the benchmark's own program again with other arguments and waits for it.
    static class Spawn
    {
        // The exit status, 128 + the signal for a killed process, -1 when it cannot start.
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int Self(string[] args);

        // One run in a process of its own: this program again with `args` and "--run-out" a
        // temporary file, which `results` then reads. 0, or the status to exit with once
        // the run (`what`) has been reported failed.
        public static int RunInto(Results results, List<string> args, string what)
        {
            string file = Path.GetTempFileName();
            try {
                args.AddRange(new[] { "--run-out", file });
                int status = Self(args.ToArray());
                if (status != 0) {
                    Console.Error.WriteLine("qvk-bench: {0} failed (status {1})", what, status);
                    return status > 0 && status < 128 ? status : 1;
                }
                results.Read(file);
                return 0;
            } finally {
                File.Delete(file);
            }
        }
    }

    public static class Bench
    {
        // The contenders, in table order. The numbers key the samples a run writes.
        const int LibPublic = 0, LibRaw = 1, Managed = 2, ManagedSkip = 3, Split = 4, AllocFloor = 5, NativeFloorC = 6,
                  DomainPublic = 7, DomainRaw = 8, CsSubstring = 9, CsBox = 10, FirstVariant = 11;
        // The variants that make whole pieces (Variants.Names), and so are checked.
        const int FirstWholeVariant = 5;

        const string BreakdownRow = "d1k";

        static readonly CultureInfo Inv = CultureInfo.InvariantCulture;

        static Contender[] MakeContenders(DomainAgent agent)
        {
            var list = new List<Contender> {
                new Local<LibraryPublic>(new LibraryPublic(), "library (public)", Checked.Whole),
                new Local<LibraryRaw>(new LibraryRaw(), "library (raw)", Checked.Whole),
                new Local<ManagedSplit>(new ManagedSplit(), "managed splitter", Checked.Reference),
                new Local<ManagedSkipping>(new ManagedSkipping(), "managed + IndexOfAny", Checked.Whole),
                new Local<StringSplitAndBox>(new StringSplitAndBox(), "String.Split + box", Checked.IfComparable),
                new Local<CsAllocFloor>(new CsAllocFloor(), "C# alloc floor", Checked.PiecesOnly),
                new Local<NativeFloor>(new NativeFloor(), "native floor", Checked.PiecesOnly),
                new InSecondDomain(agent, DomainAgent.Public, "library (public), second domain"),
                new InSecondDomain(agent, DomainAgent.Raw, "library (raw), second domain"),
                new Local<CsSubstringOnly>(new CsSubstringOnly(), "C# Substring only", Checked.Not, true),
                new Local<CsBoxOnly>(new CsBoxOnly(), "C# box only (new LSL_String)", Checked.Not, true),
            };
            for (int v = 0; v < Variants.Names.Length; v++) {
                list.Add(new Local<NativeVariant>(new NativeVariant { Variant = v }, Variants.Names[v],
                                                  v >= FirstWholeVariant ? Checked.PiecesOnly : Checked.Not, true));
            }
            return list.ToArray();
        }

        static bool Applicable(Contender c, RowState st)
        {
            if (c.Check == Checked.IfComparable) return st.SplitComparable;
            return !c.BreakdownOnly || st.Row.Name == BreakdownRow;
        }

        // ---- Checking ----

        // Checks every applicable contender on every row, in both domains; false on any
        // disagreement, each reported on `notes`.
        static bool CheckAll(List<RowState> rows, Contender[] contenders, DomainAgent agent, TextWriter notes)
        {
            bool ok = true;
            foreach (RowState st in rows) {
                Row r = st.Row;
                object[] want = contenders[Managed].Run(r);
                for (int c = 0; c < contenders.Length; c++) {
                    Contender k = contenders[c];
                    if (k.Check == Checked.Reference || k.Check == Checked.Not || k.Check == Checked.InItsDomain) continue;
                    if (k.Check == Checked.IfComparable) {
                        // Only where there are no spacers, which String.Split cannot keep.
                        st.SplitComparable = r.Spacers.Length == 0 && Checks.Compare(want, k.Run(r), r, false) == null;
                        continue;
                    }
                    if (!Applicable(k, st)) continue;
                    string d = Checks.Compare(want, k.Run(r), r, k.Check == Checked.PiecesOnly);
                    if (d != null) {
                        notes.WriteLine("MISMATCH row {0}, {1}: {2}", r.Name, k.Name, d);
                        ok = false;
                    }
                }
            }
            string inDomain = agent.Check(rows.ConvertAll(st => st.Row.Name).ToArray());
            if (inDomain != "") {
                notes.WriteLine("MISMATCH " + inDomain);
                ok = false;
            }
            return ok;
        }

        // ---- Timing ----

        static void Measure(List<RowState> rows, Contender[] contenders, int rounds, double sampleNs)
        {
            foreach (RowState st in rows) {
                st.Cells = new Cell[contenders.Length];
                for (int c = 0; c < contenders.Length; c++) {
                    if (!Applicable(contenders[c], st)) continue;
                    st.Cells[c] = new Cell { Contender = c, Iterations = contenders[c].Calibrate(st, sampleNs) };
                }
            }
            for (int round = 0; round < rounds; round++) {
                foreach (RowState st in rows) {
                    var present = Array.FindAll(st.Cells, cell => cell != null);
                    for (int k = 0; k < present.Length; k++) {
                        Cell cell = present[(k + round) % present.Length];
                        cell.Samples.Add(contenders[cell.Contender].NsPerCall(st, cell.Iterations));
                    }
                }
                if (!Console.IsErrorRedirected) Console.Error.Write("\rround {0}/{1}", round + 1, rounds);
            }
            if (!Console.IsErrorRedirected) Console.Error.WriteLine();
        }

        static Dictionary<string, double[]> SamplesOf(List<RowState> rows)
        {
            Dictionary<string, double[]> run = Results.NewRun();
            foreach (RowState st in rows) {
                foreach (Cell cell in st.Cells) {
                    if (cell != null) Results.Add(run, st.Row.Name, cell.Contender, cell.Samples.ToArray());
                }
            }
            return run;
        }

        // ---- Report ----

        sealed class Tables
        {
            public List<Row> Rows;
            public Contender[] Contenders;
            public Results Results;

            public Figure Ns(string row, int c) { return Results.Ns(row, c); }

            public Figure Ratio(string row, int a, int b) { return Results.Ratio(row, a, b); }
        }

        // The library through both bindings, side by side, against the managed splitter and
        // the two floors.
        static List<string[]> LibraryTable(Tables t)
        {
            var table = new List<string[]> { new[] { "row", "input", "pieces", "public, ns", "raw, ns",
                                                     "public / managed", "raw / managed", "public / C# floor",
                                                     "raw / C# floor", "public / native floor", "raw / native floor" } };
            foreach (Row r in t.Rows) {
                var line = new List<string> { r.Name, r.Description, r.Pieces.ToString(Inv),
                                              Report.NsText(t.Ns(r.Name, LibPublic)), Report.NsText(t.Ns(r.Name, LibRaw)) };
                foreach (int reference in new[] { Managed, AllocFloor, NativeFloorC }) {
                    line.Add(Report.RatioText(t.Ratio(r.Name, LibPublic, reference)));
                    line.Add(Report.RatioText(t.Ratio(r.Name, LibRaw, reference)));
                }
                table.Add(line.ToArray());
            }
            return table;
        }

        // The other contenders: ns per call and their ratio to the managed splitter.
        static List<string[]> ContendersTable(Tables t)
        {
            int[] shown = { Managed, ManagedSkip, Split, AllocFloor, NativeFloorC };
            var head = new List<string> { "row" };
            foreach (int c in shown) head.Add(t.Contenders[c].Name + ", ns");
            var table = new List<string[]> { head.ToArray() };
            foreach (Row r in t.Rows) {
                var line = new List<string> { r.Name };
                foreach (int c in shown) {
                    if (!t.Results.Has(r.Name, c)) {
                        line.Add(c == Split ? (r.Spacers.Length > 0 ? "n/a (spacers)" : "n/a (differs)") : "n/a");
                    } else if (c == Managed) {
                        line.Add(Report.NsText(t.Ns(r.Name, c)));
                    } else {
                        line.Add(Report.NsText(t.Ns(r.Name, c)) + " (" +
                                 Report.Ratio(t.Ratio(r.Name, c, Managed).Mid) + ")");
                    }
                }
                table.Add(line.ToArray());
            }
            return table;
        }

        // The library in the second domain against the same row in the root domain.
        static List<string[]> DomainTable(Tables t)
        {
            var table = new List<string[]> { new[] { "row", "public, root", "public, second domain", "second / root",
                                                     "raw, root", "raw, second domain", "second / root" } };
            foreach (Row r in t.Rows) {
                table.Add(new[] { r.Name, Report.NsText(t.Ns(r.Name, LibPublic)), Report.NsText(t.Ns(r.Name, DomainPublic)),
                                  Report.RatioText(t.Ratio(r.Name, DomainPublic, LibPublic)),
                                  Report.NsText(t.Ns(r.Name, LibRaw)), Report.NsText(t.Ns(r.Name, DomainRaw)),
                                  Report.RatioText(t.Ratio(r.Name, DomainRaw, LibRaw)) });
            }
            return table;
        }

        // The speed targets, each through both bindings.
        static List<string[]> TargetsTable(Tables t)
        {
            var table = new List<string[]> { new[] { "target", "limit", "public binding", "raw binding" } };
            Func<string, int, string, double, double, string[]> ratio = (row, reference, what, publicLimit,
                                                                         rawLimit) => new[] {
                "row " + row + " / " + what,
                publicLimit == rawLimit ? "<= " + Report.Ratio(publicLimit)
                                        : "<= " + Report.Ratio(publicLimit) + " public, " + Report.Ratio(rawLimit) + " raw",
                Report.Verdict(t.Ratio(row, LibPublic, reference), publicLimit, Report.RatioText),
                Report.Verdict(t.Ratio(row, LibRaw, reference), rawLimit, Report.RatioText)
            };
            table.Add(ratio("a", Managed, "managed splitter", 0.9, 0.8));
            table.Add(ratio("b", Managed, "managed splitter", 0.45, 0.45));
            table.Add(ratio("d", Managed, "managed splitter", 0.85, 0.85));
            table.Add(ratio("d1k", Managed, "managed splitter", 0.85, 0.85));
            table.Add(ratio("c", AllocFloor, "C# alloc floor", 1.15, 1.15));
            table.Add(ratio("c10k", AllocFloor, "C# alloc floor", 1.1, 1.1));
            // A call's fixed cost: the short message near what C# cannot go below, and the
            // empty subject near the managed splitter (the public binding adds its own
            // transition, the runtime's).
            table.Add(new[] { "row a / C# alloc floor", "<= 1.08 raw", "",
                              Report.Verdict(t.Ratio("a", LibRaw, AllocFloor), 1.08, Report.RatioText) });
            table.Add(ratio("empty", Managed, "managed splitter", 2.2, 1.0));
            table.Add(new[] { "public - raw, empty subject, ns per call", "<= 100",
                              Report.Verdict(t.Results.Difference("empty", LibPublic, LibRaw), 100, Report.NsRange), "" });
            table.Add(new[] { "second domain / root domain, worst row", "<= 1.10",
                              WorstDomainRow(t, DomainPublic, LibPublic), WorstDomainRow(t, DomainRaw, LibRaw) });
            return table;
        }

        static string WorstDomainRow(Tables t, int inDomain, int inRoot)
        {
            Figure worst = Figure.None;
            string name = null;
            foreach (Row r in t.Rows) {
                Figure f = t.Ratio(r.Name, inDomain, inRoot);
                if (!f.Missing && (worst.Missing || f.Mid > worst.Mid)) {
                    worst = f;
                    name = r.Name;
                }
            }
            return Report.Verdict(worst, 1.1, f => Report.Ratio(f.Mid) + ", row " + name + " (" + Report.Ratio(f.Lo) + "-" +
                                                   Report.Ratio(f.Hi) + ")");
        }

        // Row d1k per piece: which part of making a piece costs what.
        static List<string[]> BreakdownTable(Tables t, Row d)
        {
            var table = new List<string[]> { new[] { "path (row " + d.Name + ")", "ns per piece", "/ C# alloc floor" } };
            var shown = new List<int> { Managed, AllocFloor, CsSubstring, CsBox, LibPublic, LibRaw, NativeFloorC };
            for (int v = 0; v < Variants.Names.Length; v++) shown.Add(FirstVariant + v);
            foreach (int c in shown) {
                table.Add(new[] { t.Contenders[c].Name, (t.Ns(d.Name, c).Mid / d.Pieces).ToString("0.0", Inv),
                                  Report.Ratio(t.Ratio(d.Name, c, AllocFloor).Mid) });
            }
            return table;
        }

        // The speed targets the report shows as SHORT: "target, binding: figure".
        static List<string> Missed(List<string[]> targets)
        {
            var missed = new List<string>();
            for (int li = 1; li < targets.Count; li++) {
                for (int c = 2; c < targets[li].Length; c++) {
                    if (targets[li][c].StartsWith("SHORT", StringComparison.Ordinal)) {
                        missed.Add(targets[li][0] + ", " + targets[0][c] + ": " + targets[li][c]);
                    }
                }
            }
            return missed;
        }

        // The tables on stdout; the lines around them go to `notes` (stderr with --markdown).
        // Returns the targets missed.
        static List<string> PrintReport(Tables t, bool markdown, TextWriter notes)
        {
            notes.WriteLine();
            notes.WriteLine("Machine: " + Report.Machine());
            notes.WriteLine("ns per call (± half the spread) and ratios (spread in brackets): " + Report.Method(t.Results) +
                            "; a ratio is the median of the per-round ratios of its two cells.");
            List<string[]> targets = TargetsTable(t);
            var tables = new List<Tuple<string, List<string[]>, int>> {
                Tuple.Create("The library through both bindings:", LibraryTable(t), 2),
                Tuple.Create("Every contender (ratio to the managed splitter):", ContendersTable(t), 1),
                Tuple.Create("The library in a second application domain, after its first split there:", DomainTable(t), 1),
                Tuple.Create("Targets, the project's own goals for the library (SHORT: missed; only --check " +
                                 "fails on it):", targets, 2),
            };
            Row d = t.Rows.Find(r => r.Name == BreakdownRow);
            if (d != null) tables.Add(Tuple.Create("Per piece:", BreakdownTable(t, d), 1));
            Report.PrintTables(tables, markdown, notes);
            List<string> missed = Missed(targets);
            if (missed.Count > 0) {
                notes.WriteLine();
                notes.WriteLine("{0} of the project's targets missed: {1}.", missed.Count, string.Join("; ", missed));
            }
            return missed;
        }

        // --check: a missed target fails the run, after the whole report.
        static int Status(Options o, List<string> missed)
        {
            if (!o.Check || missed.Count == 0) return 0;
            Console.Error.WriteLine("qvk-bench: --check: {0} of the project's targets missed", missed.Count);
            return 1;
        }

        // ---- Callgrind ----

        // Under callgrind: each contender's calls on the row in a window of their own, after
        // a warm-up window of the very same code (Loops.Window).
        static int RunCallgrind(RowState st, Contender[] contenders, int calls)
        {
            // Enough calls that a collection falling into one window or another moves its
            // count little, few enough that a row runs in seconds under callgrind.
            if (calls <= 0) calls = st.Row.Text.Length <= 10000 ? 100 : (st.Row.Pieces <= 10000 ? 20 : 3);
            var windows = new List<Tuple<Contender, string>>();
            for (int c = 0; c < contenders.Length; c++) {
                if (!Applicable(contenders[c], st)) continue;
                windows.Add(Tuple.Create(contenders[c], c.ToString("00", Inv) + " " + contenders[c].Name));
            }
            windows.Add(Tuple.Create((Contender) new Local<NoCall>(new NoCall(), "", Checked.Not),
                                     "99 the loop and the window alone"));
            foreach (Tuple<Contender, string> w in windows) {
                string label = st.Row.Name + "|" + w.Item2 + "|" + calls.ToString(Inv);
                w.Item1.Window(st, 2, Loops.WarmUpLabel);
                w.Item1.Window(st, calls, label);
            }
            return 0;
        }

        // ---- Entry ----

        const string Usage =
            "usage: qvk-bench [--quick] [--markdown] [--check] [--runs N] [--rounds N] [--sample-ms MS]\n" +
            "                 [--rows ROW,ROW,...]\n" +
            "       qvk-bench --threads [--quick] [--markdown] [--runs N] [--rounds N] [--window-ms MS]\n" +
            "                 [--rows ROW,ROW,...]\n" +
            "       qvk-bench --domains [N] [--quick] [--markdown] [--check] [--runs N] [--rounds N]\n" +
            "                 [--sample-ms MS]\n" +
            "       qvk-bench --callgrind ROW [--calls N]\n" +
            "       qvk-bench -h|--help";

        // What the report compares, first on its standard output.
        const string Headline =
            "qvk-bench: the qvkhelpers library's ParseString2List, through its public and raw bindings, " +
            "against a managed C# splitter with the same rules (the code it replaces), String.Split, and " +
            "two floors that only cut the pieces, in C# and natively; every result checked first, each " +
            "row timed in the root domain and in a second one.";

        sealed class Options
        {
            public bool Quick, Markdown, Check, Help, CallgrindChild, Threads;
            public int Runs, Rounds, Calls, WindowMs;  // 0: the default
            public int Domains;                        // 0: not the domains mode
            public double SampleMs;                    // 0: the default
            public string[] Rows;                      // null: every row
            public string Callgrind;
            public string RunOut;    // a run made for a parent: its samples go to this file
            public string Nursery;   // a threads run's: read by the native host, which set it up
            public string Scenario;  // a domains run's
        }

        sealed class UsageError : Exception
        {
            public UsageError(string message) : base(message)
            {
            }
        }

        // The options after the program name; a UsageError for anything unknown, a missing
        // or malformed value, or a row name the corpus does not have.
        static Options ParseArguments(string[] args, ICollection<string> rowNames)
        {
            var o = new Options();
            for (int i = 1; i < args.Length; i++) {
                string arg = args[i];
                switch (arg) {
                case "--quick": o.Quick = true; break;
                case "--markdown": o.Markdown = true; break;
                case "--check": o.Check = true; break;
                case "-h":
                case "--help": o.Help = true; break;
                case "--callgrind-child": o.CallgrindChild = true; break;
                case "--run-out": o.RunOut = Value(args, ref i); break;
                case "--threads": o.Threads = true; break;
                case "--nursery": o.Nursery = Value(args, ref i); break;
                case "--window-ms": o.WindowMs = PositiveInt(arg, Value(args, ref i)); break;
                case "--domains": o.Domains = DomainCount(args, ref i); break;
                case "--scenario": o.Scenario = Value(args, ref i); break;
                case "--runs": o.Runs = PositiveInt(arg, Value(args, ref i)); break;
                case "--rounds": o.Rounds = PositiveInt(arg, Value(args, ref i)); break;
                case "--calls": o.Calls = PositiveInt(arg, Value(args, ref i)); break;
                case "--sample-ms": o.SampleMs = PositiveNumber(arg, Value(args, ref i)); break;
                case "--rows": o.Rows = RowList(Value(args, ref i), rowNames); break;
                case "--callgrind": o.Callgrind = RowName(Value(args, ref i), rowNames); break;
                default: throw new UsageError("unknown option " + arg);
                }
            }
            if (o.Threads && o.Domains > 0) throw new UsageError("--threads and --domains are separate modes");
            if ((o.Threads || o.Domains > 0) && o.Callgrind != null) {
                throw new UsageError("--callgrind counts the side-by-side benchmark alone");
            }
            if (o.WindowMs > 0 && !o.Threads) throw new UsageError("--window-ms is for --threads");
            if (o.Threads && o.Check) throw new UsageError("--threads has no targets for --check");
            if (o.Threads && o.SampleMs > 0) throw new UsageError("--threads times windows (--window-ms), not samples");
            if (o.Domains > 0 && o.Rows != null) throw new UsageError("--domains splits row a alone");
            return o;
        }

        // The argument after option args[i], which it consumes.
        static string Value(string[] args, ref int i)
        {
            if (i + 1 >= args.Length) throw new UsageError(args[i] + " needs a value");
            return args[++i];
        }

        // --domains and the number after it, if one follows.
        static int DomainCount(string[] args, ref int i)
        {
            if (i + 1 < args.Length && args[i + 1].Length > 0 && char.IsDigit(args[i + 1][0])) {
                return PositiveInt(args[i], args[++i]);
            }
            return DomainsMode.DefaultDomains;
        }

        static int PositiveInt(string option, string text)
        {
            int n;
            if (!int.TryParse(text, NumberStyles.None, Inv, out n) || n <= 0) {
                throw new UsageError(option + " needs a positive whole number, not '" + text + "'");
            }
            return n;
        }

        static double PositiveNumber(string option, string text)
        {
            double x;
            if (!double.TryParse(text, NumberStyles.AllowDecimalPoint, Inv, out x) || !(x > 0) || double.IsInfinity(x)) {
                throw new UsageError(option + " needs a positive number, not '" + text + "'");
            }
            return x;
        }

        // Comma-separated row names, each one of the corpus's, at least one.
        static string[] RowList(string text, ICollection<string> rowNames)
        {
            string[] names = text.Split(new[] { ',' }, StringSplitOptions.RemoveEmptyEntries);
            if (names.Length == 0) {
                throw new UsageError("--rows names no row (rows: " + string.Join(" ", rowNames) + ")");
            }
            foreach (string name in names) {
                RowName(name, rowNames);
            }
            return names;
        }

        static string RowName(string name, ICollection<string> rowNames)
        {
            if (!rowNames.Contains(name)) {
                throw new UsageError("no row '" + name + "' (rows: " + string.Join(" ", rowNames) + ")");
            }
            return name;
        }

        // The rows benchmarked: the corpus's, or those --rows (or --callgrind) names.
        static List<Row> ChosenRows(List<Row> corpus, Options o)
        {
            string[] names = o.CallgrindChild ? new[] { o.Callgrind } : o.Rows;
            return names == null ? corpus : corpus.FindAll(r => Array.IndexOf(names, r.Name) >= 0);
        }

        public static int Main()
        {
            // The tables hold a few characters beyond ASCII (±), whatever the locale says.
            Console.OutputEncoding = new System.Text.UTF8Encoding(false);
            List<Row> corpus = Corpus.Rows();
            var rowNames = corpus.ConvertAll(r => r.Name);
            Options o;
            try {
                o = ParseArguments(Environment.GetCommandLineArgs(), rowNames);
            } catch (UsageError e) {
                Console.Error.WriteLine("qvk-bench: " + e.Message);
                Console.Error.WriteLine(Usage);
                return 2;
            }
            if (o.Help) {
                var help = new WrappingWriter(Console.Out, Report.TextColumns);
                help.WriteLine(Headline);
                help.WriteLine();
                help.WriteLine(Usage);
                help.WriteLine("rows: " + string.Join(" ", rowNames));
                help.WriteLine("--check: status 1 when a speed target is missed; the targets are the project's own " +
                               "goals for the library, not a standard.");
                help.WriteLine("--threads: calls per second with 1, 4, 8 and 12 threads splitting at once (rows " +
                               string.Join(",", ThreadsMode.DefaultRows) + " unless --rows), with the default nursery " +
                               "and a 32 MB one, each run in a process of its own.");
                help.WriteLine("--domains [N]: a short split in the first and the last of N live script domains " +
                               "(default " + DomainsMode.DefaultDomains + "; a domain takes about 0.15 s to make), and " +
                               "the resident memory per live domain, the library's against the managed splitter's.");
                help.Flush();
                return 0;
            }
            if (o.Threads) return Threads(o, corpus);
            if (o.Domains > 0) return Domains(o);
            int rounds = o.Rounds > 0 ? o.Rounds : (o.Quick ? 2 : 21);
            double sampleMs = o.SampleMs > 0 ? o.SampleMs : (o.Quick ? 0.2 : 15);
            int runs = o.Quick || o.CallgrindChild || o.RunOut != null ? 1 : (o.Runs > 0 ? o.Runs : 3);
            List<Row> rows = ChosenRows(corpus, o);
            // With --markdown, and in a run made for a parent, stdout carries the tables
            // alone (or nothing); everything else goes to stderr. Plain text keeps to the
            // report's width.
            TextWriter notes = o.Markdown || o.RunOut != null ? Console.Error
                                                              : new WrappingWriter(Console.Out, Report.TextColumns);
            if (o.RunOut == null && !o.CallgrindChild) {
                notes.WriteLine(Headline);
                notes.WriteLine();
            }
            if (runs > 1) {
                return RunInProcesses(o, runs, rounds, sampleMs, rows, notes);
            }

            // The library's method listing goes nowhere: stdout is the report's.
            Host.KeepListingOffStdout(() => {
                Native.QVKHelperInitialize(null, typeof(LSL_String));
                FloorNative.QVKHelperInitialize(null, typeof(LSL_String));
            }, false);
            Variants.Setup(typeof(LSL_String));

            AppDomain second = SecondDomain.Create();
            try {
                DomainAgent agent = SecondDomain.AgentIn(second);
                Contender[] contenders = MakeContenders(agent);
                var states = new List<RowState>();
                foreach (Row r in rows) states.Add(new RowState { Row = r, Index = states.Count });

                bool ok = CheckAll(states, contenders, agent, notes);
                notes.WriteLine(ok ? "All contenders agree on every row, in both domains."
                                   : "Results disagree: see MISMATCH lines.");
                if (!ok) return 1;
                if (o.CallgrindChild) return RunCallgrind(states[0], contenders, o.Calls);

                Measure(states, contenders, rounds, sampleMs * 1e6);
                if (o.RunOut != null) {
                    Results.Write(o.RunOut, rounds, SamplesOf(states));
                    return 0;
                }
                var results = new Results { Rounds = rounds };
                results.Runs.Add(SamplesOf(states));
                return Status(o, PrintReport(new Tables { Rows = rows, Contenders = contenders, Results = results },
                                             o.Markdown, notes));
            } finally {
                AppDomain.Unload(second);
            }
        }

        // The library bound to the LSL string type, its method listing sent nowhere: stdout is
        // the report's.
        internal static void InitializeLibrary()
        {
            Host.KeepListingOffStdout(() => Native.QVKHelperInitialize(null, typeof(LSL_String)), false);
        }

        // The threads mode (Threads.cs): a run for a parent, or the runs and the report.
        static int Threads(Options o, List<Row> corpus)
        {
            string[] names = o.Rows ?? ThreadsMode.DefaultRows;
            List<Row> rows = corpus.FindAll(r => Array.IndexOf(names, r.Name) >= 0);
            int rounds = o.Rounds > 0 ? o.Rounds : (o.Quick ? 1 : 5);
            int windowMs = o.WindowMs > 0 ? o.WindowMs : (o.Quick ? 20 : 100);
            if (o.RunOut != null) return ThreadsMode.Child(rows, o.Quick, rounds, windowMs, o.RunOut);
            TextWriter notes = o.Markdown ? Console.Error : new WrappingWriter(Console.Out, Report.TextColumns);
            int runs = o.Quick ? 1 : (o.Runs > 0 ? o.Runs : 3);
            int status = ThreadsMode.Parent(rows, names, o.Quick, o.Markdown, runs, rounds, windowMs, notes);
            notes.Flush();
            return status;
        }

        // The domains mode (ManyDomains.cs): one scenario for a parent, or the runs and the
        // report.
        static int Domains(Options o)
        {
            // Making the domains takes most of the run: more rounds than the side-by-side
            // benchmark's cost little.
            int rounds = o.Rounds > 0 ? o.Rounds : (o.Quick ? 2 : 61);
            double sampleMs = o.SampleMs > 0 ? o.SampleMs : (o.Quick ? 0.2 : 15);
            if (o.RunOut != null) return DomainsMode.Child(o.Scenario, o.Domains, rounds, sampleMs, o.RunOut);
            TextWriter notes = o.Markdown ? Console.Error : new WrappingWriter(Console.Out, Report.TextColumns);
            int runs = o.Quick ? 1 : (o.Runs > 0 ? o.Runs : 1);
            int status = DomainsMode.Parent(o.Domains, o.Markdown, o.Check, runs, rounds, sampleMs, notes);
            notes.Flush();
            return status;
        }

        // `runs` runs of the benchmark, each in a process of its own (a fresh runtime, heap
        // and compiled code: what differs from one start of an engine to the next), one
        // after the other; then the tables of all of them.
        static int RunInProcesses(Options o, int runs, int rounds, double sampleMs, List<Row> rows, TextWriter notes)
        {
            var results = new Results { Rounds = rounds };
            for (int k = 1; k <= runs; k++) {
                Console.Error.WriteLine("run {0}/{1}:", k, runs);
                var args = new List<string> { "--rounds", rounds.ToString(Inv), "--sample-ms", sampleMs.ToString("R", Inv) };
                if (o.Rows != null) args.AddRange(new[] { "--rows", string.Join(",", o.Rows) });
                int status = Spawn.RunInto(results, args, string.Format(Inv, "run {0} of {1}", k, runs));
                if (status != 0) return status;
            }
            Contender[] contenders = MakeContenders(null);
            return Status(o, PrintReport(new Tables { Rows = rows, Contenders = contenders, Results = results },
                                         o.Markdown, notes));
        }
    }
}
