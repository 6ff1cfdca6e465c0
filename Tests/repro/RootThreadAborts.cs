// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Not a test: a reproduction of a fault of the runtime, kept out of the suite because it
// ends the process (see docs/INTEGRATING.md, "Root threads inside a script domain"), and
// run by Tests/repro/root-thread-aborts.sh. A thread of the root domain enters a fresh
// script domain through AppDomain.DoCallBack and makes calls there; the root's main
// thread aborts it (Thread.Abort), or unloads the domain, at a delay that moves through
// the calls from round to round, as the kit's abort sweep (Tests/bind/FirstCallCases.cs)
// does for a thread that lives in its domain.
//
//   RootThreadAborts.exe WHAT FORM ROUNDS [OPTIONS]
//
// WHAT, the calls a round makes in its domain:
//   kit        the kit's first calls as the abort sweep makes them: the string[] split, the
//              object[] split, GetTid, MaskSize, GetAffinity, SetAffinity,
//              Initialize(Type), Bind
//   split, tid, affinity, init, bind
//              some of them: both splits; GetTid and MaskSize; GetAffinity and
//              SetAffinity; Initialize(Type); Bind
//   managed    the managed splitter (Bench/managed/ManagedSplitter.cs) on a subject of ten
//              pieces, 200 times: nothing of the kit or of the library is loaded
//   alloc      a string and a box with its constructor, 20,000 times: nothing loaded
//   idle       a 5 ms spin that allocates nothing: nothing loaded
// FORM: root, a root domain's thread that crosses in with DoCallBack; or own, a thread
// started inside the domain that lives there (the abort sweep's form).
// OPTIONS:
//   --unload-every N   every Nth round unloads the domain instead of aborting (4; 0: aborts
//                      only, 1: unloads only)
//   --delays FROM:TO   the delays run from FROM to TO times the calls' length (0:1.1)
//   --warm-up          the main thread crosses into each new domain once first
//   --quiet-catch      the root thread's catch allocates nothing (literals only)
//   --mode M --library PATH
//                      the binding for the kit's cases (raw; the installed soname)
// Each round prints one line: what the domain's code saw, what came out of DoCallBack in
// the root thread, and "caught in the script domain" when the root's catch ran with the
// thread still in the script domain, the runtime's fault that the crashes follow (the
// default catch prints that at once, with the exception's stack trace).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Threading;
using QVK;

namespace QVKRepro
{
    // The managed cases' piece type: a type of this program, so they load nothing of ours.
    public struct LSL_String
    {
        public string m_string;

        public LSL_String(string s)
        {
            m_string = s;
        }
    }

    public static class RootThreadAborts
    {
        const string TypesAssembly = "BindTypes", ScriptType = "QVKBindTest.Types.ScriptLsl";

        // What the domain's code saw, kept in the process's environment: it outlives the
        // domain.
        const string OutcomeVariable = "QVK_REPRO_ROUND";

        // Per domain: the case and the binding, from the domain's data.
        static string what, mode, library;

        // ---- In the script domain ----

        static void Calls()
        {
            AppDomain here = AppDomain.CurrentDomain;
            what = (string)here.GetData("what");
            mode = (string)here.GetData("mode");
            library = (string)here.GetData("library");
            string outcome = "none";
            try {
                switch (what) {
                case "kit": Kit(true, true, true, true, true); break;
                case "split": Kit(true, false, false, false, false); break;
                case "tid": Kit(false, true, false, false, false); break;
                case "affinity": Kit(false, false, true, false, false); break;
                case "init": Kit(false, false, false, true, false); break;
                case "bind": Kit(false, false, false, false, true); break;
                case "managed": Managed(); break;
                case "alloc": Alloc(); break;
                case "idle": Idle(); break;
                }
            } catch (Exception e) {
                outcome = e.GetType().FullName;
            } finally {
                Environment.SetEnvironmentVariable(OutcomeVariable, outcome);
            }
        }

        static QVKBindMode ModeOf(string name)
        {
            return name == "public" ? QVKBindMode.Public : QVKBindMode.Raw;
        }

        static void Kit(bool split, bool tid, bool affinity, bool init, bool bind)
        {
            Type type = null;
            if (split) {
                object[] list = QVKHelpers.ParseString2List("a,b+c", new[] { "," }, new[] { "+" }, false);
                type = list[0].GetType();
                QVKHelpers.ParseString2List("a,b", new[] { list[1] }, new object[0], false);
            }
            if (tid) {
                QVKHelpers.GetTid();
                QVKHelpers.MaskSize();
            }
            if (affinity) {
                QVKHelpers.SetAffinity(0, QVKHelpers.GetAffinity());
            }
            if (init) {
                QVKHelpers.Initialize(type ?? Assembly.Load(TypesAssembly).GetType(ScriptType));
            }
            if (bind) {
                QVKHelpers.Bind(library, ModeOf(mode));
            }
        }

        static void Managed()
        {
            object[] separators = { new LSL_String(",") }, spacers = { new LSL_String("+") };
            for (int i = 0; i < 200; i++) {
                QVKManaged.ManagedSplitter.Split("a,b+c,d,e+f,g,h,i+j", separators, spacers, 0);
            }
        }

        static readonly object[] kept = new object[16];

        static void Alloc()
        {
            for (int i = 0; i < 20000; i++) {
                kept[i & 15] = new LSL_String(new string('x', 1 + (i & 7)));
            }
        }

        static void Idle()
        {
            long end = Stopwatch.GetTimestamp() + Stopwatch.Frequency / 200;
            while (Stopwatch.GetTimestamp() < end) {
            }
        }

        static void Nothing()
        {
        }

        // The own form: the round's thread is started in the domain, and aborted there.
        static Thread ownThread;

        static void StartOwn()
        {
            ownThread = new Thread(Calls);
            AppDomain.CurrentDomain.SetData("start", Stopwatch.GetTimestamp());
            ownThread.Start();
        }

        static void AbortOwn()
        {
            long delay = (long)AppDomain.CurrentDomain.GetData("delay");
            long start = (long)AppDomain.CurrentDomain.GetData("start");
            if (delay >= 0) {
                SpinUntil(start + delay);
                ownThread.Abort();
            }
            ownThread.Join();
            AppDomain.CurrentDomain.SetData("took", Stopwatch.GetTimestamp() - start);
        }

        // ---- In the root domain ----

        static string form;
        static int unloadEvery = 4;
        static double delaysFrom = 0, delaysTo = 1.1;
        static bool warmUp, quietCatch;

        static void SpinUntil(long timestamp)
        {
            while (Stopwatch.GetTimestamp() < timestamp) {
            }
        }

        // One round: a new domain, the calls, and after `delay` ticks (none when negative)
        // the abort or the unload. The ticks the calls took, when they ran to their end; what
        // came out of DoCallBack in the root thread, in `rootSaw`.
        static long Round(string scripts, long delay, bool unload, int n, out string rootSaw)
        {
            AppDomain domain = AppDomain.CreateDomain("script " + n, null, new AppDomainSetup { ApplicationBase = scripts });
            domain.SetData("what", what);
            domain.SetData("mode", mode);
            domain.SetData("library", library);
            domain.SetData("delay", delay);
            Environment.SetEnvironmentVariable(OutcomeVariable, null);
            rootSaw = "none";
            if (form == "own") {
                domain.DoCallBack(StartOwn);
                if (unload) {
                    SpinUntil((long)domain.GetData("start") + delay);
                    AppDomain.Unload(domain);
                    return 0;
                }
                domain.DoCallBack(AbortOwn);
                long ownTook = (long)domain.GetData("took");
                AppDomain.Unload(domain);
                return ownTook;
            }
            if (warmUp) {
                domain.DoCallBack(Nothing);
            }
            string saw = "none";
            long start = 0;
            var thread = new Thread(() => {
                Interlocked.Exchange(ref start, Stopwatch.GetTimestamp());
                try {
                    domain.DoCallBack(Calls);
                } catch (Exception e) {
                    saw = Caught(e);
                    if (e is ThreadAbortException) {
                        Thread.ResetAbort();
                    }
                }
            });
            thread.Start();
            while (Interlocked.Read(ref start) == 0) {
            }
            if (delay >= 0) {
                SpinUntil(start + delay);
                if (unload) {
                    AppDomain.Unload(domain);
                } else {
                    thread.Abort();
                }
            }
            thread.Join();
            long took = Stopwatch.GetTimestamp() - start;
            rootSaw = saw;
            if (!unload) {
                AppDomain.Unload(domain);
            }
            return took;
        }

        // What the root thread's catch saw, and whether the thread was back in the root
        // domain there. The default builds a string as an engine's log line would; the quiet
        // catch only picks literals, which the root's code holds, so that nothing is
        // allocated while the thread may still be in the script domain.
        static string Caught(Exception e)
        {
            // Not against a static: code first compiled while the thread is astray is the
            // script domain's, with that domain's statics.
            bool astray = !AppDomain.CurrentDomain.IsDefaultAppDomain();
            if (quietCatch) {
                return e is ThreadAbortException ? (astray ? "abort, caught in the script domain" : "abort")
                                                 : (astray ? "other, caught in the script domain" : "other");
            }
            Exception inner = e.InnerException;
            string caught = e.GetType().FullName + (inner == null ? "" : " around " + inner.GetType().FullName);
            if (astray) {
                // At once: the round's own line comes after the unload, which may end the process.
                caught += ", caught in the script domain " + Thread.GetDomainID();
                Console.Error.WriteLine("the root thread: " + caught);
                Console.Error.WriteLine(e.StackTrace);
            }
            return caught;
        }

        // A directory for the script domains, with copies of this program, the kit's assembly
        // and the types assembly.
        static string ScriptBase()
        {
            string here = Path.GetDirectoryName(typeof(RootThreadAborts).Assembly.Location);
            string dir = Path.Combine(Path.GetTempPath(), "qvk-repro-" + Process.GetCurrentProcess().Id);
            Directory.CreateDirectory(dir);
            foreach (string file in new[] { "RootThreadAborts.exe", "QVKHelpers.dll", TypesAssembly + ".dll" }) {
                File.Copy(Path.Combine(here, file), Path.Combine(dir, file), true);
            }
            return dir;
        }

        static bool Ours()
        {
            return what != "managed" && what != "alloc" && what != "idle";
        }

        static string Premise()
        {
            bool assembly = AppDomain.CurrentDomain.GetAssemblies().Any(a => a.GetName().Name == "QVKHelpers");
            bool mapped = File.ReadAllText("/proc/self/maps").Contains("libqvkhelpers");
            return "QVKHelpers.dll loaded in the root: " + assembly + "; the library mapped: " + mapped;
        }

        // Kept apart from Main, whose compilation would load the kit's assembly otherwise.
        static void Bind()
        {
            QVKHelpers.Bind(library, ModeOf(mode));
            QVKHelpers.Initialize(Assembly.Load(TypesAssembly).GetType(ScriptType), null);
        }

        static void Options(string[] args)
        {
            for (int i = 3; i < args.Length; i++) {
                switch (args[i]) {
                case "--unload-every": unloadEvery = int.Parse(args[++i]); break;
                case "--delays":
                    string[] range = args[++i].Split(':');
                    delaysFrom = double.Parse(range[0], CultureInfo.InvariantCulture);
                    delaysTo = double.Parse(range[1], CultureInfo.InvariantCulture);
                    break;
                case "--warm-up": warmUp = true; break;
                case "--quiet-catch": quietCatch = true; break;
                case "--mode": mode = args[++i]; break;
                case "--library": library = args[++i]; break;
                default: throw new ArgumentException("no option " + args[i]);
                }
            }
        }

        public static int Main(string[] args)
        {
            what = args[0];
            form = args[1];
            int rounds = int.Parse(args[2]);
            mode = "raw";
            Options(args);
            if (Ours()) {
                Bind();
            }
            string scripts = ScriptBase();
            string ignored;
            long full = Math.Min(Round(scripts, -1, false, 0, out ignored), Round(scripts, -1, false, 0, out ignored));
            Console.WriteLine(what + ", " + form + " form: the calls take " + full * 1000000 / Stopwatch.Frequency +
                              " us; " + Premise());
            long first = (long)(full * delaysFrom), last = (long)(full * delaysTo);
            var outcomes = new SortedDictionary<string, int>(StringComparer.Ordinal);
            for (int n = 1; n <= rounds; n++) {
                bool unload = unloadEvery > 0 && n % unloadEvery == 0;
                long delay = first + (last - first) * (n % 100) / 100;
                string rootSaw;
                Round(scripts, delay, unload, n, out rootSaw);
                string seen = Environment.GetEnvironmentVariable(OutcomeVariable) ?? "not started";
                string outcome = (unload ? "unload" : "abort") + "; in the domain: " + seen + "; in the root: " + rootSaw;
                Console.WriteLine("round " + n + " (" + delay * 1000000 / Stopwatch.Frequency + " us): " + outcome);
                outcomes[outcome] = outcomes.ContainsKey(outcome) ? outcomes[outcome] + 1 : 1;
            }
            foreach (var outcome in outcomes) {
                Console.WriteLine(outcome.Value + "\t" + outcome.Key);
            }
            Console.WriteLine(rounds + " rounds done; " + Premise());
            Directory.Delete(scripts, true);
            return 0;
        }
    }
}

namespace QVKManaged
{
    // The managed splitter's part here: pieces of this program's own type.
    public static partial class ManagedSplitter
    {
        static object NewPiece(string text)
        {
            return new QVKRepro.LSL_String(text);
        }

        static string DelimiterText(object element)
        {
            return element is QVKRepro.LSL_String ? ((QVKRepro.LSL_String)element).m_string : null;
        }
    }
}
