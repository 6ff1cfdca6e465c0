using System;
using QVK;

namespace QVKHost
{
    // The main job: bind the LSL string type, split a message, show this thread's placement.
    public static class Demo
    {
        public static int Main()
        {
            Native.QVKHelperInitialize(null, typeof(LSL_String));
            Host.FlushNativeStdout();

            object[] separators = { new LSL_String(",") };
            object[] spacers = { new LSL_String("+") };
            object[] list;
            Exception e = Native.ParseString2List(null, "a,b+c", separators, spacers, 0, out list);
            if (e != null) {
                Console.Error.WriteLine("split failed: " + e);
                return 1;
            }
            Console.WriteLine("'a,b+c' split at ',' keeping '+': " + ListFormat.Lsl(list));
            return 0;
        }
    }
}
