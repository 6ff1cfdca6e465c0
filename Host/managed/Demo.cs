// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

using System;
using System.Text;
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

            // A null array asks only how large the mask is.
            byte[] mask = new byte[Native.GetAffinity(null, 0, null)];
            int r = Native.GetAffinity(null, 0, mask);
            if (r < 0) {
                Console.Error.WriteLine("GetAffinity failed: errno " + -r);
                return 1;
            }
            Console.WriteLine("thread " + Native.GetTid(null) + " may run on CPUs " + CpuList(mask));
            return 0;
        }

        // The CPUs a mask allows, in the kernel's list format: "0-3,8,10-11".
        static string CpuList(byte[] mask)
        {
            var sb = new StringBuilder();
            int cpus = 8 * mask.Length;
            for (int cpu = 0; cpu < cpus; cpu++) {
                if (!Allows(mask, cpu)) continue;
                int last = cpu;
                while (last + 1 < cpus && Allows(mask, last + 1)) last++;
                if (sb.Length > 0) sb.Append(',');
                sb.Append(cpu);
                if (last > cpu) sb.Append('-').Append(last);
                cpu = last;
            }
            return sb.Length > 0 ? sb.ToString() : "none";
        }

        static bool Allows(byte[] mask, int cpu) { return (mask[cpu / 8] & (1 << (cpu % 8))) != 0; }
    }
}
