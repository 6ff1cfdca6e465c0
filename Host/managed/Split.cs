using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using QVK;

namespace QVKHost
{
    // qvk-split: splits strings through the library exactly as an engine does, one subject
    // per output line. The native program (Host/qvk-split.cpp) starts the runtime, binds the
    // library and the internal calls below, and runs Main.
    public static class SplitCli
    {
        // The process's own argv, byte for byte: the runtime's string[] would already have
        // decoded it, and we must see invalid UTF-8 to report it.
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern int ArgCount();

        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern IntPtr Arg(int index);

        // Point the native standard output, where the library prints its method listing,
        // at stderr (show) or nowhere, and back; stdout carries nothing but the lists.
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern void ListingBegin(bool show);

        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern void ListingEnd();

        const int StatusOk = 0, StatusSubjectFailed = 1, StatusUsage = 2;

        const string Help = @"usage: qvk-split [-s SEP]... [-p SPACER]... [-k|--keep-nulls] [--json] [--verbose] [SUBJECT...]

Splits each SUBJECT, or each line of standard input when no SUBJECT is given, through
the qvkhelpers library in a real runtime, and prints one list per subject:
  qvk-split -s , -p + 'a,b+c'          prints  [""a"", ""b"", ""+"", ""c""]

  -s, --separator SEP   a separator: dropped from the list (repeatable)
  -p, --spacer SPACER   a spacer: kept in the list as an element of its own (repeatable)
  -k, --keep-nulls      keep the empty pieces before a delimiter
      --json            print each list as a compact JSON array
      --verbose         show the library's method listing (on stderr)
      --                end of options: every further argument is a subject

Splitting rules:
  - Text is decoded from UTF-8 and matched as UTF-16 code units, exactly: case-sensitive,
    no normalisation, no culture rules.
  - At each position the separators are tried first, then the spacers, each list in the
    order given; the first that matches wins, not the longest. Matches never overlap.
  - Empty pieces are dropped unless --keep-nulls; an empty piece after the last
    delimiter is never kept. An empty delimiter is ignored.

Output: [""a"", ""b""] with "", \ and control characters escaped as in JSON; [] for an empty
list. Input lines end at \n (a \r stays part of the line). A subject that is not valid
UTF-8 is reported on stderr with its line (or argument) number and gives no output line.
Exit status: 0, 1 when any subject failed, 2 for a usage or start-up error.";

        sealed class Options
        {
            public readonly List<object> Separators = new List<object>();
            public readonly List<object> Spacers = new List<object>();
            public bool KeepNulls, Json, Verbose, Help;
            // Subjects from the arguments, with their argument numbers; null text for an
            // argument that is not valid UTF-8 (the error is in Invalid).
            public readonly List<KeyValuePair<int, string>> Subjects = new List<KeyValuePair<int, string>>();
            public readonly Dictionary<int, string> Invalid = new Dictionary<int, string>();
        }

        public static int Main()
        {
            Options o;
            try {
                o = ParseArguments();
            } catch (ArgumentException e) {
                Console.Error.WriteLine("qvk-split: " + e.Message);
                Console.Error.WriteLine("Try 'qvk-split --help'.");
                return StatusUsage;
            }
            if (o.Help) {
                Console.WriteLine(Help);
                return StatusOk;
            }

            ListingBegin(o.Verbose);
            try {
                QVKHelpers.Initialize(typeof(LSL_String));
            } finally {
                ListingEnd();
            }

            var stdout = new StreamWriter(Console.OpenStandardOutput(), new UTF8Encoding(false));
            stdout.NewLine = "\n";
            var splitter = new Splitter(o, stdout);
            if (o.Subjects.Count > 0) {
                foreach (var subject in o.Subjects) {
                    string where = "argument " + subject.Key;
                    if (subject.Value == null) {
                        splitter.Fail(where, o.Invalid[subject.Key]);
                    } else {
                        splitter.Split(where, subject.Value);
                    }
                }
            } else {
                ReadLines(splitter, stdout);
            }
            stdout.Flush();
            return splitter.Failed ? StatusSubjectFailed : StatusOk;
        }

        static Options ParseArguments()
        {
            var o = new Options();
            bool optionsDone = false;
            int count = ArgCount();
            for (int i = 1; i < count; i++) {
                string error;
                string arg = Utf8.Decode(ArgBytes(i), out error);
                if (optionsDone || arg == null || arg.Length < 2 || arg[0] != '-') {
                    o.Subjects.Add(new KeyValuePair<int, string>(i, arg));
                    if (arg == null) {
                        o.Invalid[i] = error;
                    }
                    continue;
                }
                string value;
                if (arg == "--") {
                    optionsDone = true;
                } else if (arg == "-k" || arg == "--keep-nulls") {
                    o.KeepNulls = true;
                } else if (arg == "--json") {
                    o.Json = true;
                } else if (arg == "--verbose") {
                    o.Verbose = true;
                } else if (arg == "-h" || arg == "--help") {
                    o.Help = true;
                } else if ((value = OptionValue(arg, "-s", "--separator", ref i, count)) != null) {
                    o.Separators.Add(new LSL_String(value));
                } else if ((value = OptionValue(arg, "-p", "--spacer", ref i, count)) != null) {
                    o.Spacers.Add(new LSL_String(value));
                } else {
                    throw new ArgumentException("unknown option " + arg);
                }
            }
            return o;
        }

        // The value of -s SEP, -sSEP, --separator SEP or --separator=SEP (and the same for
        // spacers), or null when `arg` is not that option.
        static string OptionValue(string arg, string shortName, string longName, ref int i, int count)
        {
            if (arg.StartsWith(longName + "=", StringComparison.Ordinal)) {
                return arg.Substring(longName.Length + 1);
            }
            if (arg.StartsWith(shortName, StringComparison.Ordinal) && arg.Length > shortName.Length) {
                return arg.Substring(shortName.Length);
            }
            if (arg != shortName && arg != longName) {
                return null;
            }
            if (++i >= count) {
                throw new ArgumentException(arg + " needs a value");
            }
            string error;
            string value = Utf8.Decode(ArgBytes(i), out error);
            if (value == null) {
                throw new ArgumentException("the value of " + arg + " (argument " + i + "): " + error);
            }
            return value;
        }

        static byte[] ArgBytes(int index)
        {
            IntPtr p = Arg(index);
            int n = 0;
            while (Marshal.ReadByte(p, n) != 0) {
                n++;
            }
            var bytes = new byte[n];
            Marshal.Copy(p, bytes, 0, n);
            return bytes;
        }

        // Splits standard input line by line as it arrives, so that the program also works
        // as a filter on a pipe; output is flushed whenever the next read could block.
        static void ReadLines(Splitter splitter, StreamWriter stdout)
        {
            Stream stdin = Console.OpenStandardInput();
            var buffer = new byte[65536];
            var line = new MemoryStream();
            int number = 0, n;
            while (true) {
                stdout.Flush();
                if ((n = stdin.Read(buffer, 0, buffer.Length)) <= 0) {
                    break;
                }
                int start = 0;
                for (int i = 0; i < n; i++) {
                    if (buffer[i] == (byte)'\n') {
                        line.Write(buffer, start, i - start);
                        SplitLine(splitter, ++number, line);
                        start = i + 1;
                    }
                }
                line.Write(buffer, start, n - start);
            }
            // A last line without its newline is a line all the same.
            if (line.Length > 0) {
                SplitLine(splitter, ++number, line);
            }
        }

        static void SplitLine(Splitter splitter, int number, MemoryStream line)
        {
            string error;
            string text = Utf8.Decode(line.ToArray(), out error);
            line.SetLength(0);
            if (text == null) {
                splitter.Fail("line " + number, error);
            } else {
                splitter.Split("line " + number, text);
            }
        }

        sealed class Splitter
        {
            readonly object[] separators, spacers;
            readonly bool keepNulls, json;
            readonly TextWriter stdout;
            public bool Failed;

            public Splitter(Options o, TextWriter stdout)
            {
                separators = o.Separators.ToArray();
                spacers = o.Spacers.ToArray();
                keepNulls = o.KeepNulls;
                json = o.Json;
                this.stdout = stdout;
            }

            public void Split(string where, string subject)
            {
                object[] list;
                try {
                    list = QVKHelpers.ParseString2List(subject, separators, spacers, keepNulls);
                } catch (Exception e) {
                    Fail(where, "the split failed: " + e.GetType().Name + ": " + e.Message);
                    return;
                }
                stdout.WriteLine(json ? ListFormat.Json(list) : ListFormat.Lsl(list));
            }

            public void Fail(string where, string error)
            {
                Console.Error.WriteLine("qvk-split: " + where + ": " + error);
                Failed = true;
            }
        }
    }

    // A strict UTF-8 decoder that says where the input goes wrong. The framework's decoder
    // either replaces bad sequences silently or throws without a usable position.
    static class Utf8
    {
        // The text as UTF-16, or null with a message naming the first bad byte (counted from
        // 1) in `error`. Rejects what Unicode forbids: stray continuation bytes, truncated
        // and overlong sequences, encoded surrogates and code points above U+10FFFF.
        public static string Decode(byte[] b, out string error)
        {
            var sb = new StringBuilder(b.Length);
            error = null;
            int i = 0;
            while (i < b.Length) {
                int c = b[i], need, min;
                if (c < 0x80) {
                    sb.Append((char)c);
                    i++;
                    continue;
                } else if (c >= 0xc2 && c <= 0xdf) {
                    need = 1;
                    min = 0x80;
                } else if (c >= 0xe0 && c <= 0xef) {
                    need = 2;
                    min = 0x800;
                } else if (c >= 0xf0 && c <= 0xf4) {
                    need = 3;
                    min = 0x10000;
                } else {
                    return Invalid(b, i, out error);
                }
                int cp = c & (0x3f >> need);
                for (int k = 1; k <= need; k++) {
                    if (i + k >= b.Length || (b[i + k] & 0xc0) != 0x80) {
                        return Invalid(b, i, out error);
                    }
                    cp = (cp << 6) | (b[i + k] & 0x3f);
                }
                if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
                    return Invalid(b, i, out error);
                }
                if (cp >= 0x10000) {
                    cp -= 0x10000;
                    sb.Append((char)(0xd800 + (cp >> 10))).Append((char)(0xdc00 + (cp & 0x3ff)));
                } else {
                    sb.Append((char)cp);
                }
                i += need + 1;
            }
            return sb.ToString();
        }

        static string Invalid(byte[] b, int at, out string error)
        {
            error = string.Format("invalid UTF-8 at byte {0} (0x{1:x2})", at + 1, b[at]);
            return null;
        }
    }
}
