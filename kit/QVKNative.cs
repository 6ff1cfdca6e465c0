// The managed side of the library, to drop into an engine as it is: the declarations of
// the five entry points (QVK.Native), bound by name as internal calls, the binding step
// from managed code (QVKHelpers.Bind), and thin wrappers over the entry points
// (QVK.QVKHelpers) for engine code. It is installed with the library, in the package's
// data directory (pkg-config --variable=kitdir qvkhelpers), beside qvkbind.c and qvkbind.h.
//
// Binding, once, before managed code first calls an entry point, in one of two ways:
//   - from managed code, in an engine started by the `mono` launcher or in a host that
//     embeds the runtime: QVKHelpers.Bind(null, QVKBindMode.Public) loads the installed
//     library and registers each entry point E as the internal call "QVK.Native::E";
//   - from a native host: QVKBindLibrary(path, "QVK.Native", mode, ...) of qvkbind.h.
// Then call QVKHelpers.Initialize once with the engine's LSL string type, and split from
// any thread attached to the runtime.
//
// The runtime resolves an internal call when it compiles a method that calls it, and ends
// the process when nothing is registered under its name ("cant resolve internal call").
// So the method that calls Bind must not itself call QVK.Native: it may call the
// wrappers, which are never inlined into it (each is NoInlining; the JIT would inline
// GetTid, and with it the internal call, into its caller).
//
// The runtime passes its own references (string, object[], Type, byte[]) untouched: no
// marshalling, no copies. Every entry point takes first the delegate through which it is
// called; the library ignores it, so callers may pass null.
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;

// The tests and the benchmark compile this file a second time with QVK_RAW_BINDING defined:
// that gives the declarations alone, as QVK.Raw.Native, which they bind as raw internal
// calls beside QVK.Native, bound with the public API.
#if QVK_RAW_BINDING
namespace QVK.Raw
#else
namespace QVK
#endif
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
}

#if !QVK_RAW_BINDING
namespace QVK
{
    // How managed code enters the native functions; the values are qvkbind.h's QVKBindMode.
    // The library is correct under both.
    public enum QVKBindMode
    {
        Public = 0,  // mono_add_internal_call: entered GC-safe, like a P/Invoke
        Raw = 1,     // mono_dangerous_add_raw_internal_call: the caller stays GC-unsafe; cheaper
    }

    // The entry points as engine code wants them: failures are thrown rather than returned,
    // and CPU sets are arrays of CPU numbers rather than raw masks.
    public static class QVKHelpers
    {
        // The installed library's soname, which Bind loads when given no path.
        public const string InstalledLibrary = "libqvkhelpers.so.1";

        // Binds the five entry points as the internal calls of QVK.Native, from managed code
        // alone: loads GLib globally when the process has none (the library resolves
        // g_assert's functions from the process, and the `mono` launcher loads no GLib),
        // loads the library at `libraryPath` (null: InstalledLibrary, found through the
        // loader's search path) and registers each entry point through the running runtime's
        // own exports. Call it once at start-up, before any method that calls QVK.Native is
        // compiled, from any domain: the binding is the process's.
        //
        // Nothing is registered unless all five are found: a failure binds nothing and leaves
        // the process running, so a later call may bind another library. Failures:
        //   - DllNotFoundException: the library (or GLib) does not load; the loader's reason;
        //   - EntryPointNotFoundException: the library lacks entry points; it names each;
        //   - NotSupportedException: the process does not export the runtime's functions
        //     that Bind calls (a host that loaded the runtime privately); it names them;
        //   - InvalidOperationException: Bind has bound another library, or this one in the
        //     other mode: the methods compiled since keep the first functions, so the
        //     binding cannot change. Binding the same library in the same mode again does
        //     nothing.
        public static void Bind(string libraryPath, QVKBindMode mode)
        {
            NativeBinding.Bind(libraryPath ?? InstalledLibrary, mode);
        }

        // Binds the engine's LSL string type; call once at start-up, before the first split.
        // The type must be a value type with an instance field "m_string" of type string and
        // a constructor taking one string that stores it unchanged in m_string. The library
        // lists the type's methods on the native standard output while it searches, and a
        // type without the field or the constructor aborts the process, so the checks that
        // can be made here are made first.
        [MethodImpl(MethodImplOptions.NoInlining)]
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
        // own), by the splitting rules of qvkhelpers.h (installed with the library's header).
        //
        // With L(s) = (object)new LSL_String(s) (a bare string delimiter is ignored):
        //   ParseString2List("a,b+c", {L(",")}, {L("+")}, false)   // ["a", "b", "+", "c"]
        //   ParseString2List(",a,,b,", {L(",")}, {}, true)         // ["", "a", "", "b"]
        //
        // Throws what the library returns: ArgumentNullException for a null argument,
        // InvalidOperationException before Initialize, OutOfMemoryException, or whatever
        // the LSL string constructor threw.
        [MethodImpl(MethodImplOptions.NoInlining)]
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
        [MethodImpl(MethodImplOptions.NoInlining)]
        public static int GetTid()
        {
            return Native.GetTid(null);
        }

        // The CPUs that thread `tid` (a kernel thread id; 0 for the calling thread) may run
        // on, in increasing order. Throws Win32Exception with the errno when the kernel
        // refuses (ESRCH: no such thread).
        [MethodImpl(MethodImplOptions.NoInlining)]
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
        [MethodImpl(MethodImplOptions.NoInlining)]
        public static void SetAffinity(int tid, IEnumerable<int> cpus)
        {
            int r = Native.SetAffinity(null, tid, CpusToMask(cpus, MaskSize()));
            if (r < 0) {
                throw Failure("SetAffinity", tid, -r);
            }
        }

        // The mask size the library works with, in bytes: it says so when given no array.
        [MethodImpl(MethodImplOptions.NoInlining)]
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

    // QVKHelpers.Bind. Each application domain has statics of its own, but internal calls
    // are registered for the whole process, so what has been bound is asked of the process:
    // a GLib quark (interned strings are process-wide and never freed) says that Bind
    // registered the entry points and in which mode, and the runtime's table of internal
    // calls says which library's functions it holds. A named mutex, also process-wide,
    // keeps two Binds from interleaving.
    static class NativeBinding
    {
        const string ManagedClass = "QVK.Native";
        static readonly string[] EntryPoints = { "QVKHelperInitialize", "ParseString2List", "GetTid", "GetAffinity",
                                                 "SetAffinity" };
        const int GetTidIndex = 2;

        // The runtime's functions Bind calls, as the process exports them: the `mono`
        // launcher is linked statically and exports its embedding API, and a host linked
        // with the runtime's shared library has it in its global scope. P/Invoke of the
        // runtime's library by name would load a second runtime, which nothing has started.
        static readonly string[] RuntimeExports = { "mono_add_internal_call", "mono_dangerous_add_raw_internal_call",
                                                    "mono_lookup_internal_call" };
        const string GLib = "libglib-2.0.so.0";
        const string GAssertFunction = "g_assertion_message_expr";

        // glibc's dlfcn.h; RTLD_LOCAL is 0.
        const int RTLD_LAZY = 1, RTLD_NOW = 2, RTLD_GLOBAL = 0x100;
        static readonly IntPtr RTLD_DEFAULT = IntPtr.Zero;

        public static void Bind(string path, QVKBindMode mode)
        {
            if (mode != QVKBindMode.Public && mode != QVKBindMode.Raw) {
                throw new ArgumentOutOfRangeException("mode", mode, "QVKBindMode.Public or QVKBindMode.Raw");
            }
            // Clears a stale error and resolves dlerror's P/Invoke now: the runtime's lookup of
            // a P/Invoke target is itself a dlsym, which would clear the reason of a failed dlopen.
            dlerror();
            RequireRuntimeExports();
            MakeGLibGlobal();
            using (var gate = new Mutex(false, "qvkhelpers: binding QVK.Native")) {
                gate.WaitOne();
                try {
                    BindOnce(path, mode);
                } finally {
                    gate.ReleaseMutex();
                }
            }
        }

        // Loads the library and registers its entry points, unless Bind has already done so.
        // The library stays loaded only when it was bound: the runtime keeps its functions.
        static void BindOnce(string path, QVKBindMode mode)
        {
            // RTLD_NOW: an unresolved runtime or GLib symbol shows here, not at the first call.
            // RTLD_LOCAL: the five names are only ever reached through the internal calls.
            IntPtr library = dlopen(path, RTLD_NOW);
            if (library == IntPtr.Zero) {
                // The loader's reason names the file.
                throw new DllNotFoundException("cannot load the library: " + LastDlError(path));
            }
            bool bound = false;
            try {
                if (AlreadyBound(library, path, mode)) {
                    return;
                }
                Register(EntryPointsOf(library, path), mode);
                bound = true;
            } finally {
                if (!bound) {
                    // Drops this call's reference only: a library bound before stays loaded.
                    dlclose(library);
                }
            }
        }

        // True when Bind has bound this very library in this mode (a library loaded under
        // another path name is the same one when the loader says so); an exception when it
        // has bound another library or this one in the other mode.
        static bool AlreadyBound(IntPtr library, string path, QVKBindMode mode)
        {
            QVKBindMode boundMode;
            if (!BoundMode(out boundMode)) {
                return false;
            }
            // Registered, so looking it up cannot fail (the runtime warns on stderr when it does).
            IntPtr boundGetTid = mono_lookup_internal_call(typeof(Native).GetMethod("GetTid").MethodHandle.Value);
            if (boundGetTid != dlsym(library, EntryPoints[GetTidIndex])) {
                throw new InvalidOperationException(string.Format(
                    "QVK.Native is bound to {0} already: {1} cannot replace it, since the methods compiled since " +
                        "keep calling the first library's functions",
                    LibraryOf(boundGetTid), path));
            }
            if (boundMode != mode) {
                throw new InvalidOperationException(string.Format(
                    "QVK.Native is bound to {0} in {1} mode already: it cannot be bound in {2} mode, since the " +
                        "methods compiled since keep calling it in {1} mode",
                    path, boundMode, mode));
            }
            return true;
        }

        // All five entry points, or an exception naming each one the library lacks.
        static IntPtr[] EntryPointsOf(IntPtr library, string path)
        {
            var entries = new IntPtr[EntryPoints.Length];
            var missing = new List<string>();
            for (int i = 0; i < EntryPoints.Length; i++) {
                entries[i] = dlsym(library, EntryPoints[i]);
                if (entries[i] == IntPtr.Zero) {
                    missing.Add(EntryPoints[i]);
                }
            }
            if (missing.Count > 0) {
                throw new EntryPointNotFoundException(path + " lacks the entry points: " + string.Join(", ", missing));
            }
            return entries;
        }

        static void Register(IntPtr[] entries, QVKBindMode mode)
        {
            for (int i = 0; i < EntryPoints.Length; i++) {
                // The runtime copies the name.
                string name = ManagedClass + "::" + EntryPoints[i];
                if (mode == QVKBindMode.Raw) {
                    mono_dangerous_add_raw_internal_call(name, entries[i]);
                } else {
                    mono_add_internal_call(name, entries[i]);
                }
            }
            g_quark_from_string(BoundKey(mode));
        }

        static string BoundKey(QVKBindMode mode)
        {
            return "qvkhelpers: QVK.Native bound by QVKHelpers.Bind, " + mode;
        }

        static bool BoundMode(out QVKBindMode mode)
        {
            foreach (QVKBindMode m in new[] { QVKBindMode.Public, QVKBindMode.Raw }) {
                if (g_quark_try_string(BoundKey(m)) != 0) {
                    mode = m;
                    return true;
                }
            }
            mode = QVKBindMode.Public;
            return false;
        }

        // [DllImport("__Internal")] looks its functions up in the process's global scope, as
        // dlsym on dlopen(NULL) does: checked first, so that a missing one is named rather
        // than found half-way through.
        static void RequireRuntimeExports()
        {
            IntPtr process = dlopen(null, RTLD_LAZY);
            var missing = new List<string>();
            foreach (string name in RuntimeExports) {
                if (process == IntPtr.Zero || dlsym(process, name) == IntPtr.Zero) {
                    missing.Add(name);
                }
            }
            if (missing.Count > 0) {
                throw new NotSupportedException(
                    "this process does not export the runtime's " + string.Join(", ", missing) +
                    " (the runtime was loaded privately?): bind from the native host instead, with qvkbind");
            }
        }

        // The library's g_assert calls GLib's g_assertion_message_expr, which it resolves from
        // the process when it is loaded; the runtime's private GLib copy does not have it.
        // GLib stays loaded for the life of the process.
        static void MakeGLibGlobal()
        {
            if (dlsym(RTLD_DEFAULT, GAssertFunction) != IntPtr.Zero) {
                return;
            }
            if (dlopen(GLib, RTLD_NOW | RTLD_GLOBAL) == IntPtr.Zero) {
                throw new DllNotFoundException("cannot load GLib, whose " + GAssertFunction + " the library needs: " +
                                               LastDlError(GLib));
            }
        }

        static string LastDlError(string path)
        {
            IntPtr reason = dlerror();
            return reason == IntPtr.Zero ? path + ": no reason given" : Marshal.PtrToStringAnsi(reason);
        }

        // The file of the library that holds `function`, as the loader knows it.
        static string LibraryOf(IntPtr function)
        {
            DlInfo info;
            return dladdr(function, out info) != 0 && info.FileName != IntPtr.Zero
                       ? Marshal.PtrToStringAnsi(info.FileName)
                       : "another library";
        }

        [StructLayout(LayoutKind.Sequential)]
        struct DlInfo
        {
            public IntPtr FileName, FileBase, SymbolName, SymbolAddress;
        }

        // libdl.so.2: glibc's dynamic loader interface, in every glibc (since 2.34 an alias of libc).
        [DllImport("libdl.so.2")]
        static extern IntPtr dlopen(string path, int mode);

        [DllImport("libdl.so.2")]
        static extern IntPtr dlsym(IntPtr handle, string name);

        [DllImport("libdl.so.2")]
        static extern int dlclose(IntPtr handle);

        [DllImport("libdl.so.2")]
        static extern IntPtr dlerror();

        [DllImport("libdl.so.2")]
        static extern int dladdr(IntPtr address, out DlInfo info);

        [DllImport("__Internal")]
        static extern void mono_add_internal_call(string name, IntPtr method);

        [DllImport("__Internal")]
        static extern void mono_dangerous_add_raw_internal_call(string name, IntPtr method);

        [DllImport("__Internal")]
        static extern IntPtr mono_lookup_internal_call(IntPtr method);

        [DllImport(GLib)]
        static extern uint g_quark_try_string(string text);

        [DllImport(GLib)]
        static extern uint g_quark_from_string(string text);
    }
}
#endif
