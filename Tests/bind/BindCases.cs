// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// QVKHelpers, bound by QVKHelpers.Bind or natively, as an engine started by `mono
// BindCases.exe` or run by a C host uses it, one case per process: a binding lasts as long
// as the process. The program is built against the installed assembly, QVKHelpers.dll
// (mcs -pkg:qvkhelpers-sharp), which lies beside it. Each case prints what it saw on
// stdout and ends with status 0 when every check held, or 1, each failed check named on
// stderr. The library's method listing goes nowhere: stdout is compared between hosts.
//
//   split MODE LIBRARY             binds (MODE public or raw; "host": the host process has
//                                  bound natively; LIBRARY "default": the installed
//                                  soname), initialises, splits and places threads in the
//                                  root domain and in a second one
//   missing-library LIBRARY        a library that does not load, then the real one
//   missing-entry-points STUB LACKS LIBRARY
//                                  a library lacking the entry points LACKS (comma-separated),
//                                  then the real one
//   unbound-after-failure STUB     a failed Bind registers nothing: the wrappers still
//                                  refuse, and never reach the stand-in's functions
//   twice MODE LIBRARY FILE COPY STUB
//                                  Bind again: the same library (under its soname and its
//                                  file name) does nothing; the other mode, a copy at
//                                  another path and another library throw, and change nothing
//   from-second-domain MODE LIBRARY STUB
//                                  the first Bind in a domain that is then unloaded; the
//                                  root domain finds the binding made
//   private-runtime LIBRARY        in a host that loaded the runtime privately: Bind names
//                                  the runtime functions it cannot reach
//   bound-natively MODE BOUND OTHER STUB
//                                  the host has bound BOUND natively (MODE public or raw
//                                  with qvkbind, "unrecorded" by hand): Bind of BOUND does
//                                  nothing, of OTHER or STUB (and in the other recorded
//                                  mode) throws; then the wrappers work
//   bound-natively-wrappers        the same binding: the wrappers work without any Bind
//   partly-bound LACKS LIBRARY     the host has registered by hand all entry points but
//                                  LACKS: the wrappers and Bind refuse a binding made in part
//   unbound-after-native-failure LIBRARY
//                                  qvkbind failed on a library lacking entry points and
//                                  registered nothing: the wrappers refuse, Bind binds
// the wrappers' own cases (WrapperCases.cs): before-bind, initialize-checks,
// string-delimiters; a script domain's first calls (FirstCallCases.cs): fresh-domain,
// abort-sweep; and the capture's (CaptureCases.cs): capture-race.
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using QVK;

namespace QVKBindTest
{
    public struct LSL_String
    {
        public string m_string;

        public LSL_String(string s)
        {
            m_string = s;
        }
    }

    public static partial class BindCases
    {
        // ---- Checks ----

        // Per domain; a second domain hands its count back through its data (SecondDomain).
        static int failures;

        static void Check(bool holds, string what)
        {
            if (!holds) {
                Console.Error.WriteLine("FAILED in the domain " + AppDomain.CurrentDomain.FriendlyName + ": " + what);
                failures++;
            }
        }

        // Runs `action`, which must throw exactly T with a message holding every one of
        // `parts` and none of `absent`; prints the message.
        static void Throws<T>(string what, Action action, string[] parts, string[] absent = null) where T : Exception
        {
            try {
                action();
                Check(false, what + ": threw nothing");
            } catch (Exception e) {
                Console.WriteLine(what + ": " + e.GetType().Name);
                Check(e.GetType() == typeof(T),
                      what + ": threw " + e.GetType() + " (" + e.Message + "), not " + typeof(T));
                foreach (string part in parts) {
                    Check(e.Message.Contains(part), what + ": the message lacks '" + part + "': " + e.Message);
                }
                foreach (string part in absent ?? new string[0]) {
                    Check(!e.Message.Contains(part), what + ": the message names '" + part + "': " + e.Message);
                }
            }
        }

        static void DoesNotThrow(string what, Action action)
        {
            try {
                action();
                Console.WriteLine(what + ": nothing to do");
            } catch (Exception e) {
                Check(false, what + ": threw " + e.GetType() + ": " + e.Message);
            }
        }

        // The entry points the kit declares (QVK.Native, which a test holds to the library's
        // list), less `lacks`.
        static string[] EntryPointsBut(string[] lacks)
        {
            return typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.Static | BindingFlags.DeclaredOnly)
                .Select(m => m.Name)
                .Except(lacks)
                .ToArray();
        }

        // The entry points a stand-in lacks, from the case's argument ("GetAffinity,SetAffinity").
        static string[] Lacks(string lacks)
        {
            return lacks.Split(',');
        }

        static QVKBindMode ModeOf(string name)
        {
            return name == "raw" ? QVKBindMode.Raw : QVKBindMode.Public;
        }

        static QVKBindMode Other(QVKBindMode mode)
        {
            return mode == QVKBindMode.Raw ? QVKBindMode.Public : QVKBindMode.Raw;
        }

        // ---- What an engine does once bound ----

        static object L(string s)
        {
            return new LSL_String(s);
        }

        static string Show(object[] list)
        {
            return "[" + string.Join(", ", list.Select(Element)) + "]";
        }

        static string Element(object o)
        {
            if (o is LSL_String) {
                return "\"" + ((LSL_String)o).m_string + "\"";
            }
            return "(" + (o == null ? "null" : o.GetType().Name) + ")";
        }

        // The library's listing goes nowhere: stdout is compared between hosts.
        static void InitializeWithoutListing()
        {
            QVKHelpers.Initialize(typeof(LSL_String), null);
        }

        struct SplitCase
        {
            public string Subject;
            public object[] Separators, Spacers;
            public bool KeepNulls;
            public string Want;
        }

        static readonly SplitCase[] Splits = {
            new SplitCase { Subject = "a,b+c", Separators = new[] { L(",") }, Spacers = new[] { L("+") },
                            Want = "[\"a\", \"b\", \"+\", \"c\"]" },
            new SplitCase { Subject = ",a,,b,", Separators = new[] { L(",") }, Spacers = new object[0],
                            KeepNulls = true, Want = "[\"\", \"a\", \"\", \"b\"]" },
            // The first delimiter listed wins, not the longest.
            new SplitCase { Subject = "xaby", Separators = new[] { L("a"), L("ab") }, Spacers = new object[0],
                            Want = "[\"x\", \"by\"]" },
            // Only boxed LSL strings count: a bare string is ignored.
            new SplitCase { Subject = "a,b", Separators = new object[] { "," }, Spacers = new object[0],
                            Want = "[\"a,b\"]" },
        };

        // Splits the table and places threads in the current domain.
        static void SplitAndPlace()
        {
            AppDomain domain = AppDomain.CurrentDomain;
            string where = domain.IsDefaultAppDomain() ? "root domain" : domain.FriendlyName;
            foreach (SplitCase c in Splits) {
                object[] list = QVKHelpers.ParseString2List(c.Subject, c.Separators, c.Spacers, c.KeepNulls);
                Console.WriteLine(where + ": " + c.Subject + " -> " + Show(list));
                Check(Show(list) == c.Want, c.Subject + " gave " + Show(list) + ", not " + c.Want);
                foreach (object spacer in c.Spacers) {
                    Check(list.Any(o => ReferenceEquals(o, spacer)), c.Subject + ": the spacer is not the very object");
                }
            }
            Throws<ArgumentNullException>(
                where + ": a null subject",
                () => QVKHelpers.ParseString2List(null, new[] { L(",") }, new object[0], false),
                new[] { "Parameter name: src" });

            int pid = Process.GetCurrentProcess().Id;
            Check(QVKHelpers.GetTid() == pid, "GetTid on the main thread is " + QVKHelpers.GetTid() + ", not " + pid);
            int otherTid = 0;
            bool otherIsOurs = false;
            int[] before = null, pinned = null, after = null;
            var thread = new Thread(() => {
                otherTid = QVKHelpers.GetTid();
                otherIsOurs = Directory.Exists("/proc/self/task/" + otherTid);
                before = QVKHelpers.GetAffinity();
                QVKHelpers.SetAffinity(0, new[] { before.Last() });
                pinned = QVKHelpers.GetAffinity();
                QVKHelpers.SetAffinity(0, before);
                after = QVKHelpers.GetAffinity();
            });
            thread.Start();
            thread.Join();
            Console.WriteLine(where + ": GetTid: the main thread's is the process id; another thread's is its own");
            Check(otherTid != pid && otherIsOurs,
                  "another thread's GetTid is " + otherTid + ", no thread of this process");
            Console.WriteLine(where + ": mask size " + QVKHelpers.MaskSize() +
                              "; a thread pinned to its last CPU, then put back");
            Check(pinned != null && pinned.SequenceEqual(new[] { before.Last() }), "pinned to " + before.Last() + ": " +
                  (pinned == null ? "nothing" : string.Join(",", pinned)));
            Check(after != null && after.SequenceEqual(before), "the thread's CPUs were not put back");
            Throws<Win32Exception>(where + ": GetAffinity of no thread", () => QVKHelpers.GetAffinity(0x3fffffff),
                                   new[] { "ESRCH" });
        }

        static AppDomain NewDomain(string name)
        {
            var setup = new AppDomainSetup {
                ApplicationBase = Path.GetDirectoryName(typeof(BindCases).Assembly.Location),
            };
            return AppDomain.CreateDomain(name, null, setup);
        }

        // Runs `callback` (a static method) in a new domain, whose failures count here.
        static void InSecondDomain(CrossAppDomainDelegate callback)
        {
            AppDomain second = NewDomain("second domain");
            second.DoCallBack(callback);
            failures += (int)second.GetData("failures");
            AppDomain.Unload(second);
        }

        static void ReportFailures()
        {
            AppDomain.CurrentDomain.SetData("failures", failures);
        }

        // ---- Cases ----

        // Bind and wrappers called from one method, as an engine's Main would: the JIT must
        // compile no internal call into it.
        static void Split(string mode, string library)
        {
            if (mode != "host") {
                QVKHelpers.Bind(library, ModeOf(mode));
            }
            int tid = QVKHelpers.GetTid();
            Check(tid == Process.GetCurrentProcess().Id, "GetTid called beside Bind gave " + tid);
            InitializeWithoutListing();
            object[] list = QVKHelpers.ParseString2List("bound,here", new[] { L(",") }, new object[0], false);
            Console.WriteLine("bound: " + Show(list));
            SplitAndPlace();
            InSecondDomain(() => {
                SplitAndPlace();
                ReportFailures();
            });
        }

        static void MissingLibrary(string library)
        {
            const string missing = "/nonexistent/libqvkhelpers.so.1";
            Throws<DllNotFoundException>("a library that is not there",
                                         () => QVKHelpers.Bind(missing, QVKBindMode.Public),
                                         new[] { missing, "No such file or directory" });
            QVKHelpers.Bind(library, QVKBindMode.Public);
            AfterFailures();
        }

        static void MissingEntryPoints(string stub, string lacks, string library)
        {
            Throws<EntryPointNotFoundException>("a library that lacks entry points",
                                                () => QVKHelpers.Bind(stub, QVKBindMode.Raw),
                                                new[] { stub, string.Join(", ", Lacks(lacks)) },
                                                EntryPointsBut(Lacks(lacks)));
            QVKHelpers.Bind(library, QVKBindMode.Raw);
            AfterFailures();
        }

        // The wrappers' first calls come after every failed Bind, so each is compiled with
        // what the runtime holds then: the real library's functions, not the stub's (whose
        // GetTid gives -17).
        static void AfterFailures()
        {
            int tid = QVKHelpers.GetTid();
            bool real = tid == Process.GetCurrentProcess().Id;
            Console.WriteLine("then bound: GetTid " + (real ? "is the process id" : "gave " + tid));
            Check(real, "GetTid gave " + tid);
            InitializeWithoutListing();
            object[] list = QVKHelpers.ParseString2List("a,b", new[] { L(",") }, new object[0], false);
            Console.WriteLine("then bound: " + Show(list));
            Check(Show(list) == "[\"a\", \"b\"]", "the split gave " + Show(list));
        }

        // The stand-in lacks entry points: nothing of it is registered, so every wrapper
        // still refuses, naming Bind, and none reaches the stand-in's GetTid (-17).
        static void UnboundAfterFailure(string stub)
        {
            Throws<EntryPointNotFoundException>("Bind of a library that lacks entry points",
                                                () => QVKHelpers.Bind(stub, QVKBindMode.Public), new[] { stub });
            WrappersRefuse("after the failed Bind", "QVKHelpers.Bind");
        }

        static void Twice(QVKBindMode mode, string library, string file, string copy, string stub)
        {
            QVKHelpers.Bind(library, mode);
            DoesNotThrow("the same library again", () => QVKHelpers.Bind(library, mode));
            DoesNotThrow("the same library under its file name", () => QVKHelpers.Bind(file, mode));
            Throws<InvalidOperationException>("the same library in the other mode",
                                              () => QVKHelpers.Bind(library, Other(mode)),
                                              new[] { mode + " mode", Other(mode) + " mode" });
            Throws<InvalidOperationException>("another library", () => QVKHelpers.Bind(stub, mode),
                                              new[] { "bound to", Path.GetFileName(library), stub });
            Throws<InvalidOperationException>("a copy of the library at another path",
                                              () => QVKHelpers.Bind(copy, mode), new[] { copy });
            AfterFailures();
        }

        static void FromSecondDomain(QVKBindMode mode, string library, string stub)
        {
            AppDomain first = NewDomain("binding domain");
            first.SetData("mode", mode.ToString());
            first.SetData("library", library);
            first.DoCallBack(() => {
                AppDomain here = AppDomain.CurrentDomain;
                QVKHelpers.Bind((string)here.GetData("library"),
                                (QVKBindMode)Enum.Parse(typeof(QVKBindMode), (string)here.GetData("mode")));
                Console.WriteLine("bound in " + AppDomain.CurrentDomain.FriendlyName + ", which goes");
            });
            AppDomain.Unload(first);
            DoesNotThrow("the root domain binds the same library", () => QVKHelpers.Bind(library, mode));
            Throws<InvalidOperationException>("the root domain binds another library",
                                              () => QVKHelpers.Bind(stub, mode), new[] { "bound to", stub });
            Throws<InvalidOperationException>("the root domain binds in the other mode",
                                              () => QVKHelpers.Bind(library, Other(mode)), new[] { mode + " mode" });
            AfterFailures();
        }

        static void PrivateRuntime(string library)
        {
            Throws<NotSupportedException>("Bind in a host that loaded the runtime privately",
                                          () => QVKHelpers.Bind(library, QVKBindMode.Public),
                                          new[] { "mono_add_internal_call", "mono_dangerous_add_raw_internal_call" });
            Console.WriteLine("still running");
        }

        // The host bound BOUND before Main, natively: the runtime's table holds it, and
        // qvkbind recorded the mode (a host that registers by hand records nothing).
        // Bind first: the wrappers record a binding they find in the runtime's table.
        static void BoundNatively(string recorded, string bound, string other, string stub)
        {
            QVKBindMode mode = recorded == "raw" ? QVKBindMode.Raw : QVKBindMode.Public;
            DoesNotThrow("Bind of the library the host bound", () => QVKHelpers.Bind(bound, mode));
            if (recorded == "unrecorded") {
                DoesNotThrow("Bind of it in the other mode, which the host did not record",
                             () => QVKHelpers.Bind(bound, Other(mode)));
            } else {
                Throws<InvalidOperationException>("Bind of it in the other mode",
                                                  () => QVKHelpers.Bind(bound, Other(mode)),
                                                  new[] { mode + " mode", Other(mode) + " mode" });
            }
            Throws<InvalidOperationException>("Bind of another copy of the library",
                                              () => QVKHelpers.Bind(other, mode),
                                              new[] { "bound to", Path.GetFileName(bound), other });
            Throws<InvalidOperationException>("Bind of another library", () => QVKHelpers.Bind(stub, mode),
                                              new[] { "bound to", stub });
            AfterFailures();
        }

        // The wrappers find a binding the host made, with no Bind.
        static void BoundNativelyWrappers()
        {
            AfterFailures();
            Console.WriteLine("bound natively: the wrappers work without Bind");
        }

        static void PartlyBound(string lacks, string library)
        {
            WrappersRefuse("some entry points registered by the host", "bound in part");
            Throws<InvalidOperationException>("Bind over a binding made in part",
                                              () => QVKHelpers.Bind(library, QVKBindMode.Raw),
                                              new[] { "bound in part", string.Join(", ", Lacks(lacks)) },
                                              EntryPointsBut(Lacks(lacks)));
        }

        // qvkbind failed on the stand-in that lacks entry points: had it registered the
        // ones it found, the wrappers would refuse a binding made in part.
        static void UnboundAfterNativeFailure(string library)
        {
            WrappersRefuse("after qvkbind failed", "QVKHelpers.Bind");
            QVKHelpers.Bind(library, QVKBindMode.Raw);
            AfterFailures();
        }

        public static int Main(string[] args)
        {
            string c = args.Length > 0 ? args[0] : "";
            string[] a = args.Skip(1).ToArray();
            switch (c) {
            case "split": Split(a[0], a[1] == "default" ? null : a[1]); break;
            case "missing-library": MissingLibrary(a[0]); break;
            case "missing-entry-points": MissingEntryPoints(a[0], a[1], a[2]); break;
            case "unbound-after-failure": UnboundAfterFailure(a[0]); break;
            case "twice": Twice(ModeOf(a[0]), a[1], a[2], a[3], a[4]); break;
            case "from-second-domain": FromSecondDomain(ModeOf(a[0]), a[1], a[2]); break;
            case "private-runtime": PrivateRuntime(a[0]); break;
            case "bound-natively": BoundNatively(a[0], a[1], a[2], a[3]); break;
            case "bound-natively-wrappers": BoundNativelyWrappers(); break;
            case "partly-bound": PartlyBound(a[0], a[1]); break;
            case "unbound-after-native-failure": UnboundAfterNativeFailure(a[0]); break;
            case "before-bind": BeforeBind(a[0] == "default" ? null : a[0]); break;
            case "initialize-checks": InitializeChecks(a[0]); break;
            case "string-delimiters": StringDelimiters(a[0]); break;
            case "fresh-domain": FreshDomain(a[0], a[1]); break;
            case "abort-sweep": AbortSweep(a[0], a[1]); break;
            case "capture-race": CaptureRace(ModeOf(a[0]), a[1]); break;
            default:
                Console.Error.WriteLine("BindCases: no case '" + c + "'");
                return 2;
            }
            return failures == 0 ? 0 : 1;
        }

    }
}
