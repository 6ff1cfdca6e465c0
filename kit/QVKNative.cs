// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The managed side of the library, to drop into an engine as it is: the declarations of
// the five entry points (QVK.Native), bound by name as internal calls, the binding step
// from managed code (QVKHelpers.Bind), and wrappers over the entry points (QVK.QVKHelpers)
// for engine code. It is installed with the library in two forms: as this source file, in
// the package's data directory (pkg-config --variable=kitdir qvkhelpers), beside qvkbind.c
// and qvkbind.h; and compiled, as the assembly QVKHelpers.dll (mcs -pkg:qvkhelpers-sharp).
//
// Binding, once, before managed code first calls an entry point, in one of two ways:
//   - from managed code, in an engine started by the `mono` launcher or in a host that
//     embeds the runtime: QVKHelpers.Bind(null, QVKBindMode.Raw) loads the installed
//     library and registers each entry point E as the internal call "QVK.Native::E";
//   - from a native host: QVKBindLibrary(path, "QVK.Native", mode, ...) of qvkbind.h.
// Then call QVKHelpers.Initialize once with the engine's LSL string type, and split from
// any thread attached to the runtime.
//
// The runtime resolves an internal call when it compiles a method that calls it, even on
// a path never taken. When nothing is registered under its name yet, it prints a warning
// and a ten-line banner on stdout ("cant resolve internal call ...", "... out of sync ...
// broken mono install"), and the call throws MissingMethodException with an empty
// message. So no wrapper holds an internal call: each checks that QVK.Native is bound
// (InvalidOperationException naming Bind when it is not) and then calls a method of
// NativeCalls, which the runtime compiles only then. Code that calls QVK.Native itself
// must be compiled after the binding.
//
// The runtime passes its own references (string, object[], Type, byte[]) untouched: no
// marshalling, no copies. Every entry point takes first the delegate through which it is
// called; the library ignores it, so callers may pass null.
//
// What the kit relies on beyond the public APIs of the runtime, its class libraries, GLib
// and the C library is listed once, numbered, above the class Reliances, which declares
// every function the kit calls outside the class libraries.
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.IO;
using System.Reflection;
using System.Reflection.Emit;
using System.Runtime.CompilerServices;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Text;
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
    /// <summary>
    /// The library's five entry points, declared as internal calls under their exported
    /// names: each entry point <c>E</c> is bound as <c>QVK.Native::E</c>. Engine code calls
    /// the wrappers of <c>QVK.QVKHelpers</c> instead, which throw what these return.
    /// </summary>
    /// <remarks>
    /// Bind them once, before a method that calls one is compiled: the runtime resolves an
    /// internal call when it compiles the method that calls it, even on a path never taken,
    /// and where nothing is registered under its name it prints a warning and a banner on
    /// standard output and the call throws <see cref="MissingMethodException"/> with an
    /// empty message. The runtime passes its own references untouched: no marshalling, no
    /// copies. Every entry point takes first the delegate through which it is called; the
    /// library ignores it, so pass null. Their contract is the library's header,
    /// qvkhelpers.h, installed with it.
    /// </remarks>
    public static class Native
    {
        /// <summary>
        /// Binds the LSL string type: caches its class, its <c>m_string</c> field and its
        /// constructor taking one string, listing on standard output the methods it walks.
        /// </summary>
        /// <remarks>
        /// A null type, or one that breaks the contract qvkhelpers.h states, ends the process
        /// with a fatal assertion naming the condition: <c>QVKHelpers.Initialize</c> checks
        /// the type first and throws instead.
        /// </remarks>
        /// <param name="self">Ignored: pass null.</param>
        /// <param name="lslStringType">The engine's LSL string type.</param>
        /// <returns>0.</returns>
        /// <exception cref="MissingMethodException">The calling method was compiled before
        /// the binding.</exception>
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int QVKHelperInitialize(Delegate self, Type lslStringType);

        /// <summary>
        /// Splits <paramref name="str"/> at <paramref name="separators"/> (dropped) and
        /// <paramref name="spacers"/> (kept), by the splitting rules of qvkhelpers.h.
        /// </summary>
        /// <param name="self">Ignored: pass null.</param>
        /// <param name="str">The subject.</param>
        /// <param name="separators">Boxed LSL strings, dropped where they match; other
        /// elements are ignored.</param>
        /// <param name="spacers">Boxed LSL strings, kept where they match, as the very
        /// object of the list; other elements are ignored.</param>
        /// <param name="keepNulls">0 drops empty pieces; any other value keeps those before
        /// a delimiter.</param>
        /// <param name="result">On success a new array of exactly the elements made; else
        /// null.</param>
        /// <returns>Null on success; else the exception, returned and never thrown:
        /// <see cref="ArgumentNullException"/> for a null argument,
        /// <see cref="InvalidOperationException"/> before the type is bound or in a domain
        /// where it cannot be used, <see cref="OutOfMemoryException"/>, or what the LSL
        /// string type's constructor threw.</returns>
        /// <exception cref="MissingMethodException">The calling method was compiled before
        /// the binding.</exception>
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern Exception ParseString2List(Delegate self, string str, object[] separators,
                                                        object[] spacers, int keepNulls, out object[] result);

        /// <summary>The calling thread's kernel thread id.</summary>
        /// <param name="self">Ignored: pass null.</param>
        /// <returns>The id, as the scheduler and /proc know it.</returns>
        /// <exception cref="MissingMethodException">The calling method was compiled before
        /// the binding.</exception>
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int GetTid(Delegate self);

        /// <summary>
        /// Copies the first min(length, 128) bytes of a thread's CPU mask into
        /// <paramref name="mask"/>: byte k, bit b stands for CPU 8k + b.
        /// </summary>
        /// <param name="self">Ignored: pass null.</param>
        /// <param name="tid">A kernel thread id; 0 for the calling thread.</param>
        /// <param name="mask">The array to fill, or null to ask for the mask size alone
        /// (no system call is made then).</param>
        /// <returns>128, the mask size; or -errno, with the array untouched.</returns>
        /// <exception cref="MissingMethodException">The calling method was compiled before
        /// the binding.</exception>
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int GetAffinity(Delegate self, int tid, byte[] mask);

        /// <summary>
        /// Sets a thread's CPU mask from the first min(length, 128) bytes of
        /// <paramref name="mask"/>; CPUs beyond them are not allowed.
        /// </summary>
        /// <param name="self">Ignored: pass null.</param>
        /// <param name="tid">A kernel thread id; 0 for the calling thread.</param>
        /// <param name="mask">Byte k, bit b stands for CPU 8k + b; null does nothing.</param>
        /// <returns>128, the mask size; or -errno.</returns>
        /// <exception cref="MissingMethodException">The calling method was compiled before
        /// the binding.</exception>
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int SetAffinity(Delegate self, int tid, byte[] mask);
    }
}

#if !QVK_RAW_BINDING
namespace QVK
{
    using static QVK.Reliances;

    // What the kit relies on beyond the public APIs of the runtime, its class libraries,
    // GLib and the C library. None of it is in their contracts, so any of it may change
    // with their versions. Each entry says what it is used for, how it is checked (where,
    // or only by the tests) and what happens without it. Every function the kit calls
    // outside the class libraries is declared in Reliances below, and nowhere else; the
    // rest of the kit names the entry it leans on. qvkbind.c lists the C side's.
    //
    //  1. The running runtime's embedding API as the process's own exports: Mono looks
    //     [DllImport("__Internal")] up in the process's global scope, where the `mono`
    //     launcher (linked statically) and a host linked with the runtime's library have
    //     it. Used for mono_add_internal_call, mono_dangerous_add_raw_internal_call and
    //     mono_lookup_internal_call (Bind, and the wrappers' check of a binding nothing
    //     recorded). Checked before any of them is called (NativeBinding.RequireRuntimeExports,
    //     dlsym on dlopen(NULL)): without them Bind throws NotSupportedException naming
    //     them, and the wrappers see only a binding that Bind or qvkbind recorded (5).
    //  2. mono_lookup_internal_call of Mono 6.8: given a method's RuntimeMethodHandle.Value
    //     (the runtime's MonoMethod*, as the library's reliance 5 has it), it returns the
    //     function registered under the method's name by whatever call, raw or public, or
    //     NULL after printing 3's lines. Used to learn what is bound, whoever bound it
    //     (NativeBinding.RequireBound, BindOnce). Not checked at run time: the library
    //     checks the handle's shape when it is first initialised, after Bind, and the tests
    //     Bind.BoundNatively.* see a host's own registration found and a partial one
    //     refused. Without it a binding the host made itself goes unseen: the wrappers
    //     refuse as they do before Bind.
    //  3. Mono 6.8's text for an internal call it cannot resolve (icall.c): a warning line
    //     "cant resolve internal call to \"CLASS::NAME\" ...", then a banner that ends with
    //     "The out of sync library is: ...", each line printed through the C library's
    //     stdout stream. Used by the quiet look-up (StdoutCapture.RuntimeBanner), which
    //     keeps those lines off standard output. Not checked at run time; every Bind case
    //     fails on such a line in its output (QVK_BIND_NEVER in Tests/bind.cmake). Without
    //     it, the lines the filter does not know reach standard output; nothing else changes.
    //  4. Internal calls as Mono 6.8 resolves them: when a method that calls one is
    //     compiled, even on a path never taken, and a method the JIT may not inline is
    //     compiled at its first call; a registration is the process's, for every domain and
    //     its whole life, and the runtime copies the name it is given. Used: no wrapper
    //     holds an internal call, only NativeCalls' methods, called after the wrapper's
    //     check; each domain asks once whether the binding is there (QVKHelpers.bound);
    //     Register passes a marshalled name that is freed on return. Checked by the tests
    //     (Bind.*.WrappersBeforeBind: nothing printed, InvalidOperationException naming
    //     Bind; Bind.*.FromASecondDomainThatGoes). Without it, a wrapper called before the
    //     binding prints 3's banner and throws MissingMethodException.
    //  5. GLib's process-wide records, through the process's one libglib-2.0.so.0 (the
    //     library's: Bind loads it globally when the process has none, and qvkbind.c finds
    //     it with dlsym(RTLD_DEFAULT)): quarks and interned strings, never freed, and a
    //     dataset keyed by an interned string's address, one for every domain (statics are
    //     per domain). Used for the binding's record and its mode (NativeBinding, whose
    //     keys qvkbind.c writes too) and the bound type's full names (LslStringType.Record).
    //     Mono marshals a string to char* and back as UTF-8, so names outside ASCII come
    //     back whole. Checked by Bind, which loads GLib (NativeBinding.MakeGLibGlobal):
    //     without it, DllNotFoundException from Bind (the library cannot load without it
    //     either).
    //  6. glibc's dynamic loader through libdl.so.2 (since glibc 2.34 a stub whose functions
    //     are libc's): dlopen, dlsym, dlclose, dlerror and dladdr, with glibc's generic
    //     RTLD_LAZY 1, RTLD_NOW 2, RTLD_GLOBAL 0x100 and RTLD_DEFAULT NULL (MIPS has
    //     RTLD_GLOBAL 4) and its Dl_info of four pointers; a failed dlopen's reason is kept
    //     for the thread until its next dl call, and the runtime's look-up of a P/Invoke
    //     target is one, so Bind resolves dlerror before it loads anything. Used by Bind,
    //     the capture's look-ups and the name of a library in Bind's refusal (LibraryOf).
    //     Not checked: without the functions the first P/Invoke throws DllNotFoundException
    //     or EntryPointNotFoundException; with other values a load fails or GLib stays
    //     local, and the library then fails to load, each with the loader's reason.
    //  7. glibc's FILE (struct _IO_FILE, part of its ABI): the descriptor follows the flags
    //     and thirteen pointers (FilenoOffset). Checked against fileno(stdout) at every
    //     capture (StdoutCapture.LockedSteps.Stdout): without it there is no capture, so
    //     Initialize(Type, TextWriter) throws IOException saying why, before the library is
    //     called, and the quiet look-up lets 3's lines through.
    //  8. glibc's exports flockfile, funlockfile, __fbufsize, __fpending, fflush_unlocked,
    //     fwrite_unlocked, lseek, mmap, the variable stdout, and _IO_doallocbuf (exported
    //     since 2.2.5, its declaration gone from the headers since 2.28), which gives a
    //     stream without a buffer the one its first write would; memfd_create (2.27); off_t,
    //     size_t and ssize_t a pointer wide (the unsuffixed lseek and pread take the native
    //     off_t); Marshal.GetLastWin32Error giving errno after a call with SetLastError.
    //     Looked up once per domain (LockedSteps.Make), memfd_create at every capture:
    //     without one of them there is no capture, as in 7.
    //  9. Mono 6.8's JIT: in a method of a dynamic assembly (AssemblyBuilder, not a
    //     DynamicMethod) an unmanaged calli is a plain native call, the thread staying
    //     GC-unsafe, and a method without loops or managed calls polls for a safepoint at
    //     its entry only; a P/Invoke enters native code GC-safe. So LockedSteps' two methods
    //     hold the stream's lock in native code alone, as qvkbind.c's C does (measured with
    //     MONO_VERBOSE_METHOD: a raw internal call goes through a wrapper that polls at its
    //     entry, and so does a DynamicMethod's unmanaged calli), and the capture's writes
    //     outside the lock, which may wait on a full pipe, hold up no collection. Checked
    //     by the tests (Capture.Kit.*: captures raced by GC-unsafe printers while
    //     collections are forced). On a runtime where it fails, a collection that comes
    //     while a step holds the lock waits for a GC-unsafe thread that waits for the lock:
    //     a deadlock.
    // 10. Thread aborts as Mono 6.8's runtime and corlib deliver them: held back while a
    //     finally clause runs; and the first use in a domain of an enum's names
    //     (Enum.ToString, or Enum.IsDefined, which corlib's first DefineDynamicAssembly in a
    //     domain calls) sorts them in managed code, where an abort comes out wrapped in
    //     InvalidOperationException ("Failed to compare two elements in the array"). So the
    //     kit spells its enum names out (NativeBinding.NameOf), and runs in finally clauses
    //     what an abort must neither split nor wrap: the wait for a mutex
    //     (NativeBinding.Holding), binding the type with its record (LslStringType.Bind),
    //     emitting the locked steps (LockedSteps.Problem). Checked by the tests
    //     (Bind.*.AbortsInAFreshDomainsFirstCalls.*, which saw each wrapped abort before).
    //     Without it, an abort in a domain's first calls may come out wrapped, or leave the
    //     type bound and its name unrecorded.
    // 11. A named Mutex is one for the whole process, in every domain, and a wait for one
    //     whose holder ended without releasing it throws AbandonedMutexException holding
    //     it. Used to keep two Binds, and two captures, from interleaving
    //     (NativeBinding.Holding). Not checked. Without it, captures in two domains could
    //     overlap, and the second would point the stream at its own file in turn.
    // 12. The library's refusals in its own words, which its header does not fix: a null
    //     subject is ArgumentNullException for "str", a split before the type is bound
    //     names QVKHelperInitialize, and an exception it makes has never been thrown, so it
    //     has no stack trace. QVKHelpers.InKitTerms puts them in the wrappers' terms.
    //     Checked by the tests (Bind.*.StringDelimiters); without them, the library's words
    //     come through.
    // 13. Mono's reflection of an explicit layout: a field's offset comes back as a
    //     FieldOffsetAttribute from GetCustomAttributes, though the metadata holds it as no
    //     attribute. Used to find a field over m_string's bytes (LslStringType.OffsetOf).
    //     Checked by the tests (Bind.*.InitializeChecksTheTypeAndKeepsTheListing: a field over
    //     m_string refused, directly and by a struct's size, and an explicit layout with
    //     nothing over it accepted). Without it every field reads as at offset 0, and an
    //     explicit layout with any other field is refused.
    // 14. Mono's private Mono.Runtime.GetDisplayName(), whose text starts with the
    //     runtime's version ("6.8.0.105 (Debian ...)"). Used for QVKHelpers.RunningRuntime,
    //     asked in a finally clause (10). Checked by the tests (KitRuntime, against the
    //     runtime's own build information). Without it RunningRuntime is null, and nothing
    //     else changes.
    //
    // A new reliance goes into this list first, with its check or the test that sees it,
    // and its declarations into Reliances.
    static class Reliances
    {
        // ---- 1. The runtime's embedding API, from the process ----

        [DllImport("__Internal")]
        internal static extern void mono_add_internal_call(string name, IntPtr method);

        [DllImport("__Internal")]
        internal static extern void mono_dangerous_add_raw_internal_call(string name, IntPtr method);

        [DllImport("__Internal")]
        internal static extern IntPtr mono_lookup_internal_call(IntPtr method);

        // ---- 3. What the runtime prints for an internal call it cannot resolve ----

        // The warning's start, before the call's name ("CLASS::NAME"), and the banner's last
        // line's, before the assembly's name; then the banner's other lines, each whole.
        internal const string UnresolvedCallWarning = "cant resolve internal call to \"";
        internal const string OutOfSyncLibrary = "The out of sync library is: ";
        internal static readonly string[] OutOfSyncBanner = {
            "",
            "Your mono runtime and class libraries are out of sync.",
            "When you update one from git you need to update, compile and install",
            "the other too.",
            "Do not report this as a bug unless you're sure you have updated correctly:",
            "you probably have a broken mono install.",
            "If you see other errors or faults after this message they are probably related",
            "and you need to fix your mono install first.",
        };

        // ---- 5. GLib ----

        internal const string GLib = "libglib-2.0.so.0";

        [DllImport(GLib)]
        internal static extern IntPtr g_intern_string(string text);

        [DllImport(GLib)]
        internal static extern uint g_quark_from_string(string text);

        [DllImport(GLib)]
        internal static extern uint g_quark_try_string(string text);

        [DllImport(GLib)]
        internal static extern void g_dataset_id_set_data_full(IntPtr location, uint key, IntPtr data, IntPtr destroy);

        [DllImport(GLib)]
        internal static extern IntPtr g_dataset_id_get_data(IntPtr location, uint key);

        // ---- 6. glibc's dynamic loader ----

        // glibc's dlfcn.h; RTLD_LOCAL is 0.
        internal const int RTLD_LAZY = 1, RTLD_NOW = 2, RTLD_GLOBAL = 0x100;
        internal static readonly IntPtr RTLD_DEFAULT = IntPtr.Zero;

        [StructLayout(LayoutKind.Sequential)]
        internal struct DlInfo
        {
            public IntPtr FileName, FileBase, SymbolName, SymbolAddress;
        }

        [DllImport("libdl.so.2")]
        internal static extern IntPtr dlopen(string path, int mode);

        [DllImport("libdl.so.2")]
        internal static extern IntPtr dlsym(IntPtr handle, string name);

        [DllImport("libdl.so.2")]
        internal static extern int dlclose(IntPtr handle);

        [DllImport("libdl.so.2")]
        internal static extern IntPtr dlerror();

        [DllImport("libdl.so.2")]
        internal static extern int dladdr(IntPtr address, out DlInfo info);

        // ---- 7, 8. glibc's stdio and system calls ----

        // glibc's FILE: the descriptor follows the flags and thirteen pointers.
        internal static readonly int FilenoOffset = 14 * IntPtr.Size;

        // Linux and glibc: errno.h, unistd.h, sys/mman.h.
        internal const int EINTR = 4, SEEK_CUR = 1;
        internal const uint MFD_CLOEXEC = 1;

        [DllImport("libc.so.6")]
        internal static extern int fflush(IntPtr stream);

        [DllImport("libc.so.6")]
        internal static extern int fileno(IntPtr stream);

        [DllImport("libc.so.6", SetLastError = true)]
        internal static extern int memfd_create(string name, uint flags);

        [DllImport("libc.so.6")]
        internal static extern int close(int fd);

        // off_t, size_t and ssize_t are a pointer wide.
        [DllImport("libc.so.6", SetLastError = true)]
        internal static extern IntPtr lseek(int fd, IntPtr offset, int whence);

        [DllImport("libc.so.6", SetLastError = true)]
        internal static extern IntPtr pread(int fd, byte[] buffer, IntPtr count, IntPtr offset);

        [DllImport("libc.so.6", SetLastError = true)]
        internal static extern IntPtr write(int fd, IntPtr buffer, IntPtr count);

        [DllImport("libc.so.6")]
        internal static extern int munmap(IntPtr address, IntPtr length);
    }

    /// <summary>
    /// How managed code enters the native functions; the values are qvkbind.h's
    /// <c>QVKBindMode</c>.
    /// </summary>
    /// <remarks>
    /// The library is correct under both. <see cref="Raw"/> is the one to choose: the public
    /// binding costs about 1,080 instructions (about 175 ns on the benchmark's x86-64 machine)
    /// more per call, its GC-safe transition and the library's way back to GC-unsafe.
    /// </remarks>
    public enum QVKBindMode
    {
        /// <summary><c>mono_add_internal_call</c>: entered GC-safe, like a P/Invoke.</summary>
        Public = 0,

        /// <summary><c>mono_dangerous_add_raw_internal_call</c>: the caller stays GC-unsafe;
        /// cheaper.</summary>
        Raw = 1,
    }

    /// <summary>
    /// The entry points as engine code wants them: failures are thrown rather than returned,
    /// and CPU sets are arrays of CPU numbers rather than raw masks.
    /// </summary>
    /// <remarks>
    /// Bind the library once (<see cref="Bind"/>, or qvkbind's <c>QVKBindLibrary</c> from a
    /// native host), call <see cref="Initialize(Type)"/> once with the engine's LSL string
    /// type, then split from any thread attached to the runtime. Every wrapper of an entry
    /// point called before <c>QVK.Native</c> is bound throws
    /// <see cref="InvalidOperationException"/> naming <c>Bind</c> (or, where the host
    /// registered only some of the entry points itself, saying so), and the runtime prints
    /// nothing: no wrapper holds an internal call. So <see cref="Bind"/> and the wrappers
    /// may be called from one method. A thread abort or a domain's unload that comes while
    /// a wrapper runs leaves it as itself.
    /// </remarks>
    public static class QVKHelpers
    {
        /// <summary>The installed library's soname, which <see cref="Bind"/> loads when
        /// given no path.</summary>
        public const string InstalledLibrary = "libqvkhelpers.so.1";

        /// <summary>
        /// The Mono runtime the library and this kit were verified on, every suite of their
        /// tests passing: Debian 12's runtime, "6.8.0.105".
        /// </summary>
        /// <remarks>
        /// They run on any runtime from its major and minor version on, the floor that the
        /// build requires and the library checks when it starts; a newer runtime is taken on
        /// the strength of that floor, unverified. An engine that compares this with
        /// <see cref="RunningRuntime"/> can log that it runs on one. A property, not a
        /// constant, so that an engine built against one kit reads the kit it runs with.
        /// </remarks>
        /// <value>The runtime's version, four numbers.</value>
        public static string VerifiedRuntime
        {
            get { return "6.8.0.105"; }
        }

        /// <summary>
        /// The running runtime's version as the runtime names itself: the first word of
        /// <c>Mono.Runtime.GetDisplayName</c> ("6.8.0.105 (Debian ...)", reliance 14).
        /// </summary>
        /// <remarks>Asked in a finally clause, where the runtime holds a thread abort back:
        /// reflection's <c>Invoke</c> would hand an abort that lands inside it on as a
        /// <see cref="TargetInvocationException"/>.</remarks>
        /// <value>The version, or null when the runtime does not name itself so.</value>
        public static string RunningRuntime
        {
            get {
                string name = null;
                try {
                } finally {
                    Type runtime = Type.GetType("Mono.Runtime");
                    MethodInfo displayName =
                        runtime == null ? null
                                        : runtime.GetMethod("GetDisplayName", BindingFlags.NonPublic | BindingFlags.Static);
                    name = displayName == null ? null : displayName.Invoke(null, null) as string;
                }
                return string.IsNullOrEmpty(name) ? null : name.Split(' ')[0];
            }
        }

        /// <summary>
        /// Binds the five entry points as the internal calls of <c>QVK.Native</c>, from
        /// managed code alone.
        /// </summary>
        /// <remarks>
        /// <para>Loads GLib globally when the process has none (the library resolves
        /// <c>g_assert</c>'s functions from the process, and the <c>mono</c> launcher loads
        /// no GLib), loads the library and registers each entry point through the running
        /// runtime's own exports. Call it once at start-up, from any domain: the binding is
        /// the process's. It may be called from the method that calls the wrappers, but not
        /// from one that calls <c>QVK.Native</c> itself.</para>
        /// <para>Nothing is registered unless all five are found: a failure binds nothing
        /// and leaves the process running, so a later call may bind another library.
        /// Binding the same library in the same mode again, or when a binding made by other
        /// means recorded no mode, does nothing.</para>
        /// </remarks>
        /// <param name="libraryPath">The library to load: a path, or a name the loader
        /// finds through its search path; null for <see cref="InstalledLibrary"/>.</param>
        /// <param name="mode">How managed code is to enter the native functions:
        /// <see cref="QVKBindMode.Raw"/>, the cheaper, or
        /// <see cref="QVKBindMode.Public"/>.</param>
        /// <exception cref="ArgumentException"><paramref name="libraryPath"/> is empty or
        /// blank.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="mode"/> is neither
        /// value of <see cref="QVKBindMode"/>.</exception>
        /// <exception cref="NotSupportedException">The process does not export the
        /// runtime's functions that Bind calls (a host that loaded the runtime privately);
        /// the message names them.</exception>
        /// <exception cref="DllNotFoundException">GLib or the library does not load; the
        /// message gives the loader's reason.</exception>
        /// <exception cref="EntryPointNotFoundException">The library lacks entry points;
        /// the message names each.</exception>
        /// <exception cref="InvalidOperationException"><c>QVK.Native</c> is bound already,
        /// by Bind, by qvkbind or by the host itself (the runtime's table of internal calls
        /// says so), to another library, or to this one in the other mode (as Bind and
        /// qvkbind record it), or only in part: the methods compiled since keep the first
        /// functions, so the binding cannot change.</exception>
        public static void Bind(string libraryPath, QVKBindMode mode)
        {
            if (libraryPath != null && libraryPath.Trim().Length == 0) {
                // dlopen("") would open the main program, which lacks the entry points.
                throw new ArgumentException(
                    "QVKHelpers.Bind: an empty library path; pass null for the installed library (" +
                        InstalledLibrary + ")",
                    "libraryPath");
            }
            NativeBinding.Bind(libraryPath ?? InstalledLibrary, mode);
        }

        /// <summary>
        /// Binds the engine's LSL string type; call once at start-up, before the first
        /// split.
        /// </summary>
        /// <remarks>
        /// <para>The type must be a value type that is neither generic (nor nested in a
        /// generic type) nor byref-like (a <c>ref struct</c>), with an instance field
        /// <c>m_string</c> of type string that no other field overlaps, and an instance
        /// constructor taking one string by value that stores that very string in
        /// <c>m_string</c>. A type that breaks this is refused here, before the library sees
        /// it (the library would end the process). To see that the constructor keeps its
        /// string, Initialize makes one value with it, from a new string; whatever it throws
        /// then comes out of Initialize as it is, and nothing is bound.</para>
        /// <para>The library lists the type's methods on standard output, through the C
        /// library's buffer, while it searches: <see cref="Initialize(Type, TextWriter)"/>
        /// keeps that off standard output.</para>
        /// </remarks>
        /// <param name="lslStringType">The engine's LSL string type.</param>
        /// <exception cref="ArgumentNullException"><paramref name="lslStringType"/> is
        /// null.</exception>
        /// <exception cref="ArgumentException">The type breaks a rule above; the message
        /// names the type and the rule.</exception>
        /// <exception cref="InvalidOperationException"><c>QVK.Native</c> is not bound (the
        /// message names <see cref="Bind"/>), or the host bound it only in part.</exception>
        /// <exception cref="Exception">Whatever the type's constructor throws when
        /// Initialize makes one value with it, as it is; nothing is bound then.</exception>
        public static void Initialize(Type lslStringType)
        {
            LslStringType.Check(lslStringType);
            RequireBinding();
            LslStringType.Bind(lslStringType);
        }

        /// <summary>
        /// <see cref="Initialize(Type)"/>, with the library's listing sent to
        /// <paramref name="listing"/> instead of standard output.
        /// </summary>
        /// <remarks>
        /// <para>The library prints through the C library's stdout stream, which writes to
        /// an anonymous file for the call, so the listing's length does not matter (a file
        /// never fills). Whatever else goes through that stream meanwhile (another thread's
        /// <c>printf</c>) reaches standard output after the call, in the order it was
        /// written, each line whole, before anything printed later; the stream keeps its
        /// buffering (a stream not used before gets the buffer its first use would have
        /// given it: line-buffered on a terminal). What is written to descriptor 1 itself
        /// (<see cref="Console"/>) goes straight out.</para>
        /// <para>qvkbind's <c>QVKCallWithListing</c> takes the same steps; captures in the
        /// process take turns.</para>
        /// </remarks>
        /// <param name="lslStringType">The engine's LSL string type.</param>
        /// <param name="listing">Gets the listing, one line per <c>WriteLine</c>, on the
        /// calling thread after the call; null drops it.</param>
        /// <exception cref="ArgumentNullException"><paramref name="lslStringType"/> is
        /// null.</exception>
        /// <exception cref="ArgumentException">The type breaks a rule of
        /// <see cref="Initialize(Type)"/>; the message names the type and the
        /// rule.</exception>
        /// <exception cref="InvalidOperationException"><c>QVK.Native</c> is not bound (the
        /// message names <see cref="Bind"/>), or the host bound it only in part.</exception>
        /// <exception cref="IOException">No capture can be had (not glibc's stdio, or no
        /// anonymous file), before the library is called.</exception>
        /// <exception cref="Exception">Whatever the type's constructor throws when
        /// Initialize makes one value with it, as it is, and nothing is bound; once the type
        /// is bound, whatever <paramref name="listing"/>'s <c>WriteLine</c>
        /// throws.</exception>
        public static void Initialize(Type lslStringType, TextWriter listing)
        {
            LslStringType.Check(lslStringType);
            RequireBinding();
            var lines = new StdoutCapture.ListingLines();
            if (!StdoutCapture.TryRun(() => LslStringType.Bind(lslStringType), lines)) {
                throw new IOException("QVKHelpers.Initialize: the listing cannot be kept off standard output: " +
                                      StdoutCapture.LastError);
            }
            if (listing != null) {
                foreach (string line in lines.Lines) {
                    listing.WriteLine(line);
                }
            }
        }

        /// <summary>
        /// Splits <paramref name="src"/> at <paramref name="separators"/> (dropped) and
        /// <paramref name="spacers"/> (kept as elements of their own), by the splitting
        /// rules of qvkhelpers.h (installed with the library's header).
        /// </summary>
        /// <remarks>
        /// Only boxed LSL strings of the type the library uses in the calling domain count as
        /// delimiters; any other element, a bare string included, is ignored (see the
        /// string[] form). With <c>L(s) = (object)new LSL_String(s)</c>:
        /// <code>
        /// ParseString2List("a,b+c", {L(",")}, {L("+")}, false)   // ["a", "b", "+", "c"]
        /// ParseString2List(",a,,b,", {L(",")}, {}, true)         // ["", "a", "", "b"]
        /// </code>
        /// It throws what the library returns.
        /// </remarks>
        /// <param name="src">The subject.</param>
        /// <param name="separators">Boxed LSL strings, dropped where they match.</param>
        /// <param name="spacers">Boxed LSL strings, kept where they match.</param>
        /// <param name="keepNulls">Whether the empty pieces before a delimiter are kept;
        /// an empty piece after the last delimiter never is.</param>
        /// <returns>A new array: each piece a new boxed LSL string, each spacer found the
        /// very object of <paramref name="spacers"/>.</returns>
        /// <exception cref="ArgumentNullException">An argument is null; the exception
        /// names it as this method's parameter.</exception>
        /// <exception cref="InvalidOperationException"><c>QVK.Native</c> is not bound (the
        /// message names <see cref="Bind"/>) or the host bound it only in part, or no type
        /// is bound yet (the message names <see cref="Initialize(Type)"/>), or the calling
        /// domain cannot use the type (it names the type, its assembly and what to
        /// do).</exception>
        /// <exception cref="OutOfMemoryException">The runtime has no memory for the
        /// result.</exception>
        /// <exception cref="Exception">Whatever the LSL string type's constructor threw,
        /// with its own stack trace.</exception>
        public static object[] ParseString2List(string src, object[] separators, object[] spacers, bool keepNulls)
        {
            RequireBinding();
            object[] result;
            Exception e = NativeCalls.ParseString2List(src, separators, spacers, keepNulls, out result);
            if (e != null) {
                // The constructor's own exception was thrown in managed code, and its stack
                // trace holds the constructor's frames and the boxing pass's: `throw e`
                // would replace that trace with this frame, where the dispatch keeps it
                // and adds this one. (An exception the library made itself has no trace.)
                ExceptionDispatchInfo.Capture(InKitTerms(e)).Throw();
            }
            return result;
        }

        // A refusal the library made itself (returned, never thrown, so without a stack
        // trace) names the C entry point and its parameter (reliance 12); a kit user calls
        // this class's methods. Anything else, the constructor's own exception above all, is left as it is.
        static Exception InKitTerms(Exception e)
        {
            if (e.StackTrace != null) {
                return e;
            }
            var nullArgument = e as ArgumentNullException;
            if (nullArgument != null && nullArgument.ParamName == "str") {
                return new ArgumentNullException("src");
            }
            if (e.GetType() == typeof(InvalidOperationException) && e.Message.Contains("QVKHelperInitialize")) {
                return new InvalidOperationException(e.Message.Replace("QVKHelperInitialize", "QVKHelpers.Initialize"));
            }
            return e;
        }

        /// <summary>
        /// <see cref="ParseString2List(string, object[], object[], bool)"/> for delimiters
        /// given as strings, as a string-based splitter takes them.
        /// </summary>
        /// <remarks>
        /// <para>Each delimiter is made into a value of the LSL string type the library uses
        /// in the calling domain (the bound type, or that domain's own copy of it), with the
        /// type's own constructor, for each call; a null element is ignored. The results are
        /// those of the object[] form with those values, which are made anew at every call:
        /// an engine that splits with the same delimiters again should make its object[]
        /// lists once.</para>
        /// <code>
        /// ParseString2List("a,b+c", new[] { "," }, new[] { "+" }, false)   // ["a", "b", "+", "c"]
        /// </code>
        /// <para>A script domain whose code has not named the type yet has not loaded its
        /// assembly: its first call loads the assembly of the type Initialize bound, by its
        /// full name, through the domain's own probing (application base, private path,
        /// shadow copies). A type bound by a C host's own call of <c>QVKHelperInitialize</c>
        /// is not known by name here: the library's refusal comes through instead.</para>
        /// </remarks>
        /// <param name="src">The subject.</param>
        /// <param name="separators">Dropped where they match.</param>
        /// <param name="spacers">Kept where they match.</param>
        /// <param name="keepNulls">Whether the empty pieces before a delimiter are kept;
        /// an empty piece after the last delimiter never is.</param>
        /// <returns>A new array: each piece a new boxed LSL string; each spacer found the
        /// value made from it for the call, the same object at every place it stands,
        /// holding the caller's string itself
        /// (<c>((LSL_String)list[i]).m_string</c> is <c>spacers[k]</c>).</returns>
        /// <exception cref="ArgumentNullException">An argument is null; the exception
        /// names it as this method's parameter.</exception>
        /// <exception cref="InvalidOperationException">As the object[] form throws it; and
        /// in a script domain's first call when the type's assembly cannot be had there,
        /// naming the type, the assembly and what to do, with the loader's exception inside,
        /// or when the domain's type has no constructor taking one string.</exception>
        /// <exception cref="OutOfMemoryException">The runtime has no memory for the
        /// result.</exception>
        /// <exception cref="Exception">Whatever the LSL string type's constructor throws,
        /// while the delimiters are made or the pieces, with its own stack
        /// trace.</exception>
        public static object[] ParseString2List(string src, string[] separators, string[] spacers, bool keepNulls)
        {
            return LslStringType.Split(src, separators, spacers, keepNulls);
        }

        /// <summary>The calling thread's kernel thread id.</summary>
        /// <returns>The id as the scheduler and /proc know it (not
        /// <see cref="Thread.ManagedThreadId"/>).</returns>
        /// <exception cref="InvalidOperationException"><c>QVK.Native</c> is not bound (the
        /// message names <see cref="Bind"/>), or the host bound it only in part.</exception>
        public static int GetTid()
        {
            RequireBinding();
            return NativeCalls.GetTid();
        }

        /// <summary>The CPUs that a thread may run on.</summary>
        /// <param name="tid">A kernel thread id; 0 for the calling thread.</param>
        /// <returns>The CPU numbers, in increasing order.</returns>
        /// <exception cref="InvalidOperationException"><c>QVK.Native</c> is not bound (the
        /// message names <see cref="Bind"/>), or the host bound it only in part.</exception>
        /// <exception cref="Win32Exception">The kernel refuses, with the errno
        /// (<see cref="Win32Exception.NativeErrorCode"/>; ESRCH: no such thread).</exception>
        public static int[] GetAffinity(int tid = 0)
        {
            byte[] mask = new byte[MaskSize()];
            int r = NativeCalls.GetAffinity(tid, mask);
            if (r < 0) {
                throw Failure("GetAffinity", tid, -r);
            }
            return MaskToCpus(mask);
        }

        /// <summary>Lets a thread run on exactly the CPUs given.</summary>
        /// <param name="tid">A kernel thread id; 0 for the calling thread.</param>
        /// <param name="cpus">CPU numbers, in any order.</param>
        /// <exception cref="InvalidOperationException"><c>QVK.Native</c> is not bound (the
        /// message names <see cref="Bind"/>), or the host bound it only in part.</exception>
        /// <exception cref="ArgumentNullException"><paramref name="cpus"/> is
        /// null.</exception>
        /// <exception cref="ArgumentOutOfRangeException">A CPU number the mask cannot
        /// hold.</exception>
        /// <exception cref="Win32Exception">The kernel refuses, with the errno (EINVAL: none
        /// of the CPUs is online; EPERM: another user's thread).</exception>
        public static void SetAffinity(int tid, IEnumerable<int> cpus)
        {
            int r = NativeCalls.SetAffinity(tid, CpusToMask(cpus, MaskSize()));
            if (r < 0) {
                throw Failure("SetAffinity", tid, -r);
            }
        }

        /// <summary>The mask size the library works with: it says so when given no
        /// array.</summary>
        /// <returns>The size in bytes (128).</returns>
        /// <exception cref="InvalidOperationException"><c>QVK.Native</c> is not bound (the
        /// message names <see cref="Bind"/>), or the host bound it only in part.</exception>
        public static int MaskSize()
        {
            RequireBinding();
            return NativeCalls.GetAffinity(0, null);
        }

        /// <summary>The CPUs a mask allows. Mask layout: byte k, bit b stands for CPU
        /// 8k + b.</summary>
        /// <param name="mask">The mask, of any length.</param>
        /// <returns>The CPU numbers, in increasing order.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="mask"/> is
        /// null.</exception>
        public static int[] MaskToCpus(byte[] mask)
        {
            if (mask == null) {
                throw new ArgumentNullException("mask");
            }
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

        /// <summary>The mask that allows exactly the CPUs given, in the layout of
        /// <see cref="MaskToCpus"/>.</summary>
        /// <param name="cpus">CPU numbers, in any order.</param>
        /// <param name="maskSize">The mask's size in bytes.</param>
        /// <returns>A new mask of <paramref name="maskSize"/> bytes.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="cpus"/> is
        /// null.</exception>
        /// <exception cref="ArgumentOutOfRangeException">A CPU number from outside 0 to
        /// 8 * maskSize - 1, or a negative <paramref name="maskSize"/>.</exception>
        public static byte[] CpusToMask(IEnumerable<int> cpus, int maskSize)
        {
            if (cpus == null) {
                throw new ArgumentNullException("cpus");
            }
            if (maskSize < 0) {
                throw new ArgumentOutOfRangeException("maskSize", maskSize, "a mask size of 0 bytes or more");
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

        // Whether this domain has seen QVK.Native bound. Statics are per domain, the binding
        // is the process's, and it never goes: once seen, it is not asked again here.
        static bool bound;

        static void RequireBinding()
        {
            if (!bound) {
                NativeBinding.RequireBound();
                bound = true;
            }
        }

        static Win32Exception Failure(string call, int tid, int errno)
        {
            string name = errno == 1 ? " (EPERM)" : errno == 3 ? " (ESRCH)" : errno == 22 ? " (EINVAL)" : "";
            string thread = tid == 0 ? "the calling thread" : "thread " + tid;
            return new Win32Exception(errno, call + " of " + thread + " failed: errno " + errno + name);
        }
    }

    // The internal calls, each in a method of its own that the JIT may not inline: it is
    // compiled, and its internal call resolved, at its first call, which a wrapper makes
    // only once it has seen the binding (reliance 4).
    static class NativeCalls
    {
        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Initialize(Type lslStringType)
        {
            return Native.QVKHelperInitialize(null, lslStringType);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static Exception ParseString2List(string src, object[] separators, object[] spacers, bool keepNulls,
                                                   out object[] result)
        {
            return Native.ParseString2List(null, src, separators, spacers, keepNulls ? 1 : 0, out result);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int GetTid()
        {
            return Native.GetTid(null);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int GetAffinity(int tid, byte[] mask)
        {
            return Native.GetAffinity(null, tid, mask);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int SetAffinity(int tid, byte[] mask)
        {
            return Native.SetAffinity(null, tid, mask);
        }
    }

    // The LSL string type: the contract Initialize checks, the name of the type bound, kept
    // for the process, and the values the string[] form of ParseString2List makes of its
    // delimiters.
    static class LslStringType
    {
        // What the library needs of the type, checked by the rules the library checks it by
        // (the library itself ends the process on a breach), and then one value made with
        // the constructor.
        internal static void Check(Type type)
        {
            if (type == null) {
                throw new ArgumentNullException("lslStringType");
            }
            string problem = Problem(type) ?? ConstructorProblem(type);
            if (problem != null) {
                throw new ArgumentException("QVKHelpers.Initialize: the LSL string type " + type + " " + problem,
                                            "lslStringType");
            }
        }

        const BindingFlags Members = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Instance;

        static string Problem(Type type)
        {
            if (!type.IsValueType) {
                // The library makes each piece a box of the type and runs the constructor on
                // the box's data, which is what a value type's constructor takes as `this`
                // (a class's takes the object itself).
                return "is not a value type";
            }
            if (type.IsGenericType) {
                // Open or closed, or nested in a generic type, as the library refuses them: a
                // closed type's class lives as long as the assemblies of its definition and
                // of every argument, where the binding follows the one assembly of its type.
                return "is generic";
            }
            if (IsByRefLike(type)) {
                // Every piece is a box of the type, and the runtime boxes no such type.
                return "is byref-like (a ref struct): its values cannot be boxed";
            }
            FieldInfo field = type.GetField("m_string", Members | BindingFlags.Static);
            if (field == null) {
                return "has no field m_string";
            }
            if (field.IsStatic) {
                return "has a static m_string: it must be an instance field";
            }
            if (field.FieldType != typeof(string)) {
                return "has an m_string of type " + field.FieldType + ": it must be string";
            }
            FieldInfo over = FieldOver(type, field);
            if (over != null) {
                // The library reads a delimiter's m_string as a string: a value whose other
                // field put an object of another class there would be taken for one.
                return "has the field " + over.Name + " over m_string's bytes: no other field may overlap m_string";
            }
            if (Constructor(type) == null) {
                return "has no constructor taking one string";
            }
            return null;
        }

        // By the attribute's full name, from any assembly: a compiler may define the
        // attribute in the assembly it builds.
        static bool IsByRefLike(Type type)
        {
            foreach (CustomAttributeData attribute in type.GetCustomAttributesData()) {
                if (attribute.AttributeType.FullName == "System.Runtime.CompilerServices.IsByRefLikeAttribute") {
                    return true;
                }
            }
            return false;
        }

        // Another instance field that shares a byte with `field`. Only an explicit layout
        // puts fields over one another; the runtime places each at the offset it is given,
        // as long as its type: a word for a reference or a pointer, a value type's size.
        static FieldInfo FieldOver(Type type, FieldInfo field)
        {
            if (!type.IsExplicitLayout) {
                return null;
            }
            int start = OffsetOf(field), end = start + IntPtr.Size;
            foreach (FieldInfo other in type.GetFields(Members)) {
                int at = OffsetOf(other);
                if (other != field && at < end && start < at + SizeOf(other.FieldType, type)) {
                    return other;
                }
            }
            return null;
        }

        // The offset the runtime gave the field of an explicit layout (the reflection of a
        // field's FieldOffsetAttribute, which is no attribute in the metadata: reliance 13).
        static int OffsetOf(FieldInfo field)
        {
            var offsets = (FieldOffsetAttribute[])field.GetCustomAttributes(typeof(FieldOffsetAttribute), false);
            return offsets.Length > 0 ? offsets[0].Value : 0;
        }

        // IL's sizeof gives a value type's size as the runtime lays it out; C# has no such
        // operator for a type known only at run time. The method is owned by `owner`, the
        // LSL string type, and lives as long as it does.
        static int SizeOf(Type type, Type owner)
        {
            if (!type.IsValueType) {
                return IntPtr.Size;
            }
            var method = new DynamicMethod("SizeOf", typeof(int), Type.EmptyTypes, owner, true);
            ILGenerator il = method.GetILGenerator();
            il.Emit(OpCodes.Sizeof, type);
            il.Emit(OpCodes.Ret);
            return ((Func<int>)method.CreateDelegate(typeof(Func<int>)))();
        }

        // An instance constructor with exactly one parameter, a string by value:
        // GetConstructor with a type list would also take a constructor of object, which the
        // library does not, and the instance flag leaves out a static method named .ctor,
        // which IL allows and which never is a constructor.
        static ConstructorInfo Constructor(Type type)
        {
            foreach (ConstructorInfo ctor in type.GetConstructors(Members)) {
                ParameterInfo[] parameters = ctor.GetParameters();
                if (parameters.Length == 1 && parameters[0].ParameterType == typeof(string)) {
                    return ctor;
                }
            }
            return null;
        }

        // One value made from a new string, one that no constructor could store without
        // being given it (not the interned literal), and then m_string must hold that very
        // string: the library checks it at every piece, and ends the process on a breach.
        // What the constructor throws here is not a breach of the rules but its own
        // failure, and goes on as it is (a thread abort too); nothing is bound then.
        static string ConstructorProblem(Type type)
        {
            string text = new string("LSL string".ToCharArray());
            object value = NewValueOf(type)(text);
            if (ReferenceEquals(type.GetField("m_string", Members).GetValue(value), text)) {
                return null;
            }
            return "has a constructor that does not keep the string it is given: m_string must hold that very string, " +
                   "not a copy";
        }

        // `new T(s)`, boxed: a dynamic method owned by the type reaches a private
        // constructor, and a delegate call throws the constructor's exception as it is.
        static Func<string, object> NewValueOf(Type type)
        {
            var method = new DynamicMethod("New" + type.Name, typeof(object), new[] { typeof(string) }, type, true);
            ILGenerator il = method.GetILGenerator();
            il.Emit(OpCodes.Ldarg_0);
            il.Emit(OpCodes.Newobj, Constructor(type));
            il.Emit(OpCodes.Box, type);
            il.Emit(OpCodes.Ret);
            return (Func<string, object>)method.CreateDelegate(typeof(Func<string, object>));
        }

        // ---- The type bound, for the process ----

        // Binds `type` in the library and records its name. Both run in a finally clause,
        // where the runtime holds back a thread abort until the clause ends: an abort that
        // comes during the library's call is raised as the call returns, and would otherwise
        // leave the type bound and its name unrecorded.
        internal static void Bind(Type type)
        {
            try {
            } finally {
                NativeCalls.Initialize(type);
                Record(type);
            }
        }

        // The record is the process's, for every domain (statics are per domain): GLib data
        // on a fixed address, that of an interned string, under a quark (reliance 5); the
        // data is an interned string too, the assembly's full name and the type's, a line each.
        // Interned strings are never freed: one per type bound in the life of the process.
        const string RecordName = "qvkhelpers: the bound LSL string type";

        static void Record(Type type)
        {
            IntPtr names = g_intern_string(type.Assembly.FullName + "\n" + type.FullName);
            g_dataset_id_set_data_full(g_intern_string(RecordName), g_quark_from_string(RecordName), names, IntPtr.Zero);
        }

        // The full names of the assembly and of the type that Initialize bound last in this
        // process, or null when the library was bound otherwise: by a C host's own call of
        // QVKHelperInitialize, say, which leaves the kit no name.
        static string[] Recorded()
        {
            uint key = g_quark_try_string(RecordName);
            IntPtr names = key == 0 ? IntPtr.Zero : g_dataset_id_get_data(g_intern_string(RecordName), key);
            return names == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(names).Split(new[] { '\n' }, 2);
        }

        // A script domain whose code has not named the type has not loaded its assembly,
        // whatever its application base holds, and the library finds no type there. So the
        // domain loads it by its full name, through its own probing (application base,
        // private path, shadow copies), as code naming the type would. Not when it holds an
        // assembly of that name already, from any file or from bytes: another copy would
        // make two, which the library refuses as ambiguous; nor without a record, where the
        // library's own refusal says what is missing.
        static void LoadBoundAssembly()
        {
            string[] bound = Recorded();
            if (bound == null || IsLoaded(bound[0])) {
                return;
            }
            // Only the failures of the load itself: a thread abort goes on as it is.
            try {
                Assembly.Load(bound[0]);
            } catch (IOException e) {
                throw NotLoadable(bound, e);
            } catch (BadImageFormatException e) {
                throw NotLoadable(bound, e);
            }
        }

        static bool IsLoaded(string fullName)
        {
            foreach (Assembly assembly in AppDomain.CurrentDomain.GetAssemblies()) {
                if (assembly.FullName == fullName) {
                    return true;
                }
            }
            return false;
        }

        static InvalidOperationException NotLoadable(string[] bound, Exception why)
        {
            return new InvalidOperationException(
                "QVKHelpers.ParseString2List: the LSL string type " + bound[1] + " is in the assembly " + bound[0] +
                    ", which this domain has not loaded and cannot load (" + why.Message + "): put a copy of it in " +
                    "the domain's application base or private path, or load it in the domain before it splits",
                why);
        }

        // ---- Values for the string[] form ----

        // How this domain makes values of the type the library uses here: the type, learnt
        // from the library itself, and its constructor, compiled once. Statics are per
        // domain, and so is that type: a domain with its own copy of the type's assembly
        // gets boxes of its own copy.
        sealed class Maker
        {
            internal Type Type;
            internal Func<string, object> New;
        }

        static Maker maker;

        internal static object[] Split(string src, string[] separators, string[] spacers, bool keepNulls)
        {
            if (separators == null) {
                throw new ArgumentNullException("separators");
            }
            if (spacers == null) {
                throw new ArgumentNullException("spacers");
            }
            Maker m = maker ?? Learn();
            object[] result = QVKHelpers.ParseString2List(src, Values(m, separators), Values(m, spacers), keepNulls);
            // Every element is a piece, a box of the type the library uses now, or a spacer,
            // a value of m's type that the library took for one, so of the same type: an
            // element of another type means the binding changed since this domain learnt it.
            // Then none of m's values counted, and the split is made again with the new type.
            if (result.Length > 0 && result[0].GetType() != m.Type) {
                m = Learn();
                result = QVKHelpers.ParseString2List(src, Values(m, separators), Values(m, spacers), keepNulls);
            }
            return result;
        }

        // A split of one piece and no delimiters gives one box of the type; a refusal (before
        // Initialize, in a domain the type cannot be used in) is thrown as any split's is.
        static Maker Learn()
        {
            LoadBoundAssembly();
            object[] probe = QVKHelpers.ParseString2List("probe", new object[0], new object[0], false);
            Type type = probe[0].GetType();
            if (Constructor(type) == null) {
                throw new InvalidOperationException("QVKHelpers.ParseString2List: the LSL string type " + type +
                                                    " has no constructor taking one string");
            }
            var m = new Maker { Type = type, New = NewValueOf(type) };
            maker = m;
            return m;
        }

        static object[] Values(Maker m, string[] texts)
        {
            var values = new object[texts.Length];
            for (int i = 0; i < texts.Length; i++) {
                values[i] = texts[i] == null ? null : m.New(texts[i]);
            }
            return values;
        }
    }

    // QVKHelpers.Bind, and whether QVK.Native is bound. Each application domain has statics
    // of its own, but internal calls are registered for the whole process, so what has been
    // bound is asked of the process: the runtime's table of internal calls says which
    // functions it holds under QVK.Native's names, whoever registered them, and a GLib
    // quark (interned strings are process-wide and never freed) records that Bind or
    // qvkbind registered them, and in which mode, which the table keeps but does not tell.
    // A named mutex, also process-wide, keeps two Binds from interleaving.
    static class NativeBinding
    {
        const string ManagedClass = "QVK.Native";

        // The library's entry points in its order (Engine/CMakeLists.txt's QVK_ENTRY_POINTS,
        // which the build writes to entry-points.txt: a test compares the two).
        static readonly string[] EntryPoints = { "QVKHelperInitialize", "ParseString2List", "GetTid", "GetAffinity",
                                                 "SetAffinity" };

        // The runtime's functions Bind calls, as the process exports them: the `mono`
        // launcher is linked statically and exports its embedding API, and a host linked
        // with the runtime's shared library has it in its global scope. P/Invoke of the
        // runtime's library by name would load a second runtime, which nothing has started.
        static readonly string[] RuntimeExports = { "mono_add_internal_call", "mono_dangerous_add_raw_internal_call",
                                                    LookupFunction };
        const string LookupFunction = "mono_lookup_internal_call";
        const string GAssertFunction = "g_assertion_message_expr";

        // How the binding is recorded for the process. qvkbind.c writes the same keys.
        enum Record { None, Public, Raw, ModeNotRecorded }

        static string KeyOf(Record record)
        {
            return record == Record.ModeNotRecorded ? "qvkhelpers: " + ManagedClass + " bound, mode not recorded"
                                                    : "qvkhelpers: " + ManagedClass + " bound, " + NameOf(record) + " mode";
        }

        // The modes' names, spelt out rather than by Enum.ToString: the first use of an enum's
        // names in a domain sorts them in managed code, where a thread abort comes out
        // wrapped in InvalidOperationException ("Failed to compare two elements in the
        // array"), and these run in every domain's first call of a wrapper (reliance 10).
        static string NameOf(Record record)
        {
            return record == Record.Raw ? "Raw" : "Public";  // asked of these two only
        }

        static string NameOf(QVKBindMode mode)
        {
            return mode == QVKBindMode.Raw ? "Raw" : "Public";
        }

        public static void Bind(string path, QVKBindMode mode)
        {
            if (mode != QVKBindMode.Public && mode != QVKBindMode.Raw) {
                throw new ArgumentOutOfRangeException("mode", mode, "QVKBindMode.Public or QVKBindMode.Raw");
            }
            // Clears a stale error and resolves dlerror's P/Invoke now: the runtime's lookup of
            // a P/Invoke target is itself a dlsym, which would clear the reason of a failed dlopen
        // (reliance 6).
            dlerror();
            RequireRuntimeExports();
            MakeGLibGlobal();
            Holding("qvkhelpers: binding QVK.Native", () => BindOnce(path, mode));
        }

        // Runs `body` holding the named mutex `name`, which is the process's, in every domain
        // (reliance 11). The wait is made in a finally clause, where the runtime holds back a
        // thread abort until the clause ends (reliance 10): an abort cannot come between the wait and the try that
        // releases the mutex, which would leave it held by a thread that goes on (an abort
        // reset) or abandoned, so that every later wait would throw AbandonedMutexException.
        // A waiting thread is so aborted only once it holds the mutex, and then releases it.
        internal static void Holding(string name, Action body)
        {
            using (var gate = new Mutex(false, name)) {
                bool held = false;
                try {
                    try {
                    } finally {
                        held = Wait(gate);
                    }
                    body();
                } finally {
                    if (held) {
                        gate.ReleaseMutex();
                    }
                }
            }
        }

        // True once the mutex is held: also when its last holder ended without releasing it,
        // as WaitOne reports by throwing. What the mutex guards is read afresh by each holder.
        static bool Wait(Mutex gate)
        {
            try {
                return gate.WaitOne();
            } catch (AbandonedMutexException) {
                return true;
            }
        }

        // Nothing when QVK.Native is bound, by whatever means; else InvalidOperationException
        // naming Bind.
        public static void RequireBound()
        {
            if (RecordOf() != Record.None) {
                return;
            }
            // A host that registered the entry points itself recorded nothing: the table is
            // asked, and the answer recorded, so that this is done once in the process.
            if (Missing(new[] { LookupFunction }).Count == 0 && Registered(LookUpQuietly()) != null) {
                g_quark_from_string(KeyOf(Record.ModeNotRecorded));
                return;
            }
            throw new InvalidOperationException(
                "QVK.Native is not bound: call QVKHelpers.Bind once at start-up, before the first call of a " +
                "QVKHelpers method (or bind it from the native host, with qvkbind's QVKBindLibrary)");
        }

        // Loads the library and registers its entry points, unless QVK.Native is bound to it
        // already. The library stays loaded only when it was bound: the runtime keeps its
        // functions.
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
                Record record = RecordOf();
                IntPtr[] registered = Registered(record != Record.None ? LookUp() : LookUpQuietly());
                if (registered != null) {
                    if (record == Record.None) {
                        // Registered by the host itself: recorded now, with no mode to tell.
                        record = Record.ModeNotRecorded;
                        g_quark_from_string(KeyOf(record));
                    }
                    RequireSameBinding(registered, record, library, path, mode);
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

        // The functions registered under QVK.Native's names: all of them, or null when none
        // is; InvalidOperationException for a binding made in part.
        static IntPtr[] Registered(IntPtr[] functions)
        {
            var missing = new List<string>();
            for (int i = 0; i < functions.Length; i++) {
                if (functions[i] == IntPtr.Zero) {
                    missing.Add(EntryPoints[i]);
                }
            }
            if (missing.Count == functions.Length) {
                return null;
            }
            if (missing.Count > 0) {
                throw new InvalidOperationException(ManagedClass + " is bound in part: the runtime holds no function for " +
                                                    string.Join(", ", missing) + ", and a binding cannot be completed");
            }
            return functions;
        }

        // Nothing when `registered` are this library's functions in this mode; else why not.
        static void RequireSameBinding(IntPtr[] registered, Record record, IntPtr library, string path,
                                       QVKBindMode mode)
        {
            for (int i = 0; i < EntryPoints.Length; i++) {
                if (registered[i] != dlsym(library, EntryPoints[i])) {
                    throw new InvalidOperationException(string.Format(
                        "QVK.Native is bound to {0} already: {1} cannot replace it, since the methods compiled " +
                            "since keep calling the first library's functions",
                        LibraryOf(registered[i]), path));
                }
            }
            if (record != Record.ModeNotRecorded && NameOf(record) != NameOf(mode)) {
                throw new InvalidOperationException(string.Format(
                    "QVK.Native is bound to {0} in {1} mode already: it cannot be bound in {2} mode, since the " +
                        "methods compiled since keep calling it in {1} mode",
                    path, NameOf(record), NameOf(mode)));
            }
        }

        static Record RecordOf()
        {
            foreach (Record record in new[] { Record.Raw, Record.Public, Record.ModeNotRecorded }) {
                if (g_quark_try_string(KeyOf(record)) != 0) {
                    return record;
                }
            }
            return Record.None;
        }

        // The function the runtime holds under each entry point's name, or zero (reliance 2).
        // The runtime prints its banner for each name it lacks: called only when all are there.
        static IntPtr[] LookUp()
        {
            var functions = new IntPtr[EntryPoints.Length];
            for (int i = 0; i < EntryPoints.Length; i++) {
                functions[i] = mono_lookup_internal_call(typeof(Native).GetMethod(EntryPoints[i]).MethodHandle.Value);
            }
            return functions;
        }

        // LookUp, with the runtime's banner for each name it lacks kept off standard output:
        // the runtime exports no lookup that keeps quiet on a miss (the quiet one behind
        // mono_lookup_icall_symbol ends the process on a hit, in a build without icall
        // symbol maps, as Debian's is).
        static IntPtr[] LookUpQuietly()
        {
            IntPtr[] functions = null;
            if (!StdoutCapture.TryRun(() => functions = LookUp(), new StdoutCapture.RuntimeBanner(ManagedClass))) {
                functions = LookUp();
            }
            return functions;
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
                // The runtime copies the name (reliance 4).
                string name = ManagedClass + "::" + EntryPoints[i];
                if (mode == QVKBindMode.Raw) {
                    mono_dangerous_add_raw_internal_call(name, entries[i]);
                } else {
                    mono_add_internal_call(name, entries[i]);
                }
            }
            g_quark_from_string(KeyOf(mode == QVKBindMode.Raw ? Record.Raw : Record.Public));
        }

        // [DllImport("__Internal")] looks its functions up in the process's global scope, as
        // dlsym on dlopen(NULL) does (reliance 1): checked first, so that a missing one is named rather
        // than found half-way through.
        static void RequireRuntimeExports()
        {
            List<string> missing = Missing(RuntimeExports);
            if (missing.Count > 0) {
                throw new NotSupportedException(
                    "this process does not export the runtime's " + string.Join(", ", missing) +
                    " (the runtime was loaded privately?): bind from the native host instead, with qvkbind");
            }
        }

        static List<string> Missing(string[] functions)
        {
            IntPtr process = dlopen(null, RTLD_LAZY);
            var missing = new List<string>();
            foreach (string name in functions) {
                if (process == IntPtr.Zero || dlsym(process, name) == IntPtr.Zero) {
                    missing.Add(name);
                }
            }
            return missing;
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
    }

    // The C library's standard output stream, through which the library prints its listing
    // (and the runtime its banner for an internal call it cannot resolve), writing to an
    // anonymous file for the length of a call instead of its descriptor; afterwards what
    // a filter takes of it is kept from standard output, and every other byte reaches it,
    // in the order it was written and in whole lines, before anything printed later. The
    // steps are qvkbind.c's (QVKCallWithListing), and docs/DESIGN.md ("Keeping the listing
    // off standard output") reasons them: the stream's lock is taken twice, each time by
    // code that cannot block on anything but that lock and cannot stop at a safepoint.
    // Descriptor 1 itself is left alone: what is written to it meanwhile (Console, by any
    // thread) goes straight out. It relies on reliances 7 to 9 (glibc's FILE and stdio
    // exports, and the JIT's unmanaged calli), 10 and 11.
    static class StdoutCapture
    {
        // Which lines a capture keeps from standard output, and what becomes of them.
        internal abstract class Filter
        {
            // The length of the line this filter takes at data[at] (before `end`), through
            // its newline, or 0; `lineStart` says whether a line of the stream begins there.
            internal abstract int LineAt(byte[] data, int at, int end, bool lineStart);

            internal virtual void Take(byte[] data, int at, int length) {}

            protected static bool Has(byte[] data, int at, int end, string ascii)
            {
                if (end - at < ascii.Length) {
                    return false;
                }
                for (int i = 0; i < ascii.Length; i++) {
                    if (data[at + i] != ascii[i]) {
                        return false;
                    }
                }
                return true;
            }

            // The length through the newline at or after data[from], or 0 when none comes.
            protected static int ThroughNewline(byte[] data, int at, int from, int end)
            {
                int newline = Array.IndexOf(data, (byte)'\n', from, end - from);
                return newline < 0 ? 0 : newline - at + 1;
            }
        }

        // The library's method listing, kept in order. It prints each line, in one of two
        // forms, with one printf under the stream's lock, so the line's bytes are together
        // wherever they fall: after another thread's unfinished line too.
        internal sealed class ListingLines : Filter
        {
            internal readonly List<string> Lines = new List<string>();

            const string Method = "QVKHelperInitialize*: LSL_String meth ", Nargs = "QVKHelperInitialize*:   nargs ";

            internal override int LineAt(byte[] data, int at, int end, bool lineStart)
            {
                if (Has(data, at, end, Method)) {
                    return ThroughNewline(data, at, at + Method.Length, end);
                }
                if (!Has(data, at, end, Nargs)) {
                    return 0;
                }
                int digits = at + Nargs.Length;
                while (digits < end && data[digits] >= (byte)'0' && data[digits] <= (byte)'9') {
                    digits++;
                }
                return digits > at + Nargs.Length && digits < end && data[digits] == (byte)'\n' ? digits - at + 1 : 0;
            }

            internal override void Take(byte[] data, int at, int length)
            {
                Lines.Add(Encoding.UTF8.GetString(data, at, length - 1));
            }
        }

        // What the runtime prints when it looks up an internal call under a name it does not
        // hold (reliance 3): a warning naming the call, and a banner naming the assembly,
        // line by line.
        internal sealed class RuntimeBanner : Filter
        {
            readonly string[] starts;

            internal RuntimeBanner(string managedClass)
            {
                starts = new[] { UnresolvedCallWarning + managedClass + "::", OutOfSyncLibrary };
            }

            internal override int LineAt(byte[] data, int at, int end, bool lineStart)
            {
                int length = lineStart ? ThroughNewline(data, at, at, end) : 0;
                if (length == 0) {
                    return 0;
                }
                foreach (string start in starts) {
                    if (Has(data, at, end, start)) {
                        return length;
                    }
                }
                foreach (string whole in OutOfSyncBanner) {
                    if (length == whole.Length + 1 && Has(data, at, end, whole)) {
                        return length;
                    }
                }
                return 0;
            }
        }

        // Why the last TryRun could not capture.
        internal static string LastError = "";

        // Runs `call` with standard output captured and sifted by `filter`; false, without
        // running it, when no capture can be had. The process's captures take turns, from
        // any domain.
        internal static bool TryRun(Action call, Filter filter)
        {
            // Held as Bind's mutex is: an abort that lands in the wait cannot leave the mutex
            // abandoned, which would make every later capture throw.
            bool ran = false;
            NativeBinding.Holding("qvkhelpers: standard output redirected", () => ran = TryRunAlone(call, filter));
            return ran;
        }

        static bool TryRunAlone(Action call, Filter filter)
        {
            string problem = LockedSteps.Problem();
            IntPtr stream = problem == null ? LockedSteps.Stdout(out problem) : IntPtr.Zero;
            int file = -1;
            IntPtr state = IntPtr.Zero;
            try {
                try {
                } finally {
                    // Made where the runtime holds a thread abort back (reliance 10): one that
                    // came between making them and the try that frees them would leak the
                    // descriptor and the block.
                    file = problem == null ? memfd_create("qvkhelpers: standard output", MFD_CLOEXEC) : -1;
                    problem = problem ?? (file < 0 ? "memfd_create: errno " + Marshal.GetLastWin32Error() : null);
                    state = file < 0 ? IntPtr.Zero : LockedSteps.NewState(stream, file);
                }
                if (file < 0) {
                    LastError = problem;
                    return false;
                }
                try {
                    LockedSteps.Begin(state);
                    call();
                } finally {
                    // Begin records the switch under the lock, and no abort lands inside it
                    // (it has no safepoint): once switched, the stream is switched back. End
                    // runs here, where no abort can cut it short.
                    if (LockedSteps.Get(state, LockedSteps.Switched) != IntPtr.Zero) {
                        End(state, file, filter);
                    }
                }
            } finally {
                if (state != IntPtr.Zero) {
                    Marshal.FreeHGlobal(state);
                }
                if (file >= 0) {
                    close(file);
                }
            }
            return true;
        }

        // Passes after the first go on while other threads have added more than this since
        // the last: what is left is handed to the stream under its lock, and should fit its
        // buffer (1 KB on a terminal), or the stream writes it out in buffer-sized pieces,
        // which may end mid-line.
        const int LeftToTheLock = 1024, Passes = 8;

        // The call's printing is over: once the stream is flushed, all it printed is in the
        // file. What the file holds is read, sifted (the first pass) and written to the
        // stream's descriptor in whole lines, outside the lock, while other threads may go
        // on writing there; LockedSteps.End then hands the stream an unfinished line and
        // whatever is left, as qvkbind.c's End does.
        static void End(IntPtr state, int file, Filter filter)
        {
            IntPtr stream = LockedSteps.Get(state, LockedSteps.Stream);
            int descriptor = (int)LockedSteps.Get(state, LockedSteps.Descriptor);
            fflush(stream);
            long read = 0;
            byte[] unfinished = new byte[0];
            for (int pass = 0; pass < Passes; pass++) {
                long seen = lseek(file, IntPtr.Zero, SEEK_CUR).ToInt64();
                if (seen - read <= (pass == 0 ? 0 : LeftToTheLock)) {
                    break;
                }
                byte[] data = ReadFile(file, read, seen, unfinished);
                read += data.Length - unfinished.Length;
                int length = data.Length;
                if (pass == 0) {
                    int before = (int)Math.Min(LockedSteps.Get(state, LockedSteps.Before).ToInt64(), length);
                    length = Sift(data, before, filter);
                }
                int whole = length;
                while (whole > 0 && data[whole - 1] != (byte)'\n') {
                    whole--;
                }
                WriteLines(descriptor, data, whole);
                unfinished = new byte[length - whole];
                Buffer.BlockCopy(data, whole, unfinished, 0, unfinished.Length);
            }
            IntPtr keptBytes = Marshal.AllocHGlobal(Math.Max(unfinished.Length, 1));
            try {
                Marshal.Copy(unfinished, 0, keptBytes, unfinished.Length);
                LockedSteps.Set(state, LockedSteps.Kept, keptBytes);
                LockedSteps.Set(state, LockedSteps.KeptSize, (IntPtr)unfinished.Length);
                LockedSteps.Set(state, LockedSteps.Read, (IntPtr)read);
                LockedSteps.End(state);
                IntPtr rest = LockedSteps.Get(state, LockedSteps.Rest);
                if (rest != IntPtr.Zero && rest != (IntPtr)(-1)) {
                    munmap(rest, LockedSteps.Get(state, LockedSteps.FileEnd));
                }
            } finally {
                Marshal.FreeHGlobal(keptBytes);
            }
        }

        // `first`, then the file's bytes [from, to) (fewer if it cannot be read).
        static byte[] ReadFile(int file, long from, long to, byte[] first)
        {
            var data = new MemoryStream();
            data.Write(first, 0, first.Length);
            var chunk = new byte[65536];
            for (long at = from; at < to;) {
                long n = pread(file, chunk, (IntPtr)Math.Min(chunk.Length, to - at), (IntPtr)at).ToInt64();
                if (n < 0 && Marshal.GetLastWin32Error() == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                data.Write(chunk, 0, (int)n);
                at += n;
            }
            return data.ToArray();
        }

        // Writes data[0, size) to `fd` in pieces of whole lines of at most PIPE_BUF bytes
        // where the lines allow, so that another thread's write(2) to the descriptor
        // meanwhile (Console) falls between lines, as beside the stream's own line-by-line
        // output.
        static void WriteLines(int fd, byte[] data, int size)
        {
            const int PIPE_BUF = 4096;
            GCHandle pinned = GCHandle.Alloc(data, GCHandleType.Pinned);
            try {
                long start = pinned.AddrOfPinnedObject().ToInt64();
                for (int at = 0; at < size;) {
                    int piece = Math.Min(size - at, PIPE_BUF);
                    while (piece > 0 && data[at + piece - 1] != (byte)'\n') {
                        piece--;
                    }
                    if (piece == 0) {
                        int newline = Array.IndexOf(data, (byte)'\n', at, size - at);
                        piece = newline < 0 ? size - at : newline - at + 1;
                    }
                    for (int done = 0; done < piece;) {
                        long n = write(fd, new IntPtr(start + at + done), (IntPtr)(piece - done)).ToInt64();
                        if (n < 0 && Marshal.GetLastWin32Error() != EINTR) {
                            return;  // standard output is gone: the rest goes nowhere, as the stream's would
                        }
                        done += n > 0 ? (int)n : 0;
                    }
                    at += piece;
                }
            } finally {
                pinned.Free();
            }
        }

        // Takes the filter's lines out of data[from..], closing the gaps (the first `from`
        // bytes were in the stream before the capture); the number of bytes left.
        static int Sift(byte[] data, int from, Filter filter)
        {
            int kept = from;
            for (int at = from; at < data.Length;) {
                int line = filter.LineAt(data, at, data.Length, at == 0 || data[at - 1] == (byte)'\n');
                if (line > 0) {
                    filter.Take(data, at, line);
                    at += line;
                } else {
                    data[kept++] = data[at++];
                }
            }
            return kept;
        }

        // The two steps of a capture that hold the stream's lock, emitted once per domain
        // (statics are per domain; the dynamic assembly is retired with its domain) as
        // methods that call glibc through unmanaged calli, with no loop and no managed call
        // between flockfile and funlockfile (reliance 9), and nothing that blocks but
        // the lock itself and, when End's bytes are written out, the stream's own output (a
        // full pipe), as any printf may. They read and write a block of native memory, one
        // pointer-sized slot each:
        static class LockedSteps
        {
            internal const int Stream = 0;      // the stdout FILE
            internal const int File = 1;        // the anonymous file's descriptor
            internal const int Descriptor = 2;  // the stream's own, saved by Begin
            internal const int Before = 3;      // bytes the stream held at Begin
            internal const int Kept = 4;        // what End hands back first, and its size
            internal const int KeptSize = 5;
            internal const int Read = 6;        // bytes of the file read before End
            internal const int FileEnd = 7;     // the file's size under End's lock
            internal const int Rest = 8;        // End's mapping of the file, for the bytes after Read
            internal const int Switched = 9;    // set by Begin once the stream writes to the file
            const int Slots = 10;

            delegate void Step(IntPtr state);

            static Step begin, end;
            static IntPtr stdoutVariable;
            static string problem;

            // Why this domain cannot capture, or null; made once. Made in a finally clause,
            // where the runtime holds a thread abort back until the clause ends: corlib's
            // first DefineDynamicAssembly in a domain checks its access flags with
            // Enum.IsDefined, which sorts the enum's values and turns an abort that lands
            // there into an InvalidOperationException, and an abort must reach the engine as
            // itself (reliance 10).
            internal static string Problem()
            {
                if (begin == null && problem == null) {
                    try {
                    } finally {
                        problem = Make();
                    }
                }
                return problem;
            }

            // The stream the C library's `stdout` names now, or zero and why not (reliance 7).
            internal static IntPtr Stdout(out string problem)
            {
                IntPtr stream = Marshal.ReadIntPtr(stdoutVariable);
                problem = stream == IntPtr.Zero ? "no stdout stream in this process"
                          : Marshal.ReadInt32(stream, FilenoOffset) != fileno(stream)
                              ? "the C library's FILE is not laid out as glibc's"
                              : null;
                return problem == null ? stream : IntPtr.Zero;
            }

            internal static IntPtr NewState(IntPtr stream, int file)
            {
                IntPtr state = Marshal.AllocHGlobal(Slots * IntPtr.Size);
                for (int slot = 0; slot < Slots; slot++) {
                    Set(state, slot, IntPtr.Zero);
                }
                Set(state, Stream, stream);
                Set(state, File, (IntPtr)file);
                return state;
            }

            internal static IntPtr Get(IntPtr state, int slot)
            {
                return Marshal.ReadIntPtr(state, slot * IntPtr.Size);
            }

            internal static void Set(IntPtr state, int slot, IntPtr value)
            {
                Marshal.WriteIntPtr(state, slot * IntPtr.Size, value);
            }

            // Under the lock: gives the stream the buffer its first write would (its mode
            // follows the real descriptor: line-buffered on a terminal), records what it holds
            // (it goes to the file when next written out, and back from there) and points it
            // at the file.
            internal static void Begin(IntPtr state)
            {
                begin(state);
            }

            // Under the lock: what other threads left in the stream's buffer goes to the file;
            // the stream points at its descriptor again and gets the kept bytes (an unfinished
            // line), then the file's bytes after those read, before anything printed later.
            // The flushes leave glibc's record of the position unknown, as every flush does:
            // ftell asks the descriptor.
            internal static void End(IntPtr state)
            {
                end(state);
            }

            // The stdio functions the steps call (reliance 8), and the steps themselves.
            static string Make()
            {
                stdoutVariable = dlsym(IntPtr.Zero, "stdout");
                if (stdoutVariable == IntPtr.Zero) {
                    return "the C library has no stdout";
                }
                var functions = new Dictionary<string, IntPtr>();
                foreach (string name in new[] { "flockfile", "funlockfile", "__fbufsize", "_IO_doallocbuf", "__fpending",
                                                "fflush_unlocked", "fwrite_unlocked", "lseek", "mmap" }) {
                    functions[name] = dlsym(IntPtr.Zero, name);
                    if (functions[name] == IntPtr.Zero) {
                        return "the C library has no " + name;
                    }
                }
                AssemblyBuilder assembly = AppDomain.CurrentDomain.DefineDynamicAssembly(
                    new AssemblyName("QVKHelpers.StdoutSteps"), AssemblyBuilderAccess.Run);
                TypeBuilder type = assembly.DefineDynamicModule("QVKHelpers.StdoutSteps")
                                       .DefineType("StdoutSteps", TypeAttributes.Public | TypeAttributes.Abstract |
                                                                      TypeAttributes.Sealed);
                EmitBegin(new Emitter(type, "Begin", functions));
                EmitEnd(new Emitter(type, "End", functions));
                Type made = type.CreateType();
                begin = (Step)Delegate.CreateDelegate(typeof(Step), made.GetMethod("Begin"));
                end = (Step)Delegate.CreateDelegate(typeof(Step), made.GetMethod("End"));
                return null;
            }

            static void EmitBegin(Emitter e)
            {
                e.Call("flockfile", null, e.Slot(Stream));
                Label buffered = e.IL.DefineLabel();
                e.Call("__fbufsize", typeof(IntPtr), e.Slot(Stream));
                e.IL.Emit(OpCodes.Brtrue, buffered);
                e.Call("_IO_doallocbuf", null, e.Slot(Stream));
                e.IL.MarkLabel(buffered);
                e.ToSlot(Before, () => e.Call("__fpending", typeof(IntPtr), e.Slot(Stream)));
                e.ToSlot(Descriptor, () => {
                    e.FilenoAddress();
                    e.IL.Emit(OpCodes.Ldind_I4);
                    e.IL.Emit(OpCodes.Conv_I);
                });
                e.FilenoAddress();
                e.Push(e.Int(File));
                e.IL.Emit(OpCodes.Stind_I4);
                e.ToSlot(Switched, () => e.Push(e.NativeInt(1)));
                e.Call("funlockfile", null, e.Slot(Stream));
                e.IL.Emit(OpCodes.Ret);
            }

            static void EmitEnd(Emitter e)
            {
                const int SEEK_CUR = 1, PROT_READ = 1, MAP_SHARED = 1;
                e.Call("flockfile", null, e.Slot(Stream));
                e.Call("fflush_unlocked", typeof(int), e.Slot(Stream));
                e.IL.Emit(OpCodes.Pop);
                e.ToSlot(FileEnd, () => e.Call("lseek", typeof(IntPtr), e.Int(File), e.NativeInt(0), e.Int32(SEEK_CUR)));
                e.FilenoAddress();
                e.Push(e.Int(Descriptor));
                e.IL.Emit(OpCodes.Stind_I4);
                e.Call("fwrite_unlocked", typeof(IntPtr), e.Slot(Kept), e.NativeInt(1), e.Slot(KeptSize), e.Slot(Stream));
                e.IL.Emit(OpCodes.Pop);
                // The bytes after Read, if any, from a mapping of the file: no loop.
                Label done = e.IL.DefineLabel();
                e.Push(e.Slot(FileEnd));
                e.Push(e.Slot(Read));
                e.IL.Emit(OpCodes.Ble, done);
                e.ToSlot(Rest, () => e.Call("mmap", typeof(IntPtr), e.NativeInt(0), e.Slot(FileEnd), e.Int32(PROT_READ),
                                            e.Int32(MAP_SHARED), e.Int(File), e.NativeInt(0)));
                e.Push(e.Slot(Rest));
                e.Push(e.NativeInt(-1));
                e.IL.Emit(OpCodes.Beq, done);
                e.Call("fwrite_unlocked", typeof(IntPtr), e.Combined(e.Slot(Rest), OpCodes.Add, e.Slot(Read)),
                       e.NativeInt(1), e.Combined(e.Slot(FileEnd), OpCodes.Sub, e.Slot(Read)), e.Slot(Stream));
                e.IL.Emit(OpCodes.Pop);
                e.IL.MarkLabel(done);
                e.Call("funlockfile", null, e.Slot(Stream));
                e.IL.Emit(OpCodes.Ret);
            }

            // IL for one step, `public static void Name(IntPtr state)`, with nothing in it but
            // native calls and arithmetic on native ints.
            sealed class Emitter
            {
                // What pushes one value, and its type in a native call's signature.
                internal struct Value
                {
                    internal Action Push;
                    internal Type Type;
                }

                internal readonly ILGenerator IL;
                readonly Dictionary<string, IntPtr> functions;

                internal Emitter(TypeBuilder type, string name, Dictionary<string, IntPtr> functions)
                {
                    IL = type.DefineMethod(name, MethodAttributes.Public | MethodAttributes.Static, typeof(void),
                                           new[] { typeof(IntPtr) })
                             .GetILGenerator();
                    this.functions = functions;
                }

                internal void Push(Value value)
                {
                    value.Push();
                }

                internal Value Slot(int slot)
                {
                    return Native(() => {
                        SlotAddress(slot);
                        IL.Emit(OpCodes.Ldind_I);
                    });
                }

                // A slot holding a descriptor, as the int the C library takes.
                internal Value Int(int slot)
                {
                    return new Value { Type = typeof(int), Push = () => {
                        Push(Slot(slot));
                        IL.Emit(OpCodes.Conv_I4);
                    } };
                }

                internal Value Int32(int value)
                {
                    return new Value { Type = typeof(int), Push = () => IL.Emit(OpCodes.Ldc_I4, value) };
                }

                internal Value NativeInt(int value)
                {
                    return Native(() => {
                        IL.Emit(OpCodes.Ldc_I4, value);
                        IL.Emit(OpCodes.Conv_I);
                    });
                }

                internal Value Combined(Value left, OpCode operation, Value right)
                {
                    return Native(() => {
                        Push(left);
                        Push(right);
                        IL.Emit(operation);
                    });
                }

                internal void ToSlot(int slot, Action value)
                {
                    SlotAddress(slot);
                    value();
                    IL.Emit(OpCodes.Stind_I);
                }

                // The address of the stream's descriptor field.
                internal void FilenoAddress()
                {
                    Push(Slot(Stream));
                    IL.Emit(OpCodes.Ldc_I4, FilenoOffset);
                    IL.Emit(OpCodes.Add);
                }

                // A native call of the C library's `name` (`result` null: void), its result
                // left on the stack.
                internal void Call(string name, Type result, params Value[] arguments)
                {
                    var types = new Type[arguments.Length];
                    for (int i = 0; i < arguments.Length; i++) {
                        Push(arguments[i]);
                        types[i] = arguments[i].Type;
                    }
                    IL.Emit(OpCodes.Ldc_I8, functions[name].ToInt64());
                    IL.Emit(OpCodes.Conv_I);
                    IL.EmitCalli(OpCodes.Calli, CallingConvention.Cdecl, result ?? typeof(void), types);
                }

                Value Native(Action push)
                {
                    return new Value { Type = typeof(IntPtr), Push = push };
                }

                void SlotAddress(int slot)
                {
                    IL.Emit(OpCodes.Ldarg_0);
                    IL.Emit(OpCodes.Ldc_I4, slot * IntPtr.Size);
                    IL.Emit(OpCodes.Add);
                }
            }
        }
    }
}
#endif
