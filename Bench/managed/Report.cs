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

        public Figure Difference(string row, int a, int b)
        {
            return Paired(row, a, b, (x, y) => x - y);
        }

        Figure Paired(string row, int a, int b, Func<double, double, double> f)
        {
            var series = new List<double[]>();
            foreach (Dictionary<string, double[]> run in Runs) {
                double[] xa, xb = null;
                if (!run.TryGetValue(Key(row, a), out xa) || (b >= 0 && !run.TryGetValue(Key(row, b), out xb))) {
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

        // The first `leftColumns` columns are text, the others figures (right-aligned).
        public static void PrintTable(List<string[]> table, int leftColumns, bool markdown)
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
                    sb.Append(i < leftColumns ? text.PadRight(width[i]) : text.PadLeft(width[i]));
                    sb.Append(markdown ? " | " : "  ");
                }
                Console.WriteLine(sb.ToString().TrimEnd());
                if (markdown && li == 0) {
                    var rule = new StringBuilder("|");
                    for (int i = 0; i < cols; i++) rule.Append(i < leftColumns ? "---|" : "---:|");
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
}
