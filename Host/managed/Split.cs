// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

using System;
using System.Collections.Generic;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using QVK;

namespace QVKHost
{
    // qvk-split: splits strings through the library exactly as an engine does, one subject
    // per output line. The native program (Host/qvk-split.cpp) starts the runtime, binds the
    // library and the internal calls below, and runs Main.
    //
    // Streaming: standard input is read in large blocks, each line is decoded from UTF-8
    // straight into its subject string, and each list is encoded straight into an output
    // block (ListWriter); reads and writes are system calls on those blocks. What stays per
    // line is what an engine does per message: one string, one call of the library.
    public static unsafe class SplitCli
    {
        // The process's own argv, byte for byte: the runtime's string[] would already have
        // decoded it, and we must see invalid UTF-8 to report it.
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern int ArgCount();

        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern IntPtr Arg(int index);

        // The project's version, as the build knows it.
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern IntPtr Version();

        // read(2) on standard input: the byte count (0 at the end), or -errno.
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern int ReadStdin(byte* buffer, int count);

        // Writes all `count` bytes to standard output: 0, or the errno that stopped it.
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern int WriteStdout(byte* buffer, int count);

        // strerror(errno).
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern IntPtr ErrorText(int errno);

        // Ends the process by SIGPIPE, as a program that does not ignore it is ended.
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern void DieOfBrokenPipe();

        const int StatusOk = 0, StatusFailed = 1, StatusUsage = 2;
        const int EPIPE = 32;

        // Input block: large enough that system calls do not show in the time; a longer
        // line grows the buffer to fit it.
        const int ReadBlock = 1 << 16;
        // Output block: about 1,800 lists of a 23-byte CSV line per write.
        const int WriteBlock = 1 << 16;

        const string Help = @"usage: qvk-split [-s SEP]... [-p SPACER]... [-k|--keep-nulls] [--json] [--verbose] [SUBJECT...]
       qvk-split -h|--help | --version

Splits each SUBJECT, or each line of standard input when no SUBJECT is given, through
the qvkhelpers library in a real runtime, and prints one list per subject:
  qvk-split -s , -p + 'a,b+c'          prints  [""a"", ""b"", ""+"", ""c""]

  -s, --separator SEP   a separator: dropped from the list (repeatable)
  -p, --spacer SPACER   a spacer: kept in the list as an element of its own (repeatable)
  -k, --keep-nulls      keep the empty pieces before a delimiter
      --json            print each list as a compact JSON array
      --verbose         show the library's method listing (on stderr)
  -h, --help            show this help
      --version         show the version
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

Exit status: 0; 1 when any subject failed, on a write error or when standard input cannot
be read (what was read before is still split); 2 for a usage or start-up error. A closed
output pipe ends the program quietly, by SIGPIPE (status 141 in the shell).";

        sealed class Options
        {
            public readonly List<object> Separators = new List<object>();
            public readonly List<object> Spacers = new List<object>();
            public bool KeepNulls, Json, Verbose, Help, Version;
            // Subjects from the arguments, with their argument numbers; null text for an
            // argument that is not valid UTF-8 (the error is in Invalid).
            public readonly List<KeyValuePair<int, string>> Subjects = new List<KeyValuePair<int, string>>();
            public readonly Dictionary<int, string> Invalid = new Dictionary<int, string>();
        }

        // Raised by the output when a write fails; Main reports it once.
        sealed class WriteFailed : Exception
        {
            public readonly int Errno;

            public WriteFailed(int errno)
            {
                Errno = errno;
            }
        }

        sealed class StdoutWriter : ListWriter
        {
            public StdoutWriter() : base(WriteBlock)
            {
            }

            protected override void Drain(byte[] buffer, int count)
            {
                int errno;
                fixed (byte* p = buffer) {
                    errno = WriteStdout(p, count);
                }
                if (errno != 0) {
                    throw new WriteFailed(errno);
                }
            }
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
            var stdout = new StdoutWriter();
            try {
                return Run(o, stdout);
            } catch (WriteFailed e) {
                if (e.Errno == EPIPE) {
                    DieOfBrokenPipe();
                }
                Console.Error.WriteLine("qvk-split: write error: " + Marshal.PtrToStringAnsi(ErrorText(e.Errno)));
                return StatusFailed;
            }
        }

        static int Run(Options o, StdoutWriter stdout)
        {
            if (o.Help || o.Version) {
                stdout.WriteLine(o.Help ? Help : "qvk-split " + Marshal.PtrToStringAnsi(Version()));
                stdout.Flush();
                return StatusOk;
            }

            Host.KeepListingOffStdout(() => QVKHelpers.Initialize(typeof(LSL_String)), o.Verbose);
            var splitter = new Splitter(o, stdout);
            int readErrno = 0;
            if (o.Subjects.Count > 0) {
                foreach (var subject in o.Subjects) {
                    if (subject.Value == null) {
                        splitter.Fail("argument " + subject.Key, o.Invalid[subject.Key]);
                    } else {
                        splitter.Split(subject.Value, "argument ", subject.Key);
                    }
                }
            } else {
                readErrno = SplitLines(splitter, stdout);
            }
            stdout.Flush();
            if (readErrno != 0) {
                Console.Error.WriteLine("qvk-split: cannot read standard input: " +
                                        Marshal.PtrToStringAnsi(ErrorText(readErrno)));
                return StatusFailed;
            }
            return splitter.Failed ? StatusFailed : StatusOk;
        }

        static Options ParseArguments()
        {
            var o = new Options();
            bool optionsDone = false;
            int count = ArgCount();
            for (int i = 1; i < count; i++) {
                string error;
                string arg = DecodeArg(i, out error);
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
                } else if (arg == "--version") {
                    o.Version = true;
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
            string value = DecodeArg(i, out error);
            if (value == null) {
                throw new ArgumentException("the value of " + arg + " (argument " + i + "): " + error);
            }
            return value;
        }

        static string DecodeArg(int index, out string error)
        {
            byte* p = (byte*)Arg(index);
            int n = 0;
            while (p[n] != 0) {
                n++;
            }
            return Utf8.Decode(p, n, out error);
        }

        // Splits standard input line by line as it arrives, so that the program also works
        // as a filter on a pipe: output is flushed whenever the next read could block. The
        // scan for line ends also tells ASCII lines, which then skip the UTF-8 check.
        // Returns 0 at the end of the input, or the errno of a failed read; the complete
        // lines before it are split all the same.
        static int SplitLines(Splitter splitter, ListWriter stdout)
        {
            var buffer = new byte[ReadBlock];
            int start = 0, end = 0, number = 0;  // bytes [start, end) are a line's beginning
            int high = 0;  // the bits of its bytes so far: ASCII unless 0x80 is set
            while (true) {
                if (end == buffer.Length) {
                    buffer = MakeRoom(buffer, ref start, ref end);
                }
                stdout.Flush();
                int n;
                fixed (byte* b = buffer) {
                    n = ReadStdin(b + end, buffer.Length - end);
                }
                if (n < 0) {
                    return -n;
                }
                if (n == 0) {
                    break;
                }
                fixed (byte* b = buffer) {
                    for (int i = end; i < end + n; i++) {
                        int c = b[i];
                        if (c == '\n') {
                            splitter.SplitUtf8(b + start, i - start, (high & 0x80) == 0, ++number);
                            start = i + 1;
                            high = 0;
                        }
                        high |= c;
                    }
                }
                end += n;
            }
            // A last line without its newline is a line all the same.
            if (end > start) {
                fixed (byte* b = buffer) {
                    splitter.SplitUtf8(b + start, end - start, (high & 0x80) == 0, ++number);
                }
            }
            return 0;
        }

        // A full buffer: moves the unfinished line to its front, or, when that line fills
        // all of it, doubles it.
        static byte[] MakeRoom(byte[] buffer, ref int start, ref int end)
        {
            byte[] to = start > 0 ? buffer : new byte[2 * buffer.Length];
            Buffer.BlockCopy(buffer, start, to, 0, end - start);
            end -= start;
            start = 0;
            return to;
        }

        sealed class Splitter
        {
            readonly object[] separators, spacers;
            readonly bool keepNulls, json;
            readonly ListWriter stdout;
            public bool Failed;

            public Splitter(Options o, ListWriter stdout)
            {
                separators = o.Separators.ToArray();
                spacers = o.Spacers.ToArray();
                keepNulls = o.KeepNulls;
                json = o.Json;
                this.stdout = stdout;
            }

            public void SplitUtf8(byte* line, int length, bool ascii, int number)
            {
                string error = null;
                string subject = ascii ? Utf8.DecodeAscii(line, length) : Utf8.Decode(line, length, out error);
                if (subject == null) {
                    Fail("line " + number, error);
                } else {
                    Split(subject, "line ", number);
                }
            }

            // `what` and `number` say where the subject came from, for a failure.
            public void Split(string subject, string what, int number)
            {
                object[] list;
                try {
                    list = QVKHelpers.ParseString2List(subject, separators, spacers, keepNulls);
                } catch (Exception e) {
                    Fail(what + number, "the split failed: " + Host.Describe(e));
                    return;
                }
                stdout.WriteList(list, json, true);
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
    static unsafe class Utf8
    {
        // The `n` bytes at `p` as UTF-16, or null with a message naming the first bad byte
        // (counted from 1) in `error`. Rejects what Unicode forbids: stray continuation
        // bytes, truncated and overlong sequences, encoded surrogates and code points above
        // U+10FFFF. A first pass checks and counts, so that the text is decoded straight
        // into a string of its exact length.
        public static string Decode(byte* p, int n, out string error)
        {
            error = null;
            int bad;
            int units = Utf16Length(p, n, out bad);
            if (units < 0) {
                error = string.Format("invalid UTF-8 at byte {0} (0x{1:x2})", bad + 1, p[bad]);
                return null;
            }
            if (units == n) {
                return DecodeAscii(p, n);
            }
            string s = new string('\0', units);
            fixed (char* d = s) {
                DecodeValid(p, n, d);
            }
            return s;
        }

        // `n` bytes below 0x80, widened.
        public static string DecodeAscii(byte* p, int n)
        {
            if (n == 0) {
                return string.Empty;
            }
            string s = new string('\0', n);
            fixed (char* d = s) {
                for (int i = 0; i < n; i++) {
                    d[i] = (char)p[i];
                }
            }
            return s;
        }

        // UTF-16 code units of valid input, or -1 with the offset of the first bad byte.
        static int Utf16Length(byte* p, int n, out int bad)
        {
            int units = 0, i = 0;
            bad = -1;
            while (i < n) {
                int c = p[i];
                if (c < 0x80) {
                    i++;
                    units++;
                    continue;
                }
                int need, min;
                if (c >= 0xc2 && c <= 0xdf) {
                    need = 1;
                    min = 0x80;
                } else if (c >= 0xe0 && c <= 0xef) {
                    need = 2;
                    min = 0x800;
                } else if (c >= 0xf0 && c <= 0xf4) {
                    need = 3;
                    min = 0x10000;
                } else {
                    bad = i;
                    return -1;
                }
                int cp = c & (0x3f >> need);
                for (int k = 1; k <= need; k++) {
                    if (i + k >= n || (p[i + k] & 0xc0) != 0x80) {
                        bad = i;
                        return -1;
                    }
                    cp = (cp << 6) | (p[i + k] & 0x3f);
                }
                if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
                    bad = i;
                    return -1;
                }
                units += cp >= 0x10000 ? 2 : 1;
                i += need + 1;
            }
            return units;
        }

        // Decodes input that Utf16Length accepted.
        static void DecodeValid(byte* p, int n, char* d)
        {
            for (int i = 0; i < n;) {
                int c = p[i];
                if (c < 0x80) {
                    *d++ = (char)c;
                    i++;
                    continue;
                }
                int need = c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
                int cp = c & (0x3f >> need);
                for (int k = 1; k <= need; k++) {
                    cp = (cp << 6) | (p[i + k] & 0x3f);
                }
                if (cp >= 0x10000) {
                    cp -= 0x10000;
                    *d++ = (char)(0xd800 + (cp >> 10));
                    *d++ = (char)(0xdc00 + (cp & 0x3ff));
                } else {
                    *d++ = (char)cp;
                }
                i += need + 1;
            }
        }
    }
}
