// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// engine.exe: an engine's managed side, the same in the three routes. Started by the
// `mono` launcher (route 1), Main binds the library itself; a native host (routes 2 and
// 3) binds it, then calls Initialize and Run.
using System;
using System.Diagnostics;
using System.IO;
using QVK;

public struct LSL_String
{
    public string m_string;

    public LSL_String(string s)
    {
        m_string = s;
    }
}

public static class Engine
{
    // Bind, and the wrappers, may be called from one method: no wrapper holds an internal
    // call. The raw binding is the cheaper; "public" asks for the other.
    public static int Main(string[] args)
    {
        QVKHelpers.Bind(null, args.Length > 0 && args[0] == "public" ? QVKBindMode.Public : QVKBindMode.Raw);
        Initialize();
        return Run();
    }

    // Once, from the root domain, before the first split. The library lists the type's
    // methods while it binds it; null drops the listing (a TextWriter would take it), so
    // that nothing of it reaches the engine's standard output.
    public static int Initialize()
    {
        QVKHelpers.Initialize(typeof(LSL_String), null);
        return 0;
    }

    public static int Run()
    {
        Console.WriteLine("root domain: " + Split());
        var setup = new AppDomainSetup { ApplicationBase = Path.GetDirectoryName(typeof(Engine).Assembly.Location) };
        AppDomain scripts = AppDomain.CreateDomain("scripts", null, setup);
        scripts.DoCallBack(() => Console.WriteLine("scripts domain: " + Split()));
        AppDomain.Unload(scripts);
        bool tidIsPid = QVKHelpers.GetTid() == Process.GetCurrentProcess().Id;
        Console.WriteLine("main thread: kernel id " + (tidIsPid ? "= process id" : "?") + ", may run on CPUs " +
                          string.Join(",", QVKHelpers.GetAffinity()));
        return 0;
    }

    // The delimiter lists hold LSL string values, made once and used for every split (a
    // bare string among them would be ignored; ParseString2List also takes string[] lists,
    // and makes the values at each call).
    static readonly object[] separators = { new LSL_String(",") };
    static readonly object[] spacers = { new LSL_String("+") };

    static string Split()
    {
        object[] list = QVKHelpers.ParseString2List("a,b+c", separators, spacers, false);
        string[] texts = Array.ConvertAll(list, o => "\"" + ((LSL_String)o).m_string + "\"");
        return "[" + string.Join(", ", texts) + "]" + (ReferenceEquals(list[2], spacers[0]) ? ", + the spacer itself" : "");
    }
}
