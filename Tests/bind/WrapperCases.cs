// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The wrappers' own cases, beside Bind's (BindCases.cs):
//
//   before-bind LIBRARY            every wrapper called before Bind throws, naming Bind, and
//                                  the runtime prints nothing; Bind's inputs; then Bind
//                                  (LIBRARY "default": the installed soname) and every
//                                  wrapper works, in the same process
//   initialize-checks LIBRARY      Initialize refuses each breach of the type contract with
//                                  ArgumentException before the library sees it, and
//                                  throws what a constructor throws as it is; the
//                                  listing goes to the given writer and nothing of it to
//                                  stdout, whatever its length, while other output is passed
//                                  on; Initialize(Type) still lists on stdout
//   string-delimiters LIBRARY      ParseString2List with string delimiters gives what the
//                                  object[] form gives, in every domain, with the bound type
//                                  and after a change of it; the constructor's stack trace
//                                  survives the wrapper
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Reflection.Emit;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using QVK;
using QVKTest.Broken;

namespace QVKBindTest
{
    // An explicit layout with nothing over m_string will do: the field before it ends where
    // m_string begins.
    [StructLayout(LayoutKind.Explicit)]
    public struct ExplicitLsl
    {
        [FieldOffset(0)] public long before;
        [FieldOffset(8)] public string m_string;

        public ExplicitLsl(string s)
        {
            before = 0;
            m_string = s;
        }
    }

    public struct AlwaysThrowingLsl
    {
        public string m_string;

        public AlwaysThrowingLsl(string s)
        {
            throw new FormatException("the constructor refused '" + s + "'");
        }
    }

    // Types that are bound for a while, in turn with LSL_String.
    public struct OtherLsl
    {
        public string m_string;

        public OtherLsl(string s)
        {
            m_string = s;
        }
    }

    public struct ThrowingLsl
    {
        public string m_string;

        public ThrowingLsl(string s)
        {
            if (s == "boom") {
                throw new FormatException("the constructor refused 'boom'");
            }
            m_string = s;
        }
    }

    public static partial class BindCases
    {
        // ---- Helpers ----

        // Each wrapper of an entry point, by name.
        static readonly KeyValuePair<string, Action>[] Wrappers = {
            Wrapper("Initialize(Type)", () => QVKHelpers.Initialize(typeof(LSL_String))),
            Wrapper("Initialize(Type, TextWriter)", () => QVKHelpers.Initialize(typeof(LSL_String), null)),
            Wrapper("ParseString2List(object[])",
                    () => QVKHelpers.ParseString2List("a,b", new[] { L(",") }, new object[0], false)),
            Wrapper("ParseString2List(string[])",
                    () => QVKHelpers.ParseString2List("a,b", new[] { "," }, new string[0], false)),
            Wrapper("GetTid", () => QVKHelpers.GetTid()),
            Wrapper("GetAffinity", () => QVKHelpers.GetAffinity()),
            Wrapper("SetAffinity", () => QVKHelpers.SetAffinity(0, new[] { 0 })),
            Wrapper("MaskSize", () => QVKHelpers.MaskSize()),
        };

        static KeyValuePair<string, Action> Wrapper(string name, Action call)
        {
            return new KeyValuePair<string, Action>(name, call);
        }

        // Every wrapper throws InvalidOperationException with `part` in its message.
        static void WrappersRefuse(string when, string part)
        {
            foreach (var w in Wrappers) {
                Throws<InvalidOperationException>(when + ": " + w.Key, w.Value, new[] { part });
            }
        }

        // The text of an LSL string value of any type, by its field.
        static string TextOf(object o)
        {
            FieldInfo field = o == null ? null : o.GetType().GetField("m_string");
            return field == null ? "(" + (o == null ? "null" : o.GetType().Name) + ")" : (string)field.GetValue(o);
        }

        static string ShowAny(object[] list)
        {
            return "[" + string.Join(", ", list.Select(o => "\"" + TextOf(o) + "\"")) + "]";
        }

        // What reaches the process's standard output while `action` runs: descriptor 1
        // points at an anonymous file meanwhile, with both buffers flushed on either side.
        static string StdoutOf(Action action)
        {
            Console.Out.Flush();
            fflush(IntPtr.Zero);
            int file = memfd_create("BindCases stdout", 0);
            fcntl(file, 4 /* F_SETFL */, 0x400 /* O_APPEND: threads write at the end, none over another */);
            int saved = dup(1);
            dup2(file, 1);
            try {
                action();
            } finally {
                Console.Out.Flush();
                fflush(IntPtr.Zero);
                dup2(saved, 1);
                close(saved);
            }
            var text = new MemoryStream();
            var buffer = new byte[65536];
            lseek(file, IntPtr.Zero, 0);
            long n;
            while ((n = read(file, buffer, (IntPtr)buffer.Length).ToInt64()) > 0) {
                text.Write(buffer, 0, (int)n);
            }
            close(file);
            return Encoding.UTF8.GetString(text.ToArray());
        }

        // A value type with `n` constructors of two parameters (each pair of 60 types),
        // then the one taking a string: the library lists 2n + 2 lines for it.
        static Type ManyConstructors(int n)
        {
            AssemblyBuilder assembly = AppDomain.CurrentDomain.DefineDynamicAssembly(
                new AssemblyName("QVKBindTest.ManyConstructors"), AssemblyBuilderAccess.Run);
            TypeBuilder type = assembly.DefineDynamicModule("ManyConstructors")
                                   .DefineType("ManyConstructors", TypeAttributes.Public | TypeAttributes.Sealed |
                                                                       TypeAttributes.SequentialLayout,
                                               typeof(ValueType));
            FieldBuilder field = type.DefineField("m_string", typeof(string), FieldAttributes.Public);
            var kinds = new Type[60];
            kinds[0] = typeof(int);
            for (int k = 1; k < kinds.Length; k++) {
                kinds[k] = kinds[k - 1].MakeArrayType();
            }
            for (int i = 0; i < n; i++) {
                type.DefineConstructor(MethodAttributes.Public, CallingConventions.Standard,
                                       new[] { kinds[i % kinds.Length], kinds[i / kinds.Length] })
                    .GetILGenerator()
                    .Emit(OpCodes.Ret);
            }
            ILGenerator il = type.DefineConstructor(MethodAttributes.Public, CallingConventions.Standard,
                                                    new[] { typeof(string) })
                                 .GetILGenerator();
            il.Emit(OpCodes.Ldarg_0);
            il.Emit(OpCodes.Ldarg_1);
            il.Emit(OpCodes.Stfld, field);
            il.Emit(OpCodes.Ret);
            return type.CreateType();
        }

        // The runtime copies the domain's assemblies to CachePath/ApplicationName first, and
        // loads them from there.
        static readonly string ShadowCache = Path.Combine(Path.GetTempPath(), "qvk-bindcases-" + Process.GetCurrentProcess().Id);

        static AppDomain NewShadowCopyDomain(string name)
        {
            var setup = new AppDomainSetup {
                ApplicationBase = Path.GetDirectoryName(typeof(BindCases).Assembly.Location),
                ApplicationName = "shadow",
                ShadowCopyFiles = "true",
                CachePath = ShadowCache,
            };
            return AppDomain.CreateDomain(name, null, setup);
        }

        // ---- before-bind ----

        static void BeforeBind(string library)
        {
            // The runtime prints nothing: only the lines of the checks come out.
            string output = StdoutOf(() => WrappersRefuse("before Bind", "QVKHelpers.Bind"));
            Console.Write(output);
            Check(output.Split('\n').All(line => line == "" || line.StartsWith("before Bind: ")),
                  "the runtime printed, before Bind: " + output);
            foreach (string path in new[] { "", "  " }) {
                try {
                    QVKHelpers.Bind(path, QVKBindMode.Raw);
                    Check(false, "Bind(\"" + path + "\") threw nothing");
                } catch (ArgumentException e) {
                    Check(e.GetType() == typeof(ArgumentException) && e.ParamName == "libraryPath" &&
                              e.Message.Contains("empty library path"),
                          "Bind(\"" + path + "\") threw " + e);
                }
            }
            Throws<ArgumentOutOfRangeException>("Bind in no mode", () => QVKHelpers.Bind(library, (QVKBindMode)7),
                                                new[] { "mode" });
            Console.WriteLine("Bind refuses an empty path and no mode");
            QVKHelpers.Bind(library, QVKBindMode.Raw);
            AfterFailures();
            object[] list = QVKHelpers.ParseString2List("a,b", new[] { "," }, new string[0], false);
            Check(Show(list) == "[\"a\", \"b\"]", "the string[] form gave " + Show(list));
            Check(QVKHelpers.MaskSize() == 128 && QVKHelpers.GetAffinity().Length > 0, "the affinity wrappers failed");
        }

        // ---- initialize-checks ----

        const string Meth = "QVKHelperInitialize*: LSL_String meth ", Nargs = "QVKHelperInitialize*:   nargs ";

        static void InitializeChecks(string library)
        {
            QVKHelpers.Bind(library, QVKBindMode.Raw);
            // The one set of types that break the contract, which the library's tests bind too.
            foreach (Breach r in BrokenTypes.All) {
                foreach (bool withListing in new[] { false, true }) {
                    try {
                        if (withListing) {
                            QVKHelpers.Initialize(r.Type, null);
                        } else {
                            QVKHelpers.Initialize(r.Type);
                        }
                        Check(false, r.Type + " was accepted");
                    } catch (ArgumentException e) {
                        Check(e.GetType() == typeof(ArgumentException) && e.ParamName == "lslStringType" &&
                                  e.Message.Contains(r.Type.ToString()) && e.Message.Contains(r.Kit),
                              r.Name + ", " + r.Type + ": " + e);
                    }
                }
            }
            Throws<ArgumentNullException>("Initialize(null)", () => QVKHelpers.Initialize(null), new[] { "lslStringType" });
            Console.WriteLine("Initialize refuses " + BrokenTypes.All.Length + " types and null, before the library sees them");

            QVKHelpers.Initialize(typeof(ExplicitLsl), null);
            object[] pieces = QVKHelpers.ParseString2List("a,b", new[] { "," }, new string[0], false);
            Check(ShowAny(pieces) == "[\"a\", \"b\"]" && pieces[0].GetType() == typeof(ExplicitLsl),
                  "with ExplicitLsl bound the split gave " + ShowAny(pieces));
            Console.WriteLine("an explicit layout with nothing over m_string will do");
            ThrowingConstructorAtInitialize();

            var listing = new StringWriter();
            string output = StdoutOf(() => QVKHelpers.Initialize(typeof(LSL_String), listing));
            string want = Meth + ".ctor\n" + Nargs + "1\n";
            Check(listing.ToString() == want, "the listing was " + listing);
            Check(output == "", "the listing reached stdout: " + output);
            output = StdoutOf(() => QVKHelpers.Initialize(typeof(LSL_String), null));
            Check(output == "", "a dropped listing reached stdout: " + output);
            Console.WriteLine("Initialize with a writer: the listing goes there, or nowhere");

            // Longer than a pipe holds (64 KB): the call must not wait for a reader.
            Type many = ManyConstructors(3000);
            listing = new StringWriter();
            output = StdoutOf(() => QVKHelpers.Initialize(many, listing));
            string[] lines = listing.ToString().Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries);
            Check(lines.Length == 6002 && lines[1] == Nargs + "2" && lines[6001] == Nargs + "1",
                  "the long listing has " + lines.Length + " lines, ending " + lines.LastOrDefault());
            Check(output == "", "the long listing reached stdout: " + output.Length + " bytes");
            Console.WriteLine("a listing of " + listing.ToString().Length / 1024 + " KB goes to the writer whole");

            OtherOutputIsPassedOn(many);

            // Initialize(Type) as before: the listing on stdout, through the C library's buffer.
            output = StdoutOf(() => QVKHelpers.Initialize(typeof(LSL_String)));
            Check(output == want, "Initialize(Type) printed " + output);
            QVKHelpers.Initialize(typeof(LSL_String), null);
            object[] list = QVKHelpers.ParseString2List("a,b", new[] { L(",") }, new object[0], false);
            Check(Show(list) == "[\"a\", \"b\"]", "after Initialize the split gave " + Show(list));
            Console.WriteLine("Initialize(Type) lists on stdout, as it did");
        }

        // Initialize makes one value: what a constructor throws then comes out as it is,
        // through both forms, and the type bound before stays bound.
        static void ThrowingConstructorAtInitialize()
        {
            foreach (bool withListing in new[] { false, true }) {
                try {
                    if (withListing) {
                        QVKHelpers.Initialize(typeof(AlwaysThrowingLsl), null);
                    } else {
                        QVKHelpers.Initialize(typeof(AlwaysThrowingLsl));
                    }
                    Check(false, "a constructor that always throws was accepted");
                } catch (FormatException e) {
                    Check(e.StackTrace.Contains("AlwaysThrowingLsl..ctor"), "the trace lacks the constructor: " + e);
                }
            }
            object[] pieces = QVKHelpers.ParseString2List("a,b", new[] { "," }, new string[0], false);
            Check(pieces[0].GetType() == typeof(ExplicitLsl), "the split after it made " + pieces[0].GetType());
            Console.WriteLine("Initialize throws what the constructor throws, and binds nothing");
        }

        // Two other threads write numbered lines to stdout while the long listing is
        // captured, one through Console (descriptor 1), one through the C library's stdout
        // stream, each line written out at once: each reaches stdout once, none goes to the
        // listing. Initialize runs again until the second has seen a call under way at
        // least once (the stream's descriptor is not 1 then).
        static void OtherOutputIsPassedOn(Type many)
        {
            int consoleLines = 0, streamLines = 0, duringCalls = 0, calls = 0;
            bool stop = false;
            var listing = new StringWriter();
            IntPtr stream = Marshal.ReadIntPtr(dlsym(IntPtr.Zero, "stdout"));
            string output = StdoutOf(() => {
                var console = new Thread(() => {
                    while (!Volatile.Read(ref stop)) {
                        Console.WriteLine("console line " + consoleLines++);
                    }
                });
                var stdio = new Thread(() => {
                    while (!Volatile.Read(ref stop)) {
                        if (fileno(stream) != 1) {
                            Interlocked.Increment(ref duringCalls);
                        }
                        fputs("stdio line " + streamLines++ + "\n", stream);
                        fflush(stream);
                    }
                });
                console.Start();
                stdio.Start();
                while (calls < 50 && Volatile.Read(ref duringCalls) == 0) {
                    QVKHelpers.Initialize(many, listing);
                    calls++;
                }
                Volatile.Write(ref stop, true);
                console.Join();
                stdio.Join();
            });
            // Lines written during a call come out after it, so after some written later.
            string[] lines = output.Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries);
            var want = Enumerable.Range(0, consoleLines).Select(i => "console line " + i)
                           .Concat(Enumerable.Range(0, streamLines).Select(i => "stdio line " + i))
                           .OrderBy(l => l, StringComparer.Ordinal);
            Check(duringCalls > 0, "no line went through the stream during " + calls + " calls");
            Check(lines.OrderBy(l => l, StringComparer.Ordinal).SequenceEqual(want),
                  "of " + (consoleLines + streamLines) + " lines, stdout had " + lines.Length + ": missing " +
                      string.Join(" ", want.Except(lines).Take(20)));
            Check(!listing.ToString().Contains(" line "), "other output went into the listing");
            Console.WriteLine("other threads' lines written during the call reach stdout");
        }

        // ---- string-delimiters ----

        struct StringCase
        {
            public string Subject;
            public string[] Separators, Spacers;
            public bool KeepNulls;
            public string Want;
        }

        static readonly StringCase[] StringCases = {
            new StringCase { Subject = "a,b+c", Separators = new[] { "," }, Spacers = new[] { "+" },
                             Want = "[\"a\", \"b\", \"+\", \"c\"]" },
            new StringCase { Subject = ",a,,b,", Separators = new[] { "," }, Spacers = new string[0], KeepNulls = true,
                             Want = "[\"\", \"a\", \"\", \"b\"]" },
            new StringCase { Subject = "xaby", Separators = new[] { "a", "ab" }, Spacers = new string[0],
                             Want = "[\"x\", \"by\"]" },
            new StringCase { Subject = "a+b+c", Separators = new string[0], Spacers = new[] { "+" },
                             Want = "[\"a\", \"+\", \"b\", \"+\", \"c\"]" },
            // A null element is ignored, as in the object[] form.
            new StringCase { Subject = "a,b", Separators = new[] { null, "," }, Spacers = new string[] { null },
                             Want = "[\"a\", \"b\"]" },
            new StringCase { Subject = "", Separators = new[] { "," }, Spacers = new string[0], Want = "[]" },
        };

        // The string[] form against the object[] form with values of `type` (in this domain).
        static void StringCasesHold(Type type, string where)
        {
            Func<string, object> make = s => s == null ? null : Activator.CreateInstance(type, s);
            foreach (StringCase c in StringCases) {
                object[] list = QVKHelpers.ParseString2List(c.Subject, c.Separators, c.Spacers, c.KeepNulls);
                object[] same = QVKHelpers.ParseString2List(c.Subject, c.Separators.Select(make).ToArray(),
                                                            c.Spacers.Select(make).ToArray(), c.KeepNulls);
                Check(ShowAny(list) == c.Want && ShowAny(same) == c.Want,
                      where + ": " + c.Subject + " gave " + ShowAny(list) + " and " + ShowAny(same) + ", not " + c.Want);
                Check(list.All(o => o.GetType() == type), where + ": " + c.Subject + " gave elements not of " + type);
                // A spacer is one value per spacer and call, holding the caller's string itself.
                foreach (string spacer in c.Spacers.Where(s => s != null)) {
                    object[] at = list.Where(o => ReferenceEquals(TextOf(o), spacer)).ToArray();
                    Check(at.Length == c.Subject.Split(spacer[0]).Length - 1 && at.All(o => ReferenceEquals(o, at[0])),
                          where + ": " + c.Subject + ": the spacer " + spacer + " stands " + at.Length + " times");
                }
            }
            Console.WriteLine(where + ": the string[] form gives the object[] form's " + StringCases.Length + " results");
        }

        // Both forms throw alike, or give alike; in a domain with its own copy of the type's
        // assembly, values of its own copy.
        static void FormsAgree(string where)
        {
            string objects = Outcome(() => QVKHelpers.ParseString2List("a,b", new[] { L(",") }, new object[0], false));
            string strings = Outcome(() => QVKHelpers.ParseString2List("a,b", new[] { "," }, new string[0], false));
            Console.WriteLine(where + ": both forms give " + objects);
            Check(objects == strings, where + ": the object[] form gave " + objects + ", the string[] form " + strings);
        }

        static string Outcome(Func<object[]> split)
        {
            try {
                object[] list = split();
                return ShowAny(list) + (list.All(o => o.GetType() == typeof(LSL_String)) ? " of this domain's type" : "");
            } catch (Exception e) {
                return e.GetType().Name + ": " + e.Message;
            }
        }

        static void StringDelimiters(string library)
        {
            QVKHelpers.Bind(library, QVKBindMode.Raw);
            FormsAgree("before Initialize");
            // A kit user is told the kit's method, not the library's entry point.
            Throws<InvalidOperationException>(
                "before Initialize", () => QVKHelpers.ParseString2List("a,b", new[] { "," }, new string[0], false),
                new[] { "called before QVKHelpers.Initialize" }, new[] { "QVKHelperInitialize" });
            QVKHelpers.Initialize(typeof(LSL_String), null);
            StringCasesHold(typeof(LSL_String), "root domain");
            Throws<ArgumentNullException>("null separators",
                                          () => QVKHelpers.ParseString2List("a", null, new string[0], false),
                                          new[] { "separators" });
            Throws<ArgumentNullException>("null spacers",
                                          () => QVKHelpers.ParseString2List("a", new string[0], null, false),
                                          new[] { "spacers" });
            Throws<ArgumentNullException>("a null subject",
                                          () => QVKHelpers.ParseString2List(null, new[] { "," }, new string[0], false),
                                          new[] { "Parameter name: src" });

            // Another type bound: this domain's values are remade with it.
            QVKHelpers.Initialize(typeof(OtherLsl), null);
            StringCasesHold(typeof(OtherLsl), "root domain, OtherLsl bound");

            // The constructor's exception keeps its own frames through the wrapper.
            QVKHelpers.Initialize(typeof(ThrowingLsl), null);
            foreach (bool strings in new[] { true, false }) {
                try {
                    if (strings) {
                        QVKHelpers.ParseString2List("a,boom", new[] { "," }, new string[0], false);
                    } else {
                        QVKHelpers.ParseString2List("a,boom", new object[] { new ThrowingLsl(",") }, new object[0], false);
                    }
                    Check(false, "the throwing constructor threw nothing");
                } catch (FormatException e) {
                    Check(e.StackTrace.Contains("ThrowingLsl..ctor") && e.StackTrace.Contains("ParseString2List"),
                          "the trace lacks the constructor's frame or the wrapper's: " + e.StackTrace);
                }
            }
            Console.WriteLine("the constructor's exception comes with its own stack trace");

            QVKHelpers.Initialize(typeof(LSL_String), null);
            StringCasesHold(typeof(LSL_String), "root domain, LSL_String bound again");
            InSecondDomain(() => {
                StringCasesHold(typeof(LSL_String), "second domain");
                ReportFailures();
            });
            AppDomain shadow = NewShadowCopyDomain("shadow-copy domain");
            shadow.DoCallBack(() => {
                string copy = typeof(LSL_String).Assembly.Location;
                Check(copy.StartsWith(ShadowCache), "the domain loaded " + copy + ", not a copy in " + ShadowCache);
                FormsAgree("a domain with its own copy of the type's assembly");
                ReportFailures();
            });
            failures += (int)shadow.GetData("failures");
            AppDomain.Unload(shadow);
            Directory.Delete(ShadowCache, true);
        }

        [DllImport("libc.so.6")]
        static extern int fflush(IntPtr stream);

        [DllImport("libc.so.6")]
        static extern int memfd_create(string name, uint flags);

        [DllImport("libc.so.6")]
        static extern int fcntl(int fd, int command, int argument);

        [DllImport("libc.so.6")]
        static extern int dup(int fd);

        [DllImport("libc.so.6")]
        static extern int dup2(int fd, int to);

        [DllImport("libc.so.6")]
        static extern int close(int fd);

        [DllImport("libc.so.6")]
        static extern IntPtr lseek(int fd, IntPtr offset, int whence);

        [DllImport("libc.so.6")]
        static extern IntPtr read(int fd, byte[] buffer, IntPtr count);

        [DllImport("libdl.so.2")]
        static extern IntPtr dlsym(IntPtr handle, string name);

        [DllImport("libc.so.6")]
        static extern int fileno(IntPtr stream);

        [DllImport("libc.so.6")]
        static extern int fputs(string text, IntPtr stream);

    }
}
