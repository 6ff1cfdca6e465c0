// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// A script domain's first calls, beside Bind's cases (BindCases.cs). The type bound is
// QVKBindTest.Types.ScriptLsl, of BindTypes.dll, which no code of a script domain here
// names, as a script engine's own code does not:
//
//   fresh-domain MODE LIBRARY      the string[] form's first call in a domain that has not
//                                  loaded the types assembly: with an application base of
//                                  its own that holds a copy of it, with shadow copies, and
//                                  with no copy to be had, where the refusal names the
//                                  type, its assembly and what to do
//   abort-sweep MODE LIBRARY       a fresh domain's first calls of the wrappers, with the
//                                  thread aborted, or the domain unloaded, at a moment that
//                                  moves through the calls from round to round: whatever
//                                  comes out of a wrapper is the abort or the unload itself
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Threading;
using QVK;
using QVKBindTest.Types;

namespace QVKBindTest
{
    public static partial class BindCases
    {
        // By name: a callback that named the type would load its assembly when compiled.
        const string TypesAssembly = "BindTypes", ScriptType = "QVKBindTest.Types.ScriptLsl";

        // A directory of its own for script domains, with copies of the program and of
        // QVKHelpers.dll, and of the types assembly when `withTypes`: another file for the
        // loader, so a domain based there loads an image of its own, not the root's.
        static string ScriptBase(string name, bool withTypes)
        {
            string cases = Path.GetDirectoryName(typeof(BindCases).Assembly.Location);
            string dir = Path.Combine(ScriptsRoot, name);
            Directory.CreateDirectory(dir);
            var files = new List<string> { "BindCases.exe", "QVKHelpers.dll" };
            if (withTypes) {
                files.Add(TypesAssembly + ".dll");
            }
            foreach (string file in files) {
                File.Copy(Path.Combine(cases, file), Path.Combine(dir, file), true);
            }
            return dir;
        }

        static readonly string ScriptsRoot = Path.Combine(Path.GetTempPath(), "qvk-scripts-" + Process.GetCurrentProcess().Id);

        static bool TypesLoadedHere()
        {
            return AppDomain.CurrentDomain.GetAssemblies().Any(a => a.GetName().Name == TypesAssembly);
        }

        static void BindScriptType(string mode, string library)
        {
            Check(typeof(ScriptLsl).FullName == ScriptType && typeof(ScriptLsl).Assembly.GetName().Name == TypesAssembly,
                  "the names in these cases are not the type's: " + typeof(ScriptLsl).AssemblyQualifiedName);
            QVKHelpers.Bind(library, ModeOf(mode));
            QVKHelpers.Initialize(typeof(ScriptLsl), null);
        }

        // ---- fresh-domain ----

        static void FreshDomain(string mode, string library)
        {
            BindScriptType(mode, library);
            string own = ScriptBase("own", true);
            FirstCallIn("a domain with its own application base",
                        new AppDomainSetup { ApplicationBase = own }, own, FirstSplitWorks);
            string cache = Path.Combine(ScriptsRoot, "cache");
            FirstCallIn("a shadow-copying domain",
                        new AppDomainSetup {
                            ApplicationBase = Path.GetDirectoryName(typeof(BindCases).Assembly.Location),
                            ApplicationName = "fresh", ShadowCopyFiles = "true", CachePath = cache,
                        },
                        cache, FirstSplitWorks);
            FirstCallIn("a domain with no copy of the types assembly",
                        new AppDomainSetup { ApplicationBase = ScriptBase("bare", false) }, null, FirstSplitRefused);
            // The root goes on with its own.
            object[] list = QVKHelpers.ParseString2List("a,b", new[] { "," }, new string[0], false);
            Check(ShowAny(list) == "[\"a\", \"b\"]" && list[0].GetType() == typeof(ScriptLsl),
                  "the root's split gave " + ShowAny(list));
            Directory.Delete(ScriptsRoot, true);
        }

        // Runs `callback` in a new domain set up so; `copies`: where its copy of the types
        // assembly must come from.
        static void FirstCallIn(string name, AppDomainSetup setup, string copies, CrossAppDomainDelegate callback)
        {
            AppDomain domain = AppDomain.CreateDomain(name, null, setup);
            domain.SetData("copies", copies);
            domain.DoCallBack(callback);
            failures += (int)domain.GetData("failures");
            AppDomain.Unload(domain);
        }

        static void FirstSplitWorks()
        {
            AppDomain here = AppDomain.CurrentDomain;
            string copies = (string)here.GetData("copies");
            Check(!TypesLoadedHere(), here.FriendlyName + ": the types assembly was loaded before the first split");
            try {
                object[] list = QVKHelpers.ParseString2List("a,b+c", new[] { "," }, new[] { "+" }, false);
                string from = list.Length > 0 ? list[0].GetType().Assembly.Location : "";
                Console.WriteLine(here.FriendlyName + ": the first split gives " + ShowAny(list) + ", values of a copy in " +
                                  (from.StartsWith(copies) ? "the domain's own place" : from));
                Check(ShowAny(list) == "[\"a\", \"b\", \"+\", \"c\"]", here.FriendlyName + ": " + ShowAny(list));
                Check(list.All(o => o.GetType().FullName == ScriptType) && from.StartsWith(copies),
                      here.FriendlyName + ": the values are of " + list[0].GetType() + " from " + from);
            } catch (Exception e) {
                Check(false, here.FriendlyName + ": the first split threw " + e);
            }
            ReportFailures();
        }

        static void FirstSplitRefused()
        {
            string name = AppDomain.CurrentDomain.FriendlyName;
            Throws<InvalidOperationException>(
                name + ": the first split", () => QVKHelpers.ParseString2List("a,b", new[] { "," }, new string[0], false),
                new[] { ScriptType, TypesAssembly + ", Version=", "application base" });
            ReportFailures();
        }

        // ---- abort-sweep ----

        // The calls, in the order a round makes them; a round's outcome names the one under
        // way when its exception came, or "before the calls" and "after the calls".
        static readonly string[] Calls = { "before the calls", "ParseString2List(string[])", "ParseString2List(object[])",
                                           "GetTid", "MaskSize", "GetAffinity", "SetAffinity", "Initialize(Type)",
                                           "Initialize(Type, TextWriter)", "Bind", "after the calls" };

        // What a domain's thread saw is written to the process's environment: it outlives the
        // domain, and writing it runs no remoting code, where an abort could land too.
        const string OutcomeVariable = "QVK_BINDCASES_ROUND";

        // Per domain: the round's thread, when it started, and the call under way.
        static Thread roundThread;
        static long roundStart;
        static int call;

        // The round's thread, which lives in the domain from its start: an abort or the
        // unload finds it in the domain's code, never on its way in or out of the domain.
        static void StartCalls()
        {
            roundThread = new Thread(FirstCalls);
            roundStart = Stopwatch.GetTimestamp();
            roundThread.Start();
            AppDomain.CurrentDomain.SetData("start", roundStart);
        }

        static void FirstCalls()
        {
            AppDomain here = AppDomain.CurrentDomain;
            string outcome = "none";
            try {
                call = 1;
                if (TypesLoadedHere()) {
                    outcome = "premise: the types assembly was loaded before the first call";
                    return;
                }
                object[] list = QVKHelpers.ParseString2List("a,b+c", new[] { "," }, new[] { "+" }, false);
                call++;
                Type type = list[0].GetType();
                QVKHelpers.ParseString2List("a,b", new[] { list[1] }, new object[0], false);
                call++;
                QVKHelpers.GetTid();
                call++;
                QVKHelpers.MaskSize();
                call++;
                int[] cpus = QVKHelpers.GetAffinity();
                call++;
                QVKHelpers.SetAffinity(0, cpus);
                call++;
                QVKHelpers.Initialize(type);
                call++;
                // The capture's wait for its mutex and its steps, under the abort too.
                QVKHelpers.Initialize(type, new StringWriter());
                call++;
                QVKHelpers.Bind((string)here.GetData("library"), ModeOf((string)here.GetData("mode")));
                call++;
            } catch (Exception e) {
                outcome = e.GetType().FullName + (e.InnerException == null ? "" : " around " + e.InnerException.GetType()) +
                          ": " + e.Message;
            } finally {
                Environment.SetEnvironmentVariable(OutcomeVariable, call + "|" + outcome);
            }
        }

        // In the domain, on the root's thread: aborts the round's thread `delay` ticks after
        // its start (none when negative), and waits for it to end.
        static void AbortCalls()
        {
            long delay = (long)AppDomain.CurrentDomain.GetData("delay");
            if (delay >= 0) {
                while (Stopwatch.GetTimestamp() - roundStart < delay) {
                }
                roundThread.Abort();
            }
            roundThread.Join();
            AppDomain.CurrentDomain.SetData("took", Stopwatch.GetTimestamp() - roundStart);
        }

        // Seen with a wrapper under way: the abort or the unload itself, or nothing.
        static bool PassedThrough(string outcome)
        {
            return outcome == "none" || outcome.StartsWith("System.Threading.ThreadAbortException:") ||
                   outcome.StartsWith("System.AppDomainUnloadedException:");
        }

        // One round: a new domain, a thread of its own that makes the calls, and after
        // `delay` ticks (none when negative) an abort of the thread or the unload of the
        // domain. The ticks the round's thread took, when it was waited for.
        static long Round(string scripts, string mode, string library, long delay, bool unload, int n)
        {
            AppDomain domain = AppDomain.CreateDomain("script " + n, null, new AppDomainSetup { ApplicationBase = scripts });
            domain.SetData("library", library);
            domain.SetData("mode", mode);
            domain.SetData("delay", delay);
            Environment.SetEnvironmentVariable(OutcomeVariable, null);
            domain.DoCallBack(StartCalls);
            if (unload) {
                long start = (long)domain.GetData("start");
                while (Stopwatch.GetTimestamp() - start < delay) {
                }
                AppDomain.Unload(domain);
                return 0;
            }
            domain.DoCallBack(AbortCalls);
            long took = (long)domain.GetData("took");
            AppDomain.Unload(domain);
            return took;
        }

        // About 60 ms a round, most of it making and unloading the domain: 100 rounds in each
        // of the four registrations (two hosts, two bindings) make 400.
        const int SweepRounds = 100;

        static void AbortSweep(string mode, string library)
        {
            BindScriptType(mode, library);
            string scripts = ScriptBase("sweep", true);
            var landed = new int[Calls.Length];
            int unloads = 0;
            // The listing of Initialize(Type) goes nowhere; nothing else prints meanwhile.
            string listing = StdoutOf(() => {
                // The calls' length, from rounds that run to their end, sets the delays: the
                // shorter of two, since the first does work once for the process too.
                long full = Math.Min(Round(scripts, mode, library, -1, false, 0),
                                     Round(scripts, mode, library, -1, false, 0));
                string calibration = Environment.GetEnvironmentVariable(OutcomeVariable) ?? "";
                Check(calibration == (Calls.Length - 1) + "|none", "the round without an abort saw " + calibration);
                for (int n = 1; n <= SweepRounds; n++) {
                    bool unload = n % 4 == 0;
                    unloads += unload ? 1 : 0;
                    Round(scripts, mode, library, full * 11 / 10 * n / SweepRounds, unload, n);
                    string seen = Environment.GetEnvironmentVariable(OutcomeVariable);
                    if (seen == null) {
                        landed[0]++;  // the abort came before the thread's first instruction
                        continue;
                    }
                    string[] parts = seen.Split(new[] { '|' }, 2);
                    int at = int.Parse(parts[0]);
                    landed[at]++;
                    Check(PassedThrough(parts[1]), "round " + n + (unload ? " (unload)" : " (abort)") + ", during " +
                                                       Calls[at] + ": " + parts[1]);
                }
            });
            Check(listing.Split('\n').All(line => line == "" || line.StartsWith("QVKHelperInitialize*")),
                  "the calls printed: " + listing);
            Console.WriteLine(SweepRounds + " rounds, " + unloads + " of them unloads; where each came: " +
                              string.Join(", ", Calls.Select((c, i) => c + " " + landed[i])));
            // The sweep's premise: it stopped the calls part-way, in the first one above all,
            // where a domain's first-call work is.
            int during = landed.Skip(1).Take(Calls.Length - 2).Sum();
            Check(during >= SweepRounds / 4 && landed[1] >= SweepRounds / 10,
                  "only " + during + " rounds stopped a call, " + landed[1] + " the first");
            QVKHelpers.Initialize(typeof(ScriptLsl), null);
            object[] list = QVKHelpers.ParseString2List("a,b", new[] { "," }, new string[0], false);
            Check(ShowAny(list) == "[\"a\", \"b\"]", "after the sweep the root's split gave " + ShowAny(list));
            Directory.Delete(ScriptsRoot, true);
        }
    }
}
