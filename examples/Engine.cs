// engine.exe: an engine's managed side, the same in the three routes. Started by the
// `mono` launcher (route 1), Main binds the library itself; a native host (routes 2 and
// 3) binds it, then calls Initialize and Run.
using System;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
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
    // Bind, and the wrappers, may be called from one method: no wrapper is inlined into it.
    public static int Main(string[] args)
    {
        QVKHelpers.Bind(null, args.Length > 0 && args[0] == "raw" ? QVKBindMode.Raw : QVKBindMode.Public);
        WithoutListing(() => Initialize());
        return Run();
    }

    // Once, from the root domain, before the first split.
    public static int Initialize()
    {
        QVKHelpers.Initialize(typeof(LSL_String));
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

    // Only boxed LSL strings count as delimiters: a bare string in the lists is ignored.
    static string Split()
    {
        object[] separators = { new LSL_String(",") };
        object[] spacers = { new LSL_String("+") };
        object[] list = QVKHelpers.ParseString2List("a,b+c", separators, spacers, false);
        string[] texts = Array.ConvertAll(list, o => "\"" + ((LSL_String)o).m_string + "\"");
        return "[" + string.Join(", ", texts) + "]" + (ReferenceEquals(list[2], spacers[0]) ? ", + the spacer itself" : "");
    }

    // The library prints its method listing with printf while it initialises, into the C
    // library's stdout buffer, which would come out at a later flush, amid or after the
    // engine's own output. Descriptor 1 points at /dev/null for the call (dup(2) instead
    // would send it to stderr), with the buffers flushed on both sides, so that no line
    // crosses the switch; nothing else may write to stdout meanwhile.
    static void WithoutListing(Action initialize)
    {
        Console.Out.Flush();
        fflush(IntPtr.Zero);
        int saved = dup(1), devNull = open("/dev/null", 1 /* O_WRONLY */);
        dup2(devNull, 1);
        close(devNull);
        try {
            initialize();
        } finally {
            fflush(IntPtr.Zero);
            dup2(saved, 1);
            close(saved);
        }
    }

    [DllImport("libc")] static extern int fflush(IntPtr stream);
    [DllImport("libc")] static extern int dup(int fd);
    [DllImport("libc")] static extern int dup2(int fd, int to);
    [DllImport("libc")] static extern int open(string path, int flags);
    [DllImport("libc")] static extern int close(int fd);
}
