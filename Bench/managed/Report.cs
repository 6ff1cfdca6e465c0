// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// What the benchmark prints: the figures of one or more runs, each run the per-round
// samples of every cell, reduced to a middle and a spread, and the tables made of them.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Reflection;
using System.Text;

namespace QVKBench
{
    // A figure and its spread: over one run, the median and the interquartile range of
    // the rounds; over several, the median of the runs' medians and their range.
    public struct Figure
    {
        public double Mid, Lo, Hi;

        public bool Missing { get { return double.IsNaN(Mid); } }

        public static readonly Figure None = new Figure { Mid = double.NaN, Lo = double.NaN, Hi = double.NaN };

        public static Figure Of(List<double[]> seriesPerRun)
        {
            if (seriesPerRun.Count == 0) return None;
            if (seriesPerRun.Count == 1) {
                double[] s = Sorted(seriesPerRun[0]);
                return new Figure { Mid = Quantile(s, 0.5), Lo = Quantile(s, 0.25), Hi = Quantile(s, 0.75) };
            }
            var medians = new double[seriesPerRun.Count];
            for (int i = 0; i < medians.Length; i++) medians[i] = Quantile(Sorted(seriesPerRun[i]), 0.5);
            double[] m = Sorted(medians);
            return new Figure { Mid = Quantile(m, 0.5), Lo = m[0], Hi = m[m.Length - 1] };
        }

        static double[] Sorted(double[] xs)
        {
            var s = (double[])xs.Clone();
            Array.Sort(s);
            return s;
        }

        // Linear between the two nearest ranks.
        static double Quantile(double[] sorted, double q)
        {
            double pos = q * (sorted.Length - 1);
            int i = (int)Math.Floor(pos);
            return i + 1 < sorted.Length ? sorted[i] + (pos - i) * (sorted[i + 1] - sorted[i]) : sorted[i];
        }
    }

    // The samples of every run: ns per call of each cell, one per round, keyed "row|contender".
    public sealed class Results
    {
        public readonly List<Dictionary<string, double[]>> Runs = new List<Dictionary<string, double[]>>();
        public int Rounds;

        static string Key(string row, int contender)
        {
            return row + "|" + contender.ToString(CultureInfo.InvariantCulture);
        }

        public static Dictionary<string, double[]> NewRun()
        {
            return new Dictionary<string, double[]>();
        }

        public static void Add(Dictionary<string, double[]> run, string row, int contender, double[] samples)
        {
            run[Key(row, contender)] = samples;
        }

        // The samples of one cell in run k, or null.
        public double[] Samples(int k, string row, int c)
        {
            double[] xs;
            return Runs[k].TryGetValue(Key(row, c), out xs) ? xs : null;
        }

        public bool Has(string row, int c)
        {
            return Runs.Count > 0 && Runs[0].ContainsKey(Key(row, c));
        }

        public Figure Ns(string row, int c)
        {
            return Paired(row, c, -1, (a, b) => a);
        }

        // Per round a / b (the two cells ran in the same round, moments apart), reduced.
        public Figure Ratio(string row, int a, int b)
        {
            return Paired(row, a, b, (x, y) => x / y);
        }

        // The same for two cells of different rows (keys), run in the same rounds.
        public Figure Ratio(string rowA, int a, string rowB, int b)
        {
            return Paired(rowA, a, rowB, b, (x, y) => x / y);
        }

        public Figure Difference(string row, int a, int b)
        {
            return Paired(row, a, b, (x, y) => x - y);
        }

        // Cells of separate processes, which share no rounds: per run k, the median of this
        // cell in run k of these results over the median of `other`'s cell in run k of its
        // own; then reduced over the runs.
        public Figure RatioOfMedians(string row, int c, Results other, string otherRow, int otherC)
        {
            var series = new List<double[]>();
            for (int k = 0; k < Runs.Count && k < other.Runs.Count; k++) {
                double[] x, y;
                if (!Runs[k].TryGetValue(Key(row, c), out x) || !other.Runs[k].TryGetValue(Key(otherRow, otherC), out y)) {
                    return Figure.None;
                }
                series.Add(new[] { Median(x) / Median(y) });
            }
            return series.Count == 0 ? Figure.None : Figure.Of(series);
        }

        static double Median(double[] xs)
        {
            return Figure.Of(new List<double[]> { xs }).Mid;
        }

        Figure Paired(string row, int a, int b, Func<double, double, double> f)
        {
            return Paired(row, a, row, b, f);
        }

        Figure Paired(string rowA, int a, string rowB, int b, Func<double, double, double> f)
        {
            var series = new List<double[]>();
            foreach (Dictionary<string, double[]> run in Runs) {
                double[] xa, xb = null;
                if (!run.TryGetValue(Key(rowA, a), out xa) || (b >= 0 && !run.TryGetValue(Key(rowB, b), out xb))) {
                    return Figure.None;
                }
                var s = new double[Math.Min(xa.Length, xb == null ? xa.Length : xb.Length)];
                for (int i = 0; i < s.Length; i++) s[i] = f(xa[i], xb == null ? 0 : xb[i]);
                series.Add(s);
            }
            return Figure.Of(series);
        }

        // One run to a file and back, for the runs made in processes of their own.
        public static void Write(string path, int rounds, Dictionary<string, double[]> run)
        {
            using (var w = new StreamWriter(path)) {
                w.WriteLine("rounds\t" + rounds.ToString(CultureInfo.InvariantCulture));
                foreach (KeyValuePair<string, double[]> cell in run) {
                    var samples = Array.ConvertAll(cell.Value, x => x.ToString("R", CultureInfo.InvariantCulture));
                    w.WriteLine(cell.Key + "\t" + string.Join(" ", samples));
                }
            }
        }

        public void Read(string path)
        {
            Dictionary<string, double[]> run = NewRun();
            foreach (string line in File.ReadAllLines(path)) {
                string[] f = line.Split('\t');
                if (f[0] == "rounds") {
                    Rounds = int.Parse(f[1], CultureInfo.InvariantCulture);
                } else {
                    run[f[0]] = Array.ConvertAll(f[1].Split(' '), x => double.Parse(x, CultureInfo.InvariantCulture));
                }
            }
            Runs.Add(run);
        }
    }

    // The tables. The numbering of contenders is Bench's.
    public static class Report
    {
        static readonly CultureInfo Inv = CultureInfo.InvariantCulture;

        public static string Ns(double ns)
        {
            return Math.Abs(ns) >= 100 ? ns.ToString("#,0", Inv) : ns.ToString("0.0", Inv);
        }

        public static string Ratio(double r)
        {
            return Math.Abs(r) < 0.1 ? r.ToString("0.000", Inv) : r.ToString("0.00", Inv);
        }

        // "1,530 ±6%": the middle, and half the spread relative to it.
        public static string NsText(Figure f)
        {
            if (f.Missing) return "n/a";
            double half = f.Mid > 0 ? 50 * (f.Hi - f.Lo) / f.Mid : 0;
            return Ns(f.Mid) + " ±" + half.ToString("0", Inv) + "%";
        }

        // "0.90 (0.85-0.93)": the middle and the spread.
        public static string RatioText(Figure f)
        {
            if (f.Missing) return "n/a";
            return Ratio(f.Mid) + " (" + Ratio(f.Lo) + "-" + Ratio(f.Hi) + ")";
        }

        // "85 ns (70 to 95)": a difference, which may be negative.
        public static string NsRange(Figure f)
        {
            if (f.Missing) return "n/a";
            return Ns(f.Mid) + " ns (" + Ns(f.Lo) + " to " + Ns(f.Hi) + ")";
        }

        // PASS or SHORT against an upper limit, then the figure.
        public static string Verdict(Figure f, double limit, Func<Figure, string> text)
        {
            if (f.Missing) return "n/a";
            return (f.Mid <= limit ? "PASS " : "SHORT ") + text(f);
        }

        // The plain-text report's width: a terminal's, with room to spare.
        public const int TextColumns = 100;

        // Each table (its title, its rows, its text columns) after a blank line and its title on
        // `notes`; in plain text a blank line after the title too, in markdown after the table.
        public static void PrintTables(List<Tuple<string, List<string[]>, int>> tables, bool markdown, TextWriter notes)
        {
            foreach (Tuple<string, List<string[]>, int> table in tables) {
                notes.WriteLine();
                notes.WriteLine(table.Item1);
                if (!markdown) notes.WriteLine();
                PrintTable(table.Item2, table.Item3, markdown);
                if (markdown) Console.WriteLine();
            }
        }

        // The first `leftColumns` columns are text, the others figures (right-aligned). In
        // plain text, a table wider than TextColumns is printed in parts, one under the
        // other, each with the row's name (the first column) and as many further columns
        // as fit; in markdown it stays whole.
        public static void PrintTable(List<string[]> table, int leftColumns, bool markdown)
        {
            int cols = table[0].Length;
            var width = new int[cols];
            foreach (string[] line in table) {
                for (int i = 0; i < cols; i++) width[i] = Math.Max(width[i], line[i].Length);
            }
            if (markdown) {
                var all = new List<int>();
                for (int i = 0; i < cols; i++) all.Add(i);
                PrintColumns(table, all, width, leftColumns, true);
                return;
            }
            List<List<int>> parts = Parts(width, TextColumns);
            for (int p = 0; p < parts.Count; p++) {
                if (p > 0) Console.WriteLine();
                PrintColumns(table, parts[p], width, leftColumns, false);
            }
        }

        // Column 0, then the others in order, cut into parts of at most `columns` characters
        // (two between columns); a column wider than that alone gets a part of its own.
        static List<List<int>> Parts(int[] width, int columns)
        {
            var parts = new List<List<int>>();
            List<int> part = null;
            int used = 0;
            for (int i = 1; i < width.Length; i++) {
                if (part == null || used + 2 + width[i] > columns) {
                    part = new List<int> { 0 };
                    parts.Add(part);
                    used = width[0];
                }
                part.Add(i);
                used += 2 + width[i];
            }
            return parts;
        }

        static void PrintColumns(List<string[]> table, List<int> shown, int[] width, int leftColumns, bool markdown)
        {
            for (int li = 0; li < table.Count; li++) {
                var sb = new StringBuilder(markdown ? "| " : "");
                foreach (int i in shown) {
                    string text = table[li][i];
                    sb.Append(i < leftColumns ? text.PadRight(width[i]) : text.PadLeft(width[i]));
                    sb.Append(markdown ? " | " : "  ");
                }
                Console.WriteLine(sb.ToString().TrimEnd());
                if (markdown && li == 0) {
                    var rule = new StringBuilder("|");
                    foreach (int i in shown) rule.Append(i < leftColumns ? "---|" : "---:|");
                    Console.WriteLine(rule);
                }
            }
        }

        public static string Machine()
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

        // The load average of the last minute: how busy the shared machine was.
        public static string LoadAverage()
        {
            try {
                return File.ReadAllText("/proc/loadavg").Split(' ')[0];
            } catch (IOException) {
                return "unknown";
            }
        }

        // How the figures were reduced, for the line above the tables.
        public static string Method(Results results)
        {
            int runs = results.Runs.Count;
            return runs > 1
                       ? string.Format(Inv, "median of {0} runs, each the median of {1} interleaved rounds; " +
                                                "spread: the range of the {0} runs",
                                       runs, results.Rounds)
                       : string.Format(Inv, "median of {0} interleaved rounds; spread: their interquartile range",
                                       results.Rounds);
        }
    }

    // Writes to `inner` with each line wrapped at `columns` characters, at spaces, the
    // continuation lines indented: the plain-text report's notes.
    public sealed class WrappingWriter : TextWriter
    {
        readonly TextWriter inner;
        readonly int columns;
        readonly StringBuilder line = new StringBuilder();
        const string Indent = "    ";

        public WrappingWriter(TextWriter inner, int columns)
        {
            this.inner = inner;
            this.columns = columns;
        }

        public override Encoding Encoding
        {
            get { return inner.Encoding; }
        }

        public override void Write(char c)
        {
            if (c == '\n') {
                WriteWrapped(line.ToString());
                line.Clear();
            } else if (c != '\r') {
                line.Append(c);
            }
        }

        public override void Flush()
        {
            inner.Flush();
        }

        void WriteWrapped(string text)
        {
            string prefix = "";
            while (prefix.Length + text.Length > columns) {
                int room = columns - prefix.Length;
                int cut = text.LastIndexOf(' ', room);
                if (cut <= 0) {
                    cut = text.IndexOf(' ', room);  // a word longer than the line stays whole
                    if (cut < 0) break;
                }
                inner.WriteLine(prefix + text.Substring(0, cut));
                text = text.Substring(cut + 1);
                prefix = Indent;
            }
            inner.WriteLine(prefix + text);
        }
    }
}
