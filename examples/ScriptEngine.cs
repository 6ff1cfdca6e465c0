// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// script-engine.exe: an engine whose scripts each run in an application domain of their
// own, with the script's own directory as the domain's application base and shadow copies
// on, so that a script's files can be replaced while the engine runs. Beside it: LSLTypes.dll
// (the LSL string type and the scripts' interface) and compiled/, the scripts as the
// engine's compiler would leave them, out of the engine's own probing.
//
// Each script's directory holds what its domain loads: script.dll, a copy of LSLTypes.dll
// (a domain finds an assembly through its own application base only, and the kit loads the
// LSL types assembly there by its full name) and a copy of QVKHelpers.dll, unless the
// runtime has it in the GAC, which every domain shares.
using System;
using System.IO;
using System.Reflection;
using QVK;

public static class ScriptEngine
{
    static readonly string Home = Path.GetDirectoryName(typeof(ScriptEngine).Assembly.Location);
    static readonly string Compiled = Path.Combine(Home, "compiled");
    static readonly string Scripts = Path.Combine(Home, "scripts");
    static readonly string ShadowCache = Path.Combine(Home, "shadow-cache");

    public static int Main(string[] args)
    {
        QVKHelpers.Bind(null, args.Length > 0 && args[0] == "public" ? QVKBindMode.Public : QVKBindMode.Raw);
        // The engine's own LSL_String, of the LSLTypes.dll beside it: every script domain
        // splits with the type of the same full name in its own copy.
        QVKHelpers.Initialize(typeof(LSL_String), null);
        foreach (string dir in new[] { Scripts, ShadowCache }) {
            if (Directory.Exists(dir)) {
                Directory.Delete(dir, true);
            }
        }

        Deploy("alpha", "script.dll");
        Deploy("beta", "script.dll");
        AppDomain alpha = Start("alpha", 1), beta = Start("beta", 1);
        Run(alpha);
        Run(beta);

        // A new version of alpha, written over its file while its domain runs: the domain
        // goes on with the shadow copy it loaded, until it is made again.
        File.Copy(Path.Combine(Compiled, "script-replaced.dll"), Path.Combine(Scripts, "alpha", "script.dll"), true);
        Console.WriteLine("engine: alpha's script.dll replaced");
        Run(alpha);
        AppDomain.Unload(alpha);
        alpha = Start("alpha", 2);
        Run(alpha);

        AppDomain.Unload(alpha);
        AppDomain.Unload(beta);
        return 0;
    }

    // The script's directory, with the assemblies its domain loads.
    static void Deploy(string name, string script)
    {
        string dir = Path.Combine(Scripts, name);
        Directory.CreateDirectory(dir);
        File.Copy(Path.Combine(Compiled, script), Path.Combine(dir, "script.dll"));
        File.Copy(typeof(LSL_String).Assembly.Location, Path.Combine(dir, "LSLTypes.dll"));
        Assembly kit = typeof(QVKHelpers).Assembly;
        if (!kit.GlobalAssemblyCache) {
            File.Copy(kit.Location, Path.Combine(dir, "QVKHelpers.dll"));
        }
    }

    // A domain for the script, based in its directory, loading shadow copies of its files.
    // The runtime keeps a domain's copies under its cache path, application name and id,
    // and takes a copy it finds there for current when the file's size and modification
    // time, to the second, are the same. Domain ids come back after unloads and with every
    // start of the engine, and a replaced script can match its old file on both counts
    // (built in the same second, and the same size): so each new domain of a script gets a
    // cache of its own (ApplicationName), and the engine clears the cache when it starts.
    static AppDomain Start(string name, int generation)
    {
        var setup = new AppDomainSetup {
            ApplicationBase = Path.Combine(Scripts, name),
            ShadowCopyFiles = "true",
            CachePath = ShadowCache,
            ApplicationName = name + "." + generation,
        };
        Console.WriteLine("engine: " + name + " started in a domain of its own");
        return AppDomain.CreateDomain(name, null, setup);
    }

    // The engine's thread runs the script's code in the script's domain.
    static void Run(AppDomain domain)
    {
        var script = (IScript)domain.CreateInstanceAndUnwrap("script", "Script");
        foreach (string line in script.Run()) {
            Console.WriteLine(domain.FriendlyName + ": " + line);
        }
    }
}
