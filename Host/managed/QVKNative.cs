// The managed side of the library, to drop into an engine as it is: the declarations of
// the five entry points (QVK.Native), bound by name as internal calls, and thin wrappers
// over them (QVK.QVKHelpers) for engine code.
//
// Binding: at start-up, before managed code first calls one of them, the native host
// loads the library and registers each entry point E as the internal call "QVK.Native::E"
// (Host/qvkbind.h does exactly this). Then call QVKHelpers.Initialize once with the
// engine's LSL string type, and split from any thread attached to the runtime.
//
// The runtime passes its own references (string, object[], Type, byte[]) untouched: no
// marshalling, no copies. Every entry point takes first the delegate through which it is
// called; the library ignores it, so callers may pass null.
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Runtime.CompilerServices;

namespace QVK
{
    public static class Native
    {
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int QVKHelperInitialize(Delegate self, Type lslStringType);

        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern Exception ParseString2List(Delegate self, string str, object[] separators,
                                                        object[] spacers, int keepNulls, out object[] result);

        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int GetTid(Delegate self);

        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int GetAffinity(Delegate self, int tid, byte[] mask);

        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int SetAffinity(Delegate self, int tid, byte[] mask);
    }

    // The entry points as engine code wants them: failures are thrown rather than returned,
    // and CPU sets are arrays of CPU numbers rather than raw masks.
    public static class QVKHelpers
    {
        // Binds the engine's LSL string type; call once at start-up, before the first split.
        // The type must be a value type with an instance field "m_string" of type string and
        // a constructor taking one string that stores it unchanged in m_string. The library
        // lists the type's methods on the native standard output while it searches, and a
        // type without the field or the constructor aborts the process, so the checks that
        // can be made here are made first.
        public static void Initialize(Type lslStringType)
        {
            if (lslStringType == null) {
                throw new ArgumentNullException("lslStringType");
            }
            if (!lslStringType.IsValueType) {
                // The library boxes and unboxes it: a class would be written over its header.
                throw new ArgumentException(lslStringType + " is not a value type", "lslStringType");
            }
            Native.QVKHelperInitialize(null, lslStringType);
        }

        // Splits `src` at `separators` (dropped) and `spacers` (kept as elements of their
        // own). Only list elements that are boxed LSL strings holding a non-empty string
        // count. At each position the separators are tried first, then the spacers; in each
        // list the first one in order that matches wins; matching is exact on UTF-16 code
        // units. keepNulls keeps the empty pieces before a delimiter; an empty piece after
        // the last one is never kept. Each piece is a new boxed LSL string; a matched spacer
        // is the very object from `spacers`.
        //
        //   ParseString2List("a,b+c", {","}, {"+"}, false)   // ["a", "b", "+", "c"]
        //   ParseString2List(",a,,b,", {","}, {}, true)      // ["", "a", "", "b"]
        //
        // Throws what the library returns: ArgumentNullException for a null argument,
        // InvalidOperationException before Initialize, OutOfMemoryException, or whatever
        // the LSL string constructor threw.
        public static object[] ParseString2List(string src, object[] separators, object[] spacers, bool keepNulls)
        {
            object[] result;
            Exception e = Native.ParseString2List(null, src, separators, spacers, keepNulls ? 1 : 0, out result);
            if (e != null) {
                // The library made the exception object but never threw it, so there is no
                // stack trace to keep: a plain throw loses nothing.
                throw e;
            }
            return result;
        }

        // The calling thread's kernel thread id, as the scheduler and /proc know it (not
        // Thread.ManagedThreadId).
        public static int GetTid()
        {
            return Native.GetTid(null);
        }

        // The CPUs that thread `tid` (a kernel thread id; 0 for the calling thread) may run
        // on, in increasing order. Throws Win32Exception with the errno when the kernel
        // refuses (ESRCH: no such thread).
        public static int[] GetAffinity(int tid = 0)
        {
            byte[] mask = new byte[MaskSize()];
            int r = Native.GetAffinity(null, tid, mask);
            if (r < 0) {
                throw Failure("GetAffinity", tid, -r);
            }
            return MaskToCpus(mask);
        }

        // Lets thread `tid` (0 for the calling thread) run on exactly `cpus`. Throws
        // ArgumentOutOfRangeException for a CPU number the mask cannot hold, and
        // Win32Exception with the errno when the kernel refuses (EINVAL: none of the CPUs is
        // online; EPERM: another user's thread).
        public static void SetAffinity(int tid, IEnumerable<int> cpus)
        {
            int r = Native.SetAffinity(null, tid, CpusToMask(cpus, MaskSize()));
            if (r < 0) {
                throw Failure("SetAffinity", tid, -r);
            }
        }

        // The mask size the library works with, in bytes: it says so when given no array.
        public static int MaskSize()
        {
            return Native.GetAffinity(null, 0, null);
        }

        // Mask layout: byte k, bit b stands for CPU 8k + b.
        public static int[] MaskToCpus(byte[] mask)
        {
            var cpus = new List<int>();
            for (int k = 0; k < mask.Length; k++) {
                for (int b = 0; b < 8; b++) {
                    if ((mask[k] & (1 << b)) != 0) {
                        cpus.Add(8 * k + b);
                    }
                }
            }
            return cpus.ToArray();
        }

        public static byte[] CpusToMask(IEnumerable<int> cpus, int maskSize)
        {
            if (cpus == null) {
                throw new ArgumentNullException("cpus");
            }
            var mask = new byte[maskSize];
            foreach (int cpu in cpus) {
                if (cpu < 0 || cpu >= 8 * maskSize) {
                    throw new ArgumentOutOfRangeException("cpus", cpu, "a CPU number from 0 to " + (8 * maskSize - 1));
                }
                mask[cpu / 8] |= (byte)(1 << (cpu % 8));
            }
            return mask;
        }

        static Win32Exception Failure(string call, int tid, int errno)
        {
            string name = errno == 1 ? " (EPERM)" : errno == 3 ? " (ESRCH)" : errno == 22 ? " (EINVAL)" : "";
            string thread = tid == 0 ? "the calling thread" : "thread " + tid;
            return new Win32Exception(errno, call + " of " + thread + " failed: errno " + errno + name);
        }
    }
}
