// The side-by-side benchmark. Every contender splits (or, for the floors, only cuts) the
// same corpus rows in one process on one runtime; before anything is timed, each result
// is checked against the managed splitter's. Timing: interleaved rounds (every cell once
// per round, the order rotated), the median of the per-round figures, so that the noise of
// a shared machine hits all contenders alike.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Reflection;
using System.Text;
using QVK;
using QVKHost;

namespace QVKBench
{
    public static class Bench
    {
        // What the library is compared with, in table order.
        const int LibPublic = 0, LibRaw = 1, Managed = 2, ManagedSkip = 3, Split = 4, AllocFloor = 5, NativeFloor = 6,
                  MainCount = 7;
        // Row d1k only: the per-piece breakdown.
        const int CsSubstring = 7, CsBox = 8, FirstVariant = 9;

        static readonly string[] MainNames = { "library (public)", "library (raw)", "managed splitter",
                                               "managed + IndexOfAny", "String.Split + box", "C# alloc floor",
                                               "native floor" };

        const string BreakdownRow = "d1k";

        static readonly Action self = () => { };
        static readonly CultureInfo Inv = CultureInfo.InvariantCulture;
        // The last result of a timed loop: keeps every call observable.
        public static object Sink;

        sealed class Cell
        {
            public Row Row;
            public int Contender;
            public int Iterations;
            public List<double> Samples = new List<double>();  // ns per call, one per round
            public double Median;
        }

        sealed class RowState
        {
            public Row Row;
            public string[] SplitSeparators;  // the separators unwrapped, for String.Split
            public bool SplitComparable;      // String.Split gives the same result
            public string SplitNote = "n/a (spacers)";
            public Cell[] Cells = new Cell[FirstVariant + Variants.Names.Length];
        }

        static string Name(int c)
        {
            if (c < MainCount) return MainNames[c];
            if (c == CsSubstring) return "C# Substring only";
            if (c == CsBox) return "C# box only (new LSL_String)";
            return Variants.Names[c - FirstVariant];
        }

        static object[] RunOnce(int c, RowState st)
        {
            Row r = st.Row;
            object[] result = null;
            Exception e = null;
            switch (c) {
            case LibPublic: e = Native.ParseString2List(self, r.Text, r.Separators, r.Spacers, r.KeepNulls, out result); break;
            case LibRaw: e = RawNative.ParseString2List(self, r.Text, r.Separators, r.Spacers, r.KeepNulls, out result); break;
            case Managed: return ManagedSplitter.Split(r.Text, r.Separators, r.Spacers, r.KeepNulls);
            case ManagedSkip: return ManagedSplitter.SplitSkipping(r.Text, r.Separators, r.Spacers, r.KeepNulls);
            case Split: return SplitAndBox(r.Text, st.SplitSeparators, r.KeepNulls);
            case AllocFloor: return CsFloor(r.Text, r.Bounds);
            case NativeFloor: e = FloorNative.QVKBenchMakePieces(self, r.Text, r.Bounds, out result); break;
            case CsSubstring: return CsSubstrings(r.Text, r.Bounds);
            case CsBox: return CsBoxes(r.Text, r.Bounds);
            default:
                if (Variants.MakePieces(c - FirstVariant, r.Text, r.Bounds, out result) != 0) {
                    throw new OutOfMemoryException(Name(c));
                }
                break;
            }
            if (e != null) {
                throw new InvalidOperationException(Name(c) + " failed on row " + r.Name, e);
            }
            return result;
        }

        // The runtime's own splitter, then one box per piece. String.Split keeps the empty
        // piece after a final separator, which the LSL rules never store: dropped here.
        static object[] SplitAndBox(string s, string[] separators, int keepNulls)
        {
            string[] parts = s.Split(separators, keepNulls != 0 ? StringSplitOptions.None
                                                                : StringSplitOptions.RemoveEmptyEntries);
            int n = parts.Length;
            if (keepNulls != 0 && n > 0 && parts[n - 1].Length == 0) {
                n--;
            }
            var result = new object[n];
            for (int i = 0; i < n; i++) {
                result[i] = new LSL_String(parts[i]);
            }
            return result;
        }

        static object[] CsFloor(string s, int[] b)
        {
            var result = new object[b.Length / 2];
            for (int i = 0; i < result.Length; i++) {
                result[i] = new LSL_String(s.Substring(b[2 * i], b[2 * i + 1]));
            }
            return result;
        }

        static object[] CsSubstrings(string s, int[] b)
        {
            var result = new object[b.Length / 2];
            for (int i = 0; i < result.Length; i++) {
                result[i] = s.Substring(b[2 * i], b[2 * i + 1]);
            }
            return result;
        }

        static object[] CsBoxes(string s, int[] b)
        {
            var result = new object[b.Length / 2];
            for (int i = 0; i < result.Length; i++) {
                result[i] = new LSL_String(s);
            }
            return result;
        }

        // ---- Checking ----

        static bool IsSpacer(object o, Row r)
        {
            foreach (object sp in r.Spacers) {
                if (ReferenceEquals(o, sp)) return true;
            }
            return false;
        }

        // null when `got` is `want` (pieces equal as text and new, spacers the very objects),
        // else what differs. piecesOnly: `want`'s spacers are left out first.
        static string Compare(object[] want, object[] got, Row r, bool piecesOnly)
        {
            if (got == null) return "no result";
            var w = new List<object>();
            foreach (object o in want) {
                if (!piecesOnly || !IsSpacer(o, r)) w.Add(o);
            }
            if (w.Count != got.Length) return "length " + got.Length + ", expected " + w.Count;
            for (int i = 0; i < got.Length; i++) {
                if (IsSpacer(w[i], r)) {
                    if (!ReferenceEquals(w[i], got[i])) return "element " + i + " is not the spacer object itself";
                    continue;
                }
                if (!(got[i] is LSL_String) || IsSpacer(got[i], r)) return "element " + i + " is not a new LSL string";
                string a = ((LSL_String)w[i]).m_string, b = ((LSL_String)got[i]).m_string;
                if (!string.Equals(a, b)) return "element " + i + " is '" + b + "', expected '" + a + "'";
            }
            return null;
        }

        // Checks every applicable contender on every row; false on any disagreement.
        static bool CheckAll(List<RowState> rows, bool breakdown, TextWriter notes)
        {
            bool ok = true;
            foreach (RowState st in rows) {
                Row r = st.Row;
                object[] want = RunOnce(Managed, st);
                string d;
                for (int c = 0; c < st.Cells.Length; c++) {
                    if (!Applicable(c, st, breakdown) || c == Managed || c == Split) continue;
                    // Only the contenders that make the same pieces are checked; the
                    // breakdown's partial paths (strings only, boxes only) are not.
                    bool fullPieces = c == AllocFloor || c == NativeFloor || c == FirstVariant + 5 ||
                                      c == FirstVariant + 6 || c == FirstVariant + 7;
                    if (c != LibPublic && c != LibRaw && c != ManagedSkip && !fullPieces) continue;
                    d = Compare(want, RunOnce(c, st), r, fullPieces);
                    if (d != null) {
                        notes.WriteLine("MISMATCH row {0}, {1}: {2}", r.Name, Name(c), d);
                        ok = false;
                    }
                }
                if (r.Spacers.Length == 0) {
                    d = Compare(want, RunOnce(Split, st), r, false);
                    st.SplitComparable = d == null;
                    st.SplitNote = d == null ? null : "n/a (differs: " + d + ")";
                }
            }
            return ok;
        }

        static bool Applicable(int c, RowState st, bool breakdown)
        {
            if (c == Split) return st.SplitComparable;
            if (c < MainCount) return true;
            return breakdown && st.Row.Name == BreakdownRow;
        }

        // ---- Timing ----

        static double NsPerCall(int c, RowState st, int iterations)
        {
            long t0 = Stopwatch.GetTimestamp();
            for (int i = 0; i < iterations; i++) {
                Sink = RunOnce(c, st);
            }
            long t1 = Stopwatch.GetTimestamp();
            return (t1 - t0) * (1e9 / Stopwatch.Frequency) / iterations;
        }

        static int Calibrate(int c, RowState st, double sampleNs)
        {
            NsPerCall(c, st, 2);  // compiled and warm
            int n = 1;
            double elapsed;
            while ((elapsed = NsPerCall(c, st, n) * n) < sampleNs / 8 && n < (1 << 24)) {
                n *= 2;
            }
            return Math.Max(1, (int)(sampleNs / (elapsed / n)));
        }

        static double MedianOf(List<double> xs)
        {
            var s = new List<double>(xs);
            s.Sort();
            int n = s.Count;
            return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
        }

        static void Measure(List<RowState> rows, bool breakdown, int rounds, double sampleNs)
        {
            foreach (RowState st in rows) {
                for (int c = 0; c < st.Cells.Length; c++) {
                    if (!Applicable(c, st, breakdown)) continue;
                    st.Cells[c] = new Cell { Row = st.Row, Contender = c, Iterations = Calibrate(c, st, sampleNs) };
                }
            }
            for (int round = 0; round < rounds; round++) {
                foreach (RowState st in rows) {
                    var present = new List<Cell>();
                    foreach (Cell cell in st.Cells) {
                        if (cell != null) present.Add(cell);
                    }
                    for (int k = 0; k < present.Count; k++) {
                        Cell cell = present[(k + round) % present.Count];
                        cell.Samples.Add(NsPerCall(cell.Contender, st, cell.Iterations));
                    }
                }
                if (!Console.IsErrorRedirected) Console.Error.Write("\rround {0}/{1}", round + 1, rounds);
            }
            if (!Console.IsErrorRedirected) Console.Error.WriteLine();
            foreach (RowState st in rows) {
                foreach (Cell cell in st.Cells) {
                    if (cell != null) cell.Median = MedianOf(cell.Samples);
                }
            }
        }

        // ---- Report ----

        static string Ns(double ns)
        {
            return ns >= 100 ? ns.ToString("#,0", Inv) : ns.ToString("0.0", Inv);
        }

        static string Ratio(double r)
        {
            return r < 0.1 ? r.ToString("0.000", Inv) : r.ToString("0.00", Inv);
        }

        static string CellText(RowState st, int c)
        {
            Cell cell = st.Cells[c];
            if (cell == null) return c == Split ? st.SplitNote : "n/a";
            if (c == Managed) return Ns(cell.Median);
            return Ns(cell.Median) + " (" + Ratio(cell.Median / st.Cells[Managed].Median) + ")";
        }

        static void PrintTable(List<string[]> table, bool markdown)
        {
            int cols = table[0].Length;
            var width = new int[cols];
            foreach (string[] line in table) {
                for (int i = 0; i < cols; i++) width[i] = Math.Max(width[i], line[i].Length);
            }
            for (int li = 0; li < table.Count; li++) {
                var sb = new StringBuilder(markdown ? "| " : "");
                for (int i = 0; i < cols; i++) {
                    string text = table[li][i];
                    sb.Append(i < 2 ? text.PadRight(width[i]) : text.PadLeft(width[i]));
                    sb.Append(markdown ? " | " : "  ");
                }
                Console.WriteLine(sb.ToString().TrimEnd());
                if (markdown && li == 0) {
                    var rule = new StringBuilder("|");
                    for (int i = 0; i < cols; i++) rule.Append(i < 2 ? "---|" : "---:|");
                    Console.WriteLine(rule);
                }
            }
        }

        static string Machine()
        {
            string model = "unknown processor";
            try {
                foreach (string line in File.ReadAllLines("/proc/cpuinfo")) {
                    if (line.StartsWith("model name", StringComparison.Ordinal)) {
                        model = line.Substring(line.IndexOf(':') + 1).Trim();
                        break;
                    }
                }
            } catch (IOException) {
            }
            string runtime = "Mono";
            Type mono = Type.GetType("Mono.Runtime");
            MethodInfo display = mono == null ? null : mono.GetMethod("GetDisplayName", BindingFlags.NonPublic | BindingFlags.Static);
            if (display != null) runtime = "Mono " + display.Invoke(null, null);
            return string.Format(Inv, "{0}, {1} logical CPUs; {2}; {3:yyyy-MM-dd} UTC", model,
                                 Environment.ProcessorCount, runtime, DateTime.UtcNow);
        }

        // The tables on stdout; the lines around them go to `notes` (stderr with --markdown).
        static void Report(List<RowState> rows, int rounds, bool markdown, bool breakdown, TextWriter notes)
        {
            notes.WriteLine();
            notes.WriteLine(markdown ? "Machine: " + Machine() + "; median of " + rounds + " interleaved rounds."
                                     : "Machine: " + Machine());
            notes.WriteLine(markdown ? "" : "ns per call, median of " + rounds +
                                            " interleaved rounds; (ratio to the managed splitter)");
            var table = new List<string[]>();
            var head = new List<string> { "row", "input", "pieces" };
            for (int c = 0; c < MainCount; c++) head.Add(MainNames[c]);
            table.Add(head.ToArray());
            foreach (RowState st in rows) {
                var line = new List<string> { st.Row.Name, st.Row.Description, st.Row.Pieces.ToString(Inv) };
                for (int c = 0; c < MainCount; c++) line.Add(CellText(st, c));
                table.Add(line.ToArray());
            }
            PrintTable(table, markdown);

            Console.WriteLine();
            notes.WriteLine("Targets (library / managed splitter unless noted):");
            notes.WriteLine();
            var targets = new List<string[]> { new[] { "target", "limit", "public binding", "raw binding" } };
            Func<string, RowState> row = name => rows.Find(s => s.Row.Name == name);
            Func<RowState, int, double> med = (st, c) => st == null || st.Cells[c] == null ? double.NaN : st.Cells[c].Median;
            Func<double, double, string> verdict = (v, limit) =>
                double.IsNaN(v) ? "n/a" : (v <= limit ? "PASS " : "SHORT ") + Ratio(v);
            foreach (var t in new[] { Tuple.Create("a", 1.0), Tuple.Create("b", 0.8), Tuple.Create("c", 0.05),
                                      Tuple.Create("d", 2.0) }) {
                RowState st = row(t.Item1);
                targets.Add(new[] { "row (" + t.Item1 + ")", "<= " + t.Item2.ToString("0.0#", Inv),
                                    verdict(med(st, LibPublic) / med(st, Managed), t.Item2),
                                    verdict(med(st, LibRaw) / med(st, Managed), t.Item2) });
            }
            targets.Add(new[] { "row (e): 16 / 1 delimiters", "<= 1.3",
                                verdict(med(row("e16"), LibPublic) / med(row("e1"), LibPublic), 1.3),
                                verdict(med(row("e16"), LibRaw) / med(row("e1"), LibRaw), 1.3) });
            targets.Add(new[] { "row (d): library / native floor", "<= 1.15",
                                verdict(med(row("d"), LibPublic) / med(row("d"), NativeFloor), 1.15),
                                verdict(med(row("d"), LibRaw) / med(row("d"), NativeFloor), 1.15) });
            PrintTable(targets, markdown);

            RowState d = row(BreakdownRow);
            if (breakdown && d != null) {
                Console.WriteLine();
                notes.WriteLine("Per piece on row {0}, {1} pieces: ns per piece, median:", BreakdownRow, d.Row.Pieces);
                notes.WriteLine();
                var pp = new List<string[]> { new[] { "path", "", "ns/piece", "vs C# alloc floor" } };
                double floor = d.Cells[AllocFloor].Median;
                foreach (int c in new[] { Managed, AllocFloor, CsSubstring, CsBox, LibPublic, LibRaw, NativeFloor }) {
                    pp.Add(new[] { Name(c), "", (d.Cells[c].Median / d.Row.Pieces).ToString("0.0", Inv),
                                   Ratio(d.Cells[c].Median / floor) });
                }
                for (int v = 0; v < Variants.Names.Length; v++) {
                    Cell cell = d.Cells[FirstVariant + v];
                    pp.Add(new[] { Name(FirstVariant + v), "", (cell.Median / d.Row.Pieces).ToString("0.0", Inv),
                                   Ratio(cell.Median / floor) });
                }
                PrintTable(pp, markdown);
            }
        }

        // ---- Callgrind ----

        static int RunCallgrind(List<RowState> rows, string rowName, int calls)
        {
            RowState st = rows.Find(s => s.Row.Name == rowName);
            if (st == null) {
                Console.Error.WriteLine("qvk-bench: --rows leaves out the callgrind row '{0}'", rowName);
                return 2;
            }
            if (calls <= 0) calls = st.Row.Text.Length > 10000 ? 3 : 100;
            for (int c = 0; c < st.Cells.Length; c++) {
                if (!Applicable(c, st, true)) continue;
                RunOnce(c, st);
                RunOnce(c, st);
                Probe.Start();
                for (int i = 0; i < calls; i++) {
                    Sink = RunOnce(c, st);
                }
                Probe.Stop(string.Format(Inv, "{0}|{1:00} {2}|{3}", st.Row.Name, c, Name(c), calls));
            }
            return 0;
        }

        // ---- Entry ----

        const string Usage =
            "usage: qvk-bench [--quick] [--markdown] [--rounds N] [--sample-ms MS] [--rows ROW,ROW,...]\n" +
            "       qvk-bench --callgrind ROW [--calls N]\n" +
            "       qvk-bench -h|--help";

        sealed class Options
        {
            public bool Quick, Markdown, Help, CallgrindChild;
            public int Rounds, Calls;  // 0: the default
            public double SampleMs;    // 0: the default
            public string[] Rows;      // null: every row
            public string Callgrind;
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
                case "-h":
                case "--help": o.Help = true; break;
                case "--callgrind-child": o.CallgrindChild = true; break;
                case "--rounds": o.Rounds = PositiveInt(arg, Value(args, ref i)); break;
                case "--calls": o.Calls = PositiveInt(arg, Value(args, ref i)); break;
                case "--sample-ms": o.SampleMs = PositiveNumber(arg, Value(args, ref i)); break;
                case "--rows": o.Rows = RowList(Value(args, ref i), rowNames); break;
                case "--callgrind": o.Callgrind = RowName(Value(args, ref i), rowNames); break;
                default: throw new UsageError("unknown option " + arg);
                }
            }
            return o;
        }

        // The argument after option args[i], which it consumes.
        static string Value(string[] args, ref int i)
        {
            if (i + 1 >= args.Length) throw new UsageError(args[i] + " needs a value");
            return args[++i];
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

        public static int Main()
        {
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
                Console.WriteLine(Usage);
                Console.WriteLine("rows: " + string.Join(" ", rowNames));
                return 0;
            }
            int rounds = o.Rounds > 0 ? o.Rounds : (o.Quick ? 2 : 21);
            double sampleMs = o.SampleMs > 0 ? o.SampleMs : (o.Quick ? 0.2 : 15);
            // With --markdown stdout carries the tables alone; everything else goes to stderr.
            TextWriter notes = o.Markdown ? Console.Error : Console.Out;

            Action initialize = () => {
                Native.QVKHelperInitialize(self, typeof(LSL_String));
                FloorNative.QVKHelperInitialize(self, typeof(LSL_String));
            };
            if (o.Markdown) {
                Host.KeepListingOffStdout(initialize, false);
            } else {
                initialize();
                Host.FlushNativeStdout();
            }
            Variants.Setup(typeof(LSL_String));

            var rows = new List<RowState>();
            foreach (Row r in corpus) {
                if (o.Rows != null && Array.IndexOf(o.Rows, r.Name) < 0) continue;
                var st = new RowState { Row = r };
                var seps = new List<string>();
                foreach (object sep in r.Separators) {
                    if (sep is LSL_String && !string.IsNullOrEmpty(((LSL_String)sep).m_string)) seps.Add(((LSL_String)sep).m_string);
                }
                st.SplitSeparators = seps.ToArray();
                rows.Add(st);
            }

            bool ok = CheckAll(rows, true, notes);
            notes.WriteLine(ok ? "All contenders agree on every row." : "Results disagree: see MISMATCH lines.");
            if (!ok) return 1;
            if (o.CallgrindChild) {
                return RunCallgrind(rows, o.Callgrind, o.Calls);
            }
            Measure(rows, true, rounds, sampleMs * 1e6);
            Report(rows, rounds, o.Markdown, true, notes);
            return 0;
        }
    }
}
