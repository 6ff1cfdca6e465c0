// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The library in a second application domain, as an engine runs scripts: a domain made by
// managed code, with this assembly and the host's loaded in it from the same files as in
// the root domain (so both domains share the classes and the library's binding, while
// each has its own vtables, statics, objects and compiled code).
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.Remoting;
using QVKHost;

namespace QVKBench
{
    // Lives in the second domain and runs there everything asked of it: its own corpus,
    // its own checks, its own timed loops (the root domain's methods, compiled in this
    // domain). Only the figures cross the domain boundary, outside any timed stretch.
    public sealed class DomainAgent : MarshalByRefObject
    {
        public const int Public = 0, Raw = 1;

        List<Row> rows;

        public override object InitializeLifetimeService()
        {
            return null;  // lives as long as its domain
        }

        // The files the calling domain loaded the two assemblies from.
        public static string LoadedFiles()
        {
            return typeof(DomainAgent).Assembly.Location + "; " + typeof(LSL_String).Assembly.Location;
        }

        // The same, of this agent's domain.
        public string AssemblyFiles()
        {
            return LoadedFiles();
        }

        // Makes this domain's corpus, the rows named, in that order, and checks both
        // bindings against the managed splitter on each (so the domain's first split, which
        // makes its state in the library, is over before anything is timed). "" when all
        // agree, else the first disagreement.
        public string Check(string[] rowNames)
        {
            rows = Corpus.Rows().FindAll(r => Array.IndexOf(rowNames, r.Name) >= 0);
            foreach (Row r in rows) {
                object[] want = new ManagedSplit().Run(r);
                string d = Checks.Compare(want, new LibraryPublic().Run(r), r, false);
                if (d == null) {
                    d = Checks.Compare(want, new LibraryRaw().Run(r), r, false);
                }
                if (d != null) {
                    return "row " + r.Name + " in the second domain: " + d;
                }
            }
            return "";
        }

        public double NsPerCall(int binding, int row, int n)
        {
            return binding == Public ? Loops.NsPerCall(new LibraryPublic(), rows[row], n)
                                     : Loops.NsPerCall(new LibraryRaw(), rows[row], n);
        }

        public void Window(int binding, int row, int n, string label)
        {
            if (binding == Public) {
                Loops.Window(new LibraryPublic(), rows[row], n, label);
            } else {
                Loops.Window(new LibraryRaw(), rows[row], n, label);
            }
        }
    }

    public static class SecondDomain
    {
        // A domain whose base is the directory the benchmark's and the host's directories
        // share, with both of them on its private path: the runtime then finds each
        // assembly at the file the root domain loaded it from.
        public static AppDomain Create()
        {
            string bench = Path.GetDirectoryName(typeof(DomainAgent).Assembly.Location);
            string host = Path.GetDirectoryName(typeof(LSL_String).Assembly.Location);
            string common = CommonDirectory(bench, host);
            var setup = new AppDomainSetup {
                ApplicationBase = common,
                PrivateBinPath = Relative(common, bench) + ";" + Relative(common, host),
            };
            return AppDomain.CreateDomain("script domain", null, setup);
        }

        // The agent in `domain`, or an exception when it would not run there, or when that
        // domain loaded the assemblies from other files (its LSL strings would then be of
        // another type).
        public static DomainAgent AgentIn(AppDomain domain)
        {
            return AgentIn<DomainAgent>(domain, a => a.AssemblyFiles());
        }

        // An agent of type T (of this assembly) in `domain`, with the same checks;
        // `assemblyFiles` asks it for DomainAgent.LoadedFiles() of its domain.
        public static T AgentIn<T>(AppDomain domain, Func<T, string> assemblyFiles) where T : MarshalByRefObject
        {
            var agent = (T)domain.CreateInstanceAndUnwrap(typeof(T).Assembly.FullName, typeof(T).FullName);
            if (!RemotingServices.IsTransparentProxy(agent)) {
                throw new InvalidOperationException("the agent was made in the root domain, not in " + domain.FriendlyName);
            }
            string here = DomainAgent.LoadedFiles(), there = assemblyFiles(agent);
            if (here != there) {
                throw new InvalidOperationException("the second domain loaded " + there + ", the root " + here);
            }
            return agent;
        }

        static string CommonDirectory(string a, string b)
        {
            while (!IsWithin(b, a)) {
                a = Path.GetDirectoryName(a);
            }
            return a;
        }

        static bool IsWithin(string path, string dir)
        {
            return path == dir || path.StartsWith(dir.TrimEnd('/') + "/", StringComparison.Ordinal);
        }

        static string Relative(string common, string dir)
        {
            return dir == common ? "." : dir.Substring(common.TrimEnd('/').Length + 1);
        }
    }
}
