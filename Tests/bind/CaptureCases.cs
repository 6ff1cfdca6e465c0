// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The kit's capture raced by other threads' stdio, for qvk_capture_check
// (Tests/capture/check.cpp), which gives the program its stdout and reads it:
//
//   capture-race MODE LIBRARY      Bind (MODE public or raw), whose quiet look-up is the
//                                  stream's first use (its buffering is reported after
//                                  it), then QVKHelpers.Initialize(Type, TextWriter) again
//                                  and again while two threads print numbered lines
//                                  through the C library's stdout, one through a P/Invoke
//                                  (GC-safe while it prints) and one through a raw internal
//                                  call (GC-unsafe while it prints, and so blocking any
//                                  collection while it waits for the stream's lock), and a
//                                  third forces collections; in four phases, as
//                                  Tests/capture/child.cpp does for qvkbind: the stream as
//                                  glibc set it up, fully buffered, line-buffered,
//                                  unbuffered. Each listing must reach its writer whole.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using QVK;

namespace QVKBindTest
{
    // fputs as a raw internal call: the thread stays GC-unsafe in it, as in an engine's raw
    // internal call that prints.
    static class RawStdio
    {
        [MethodImpl(MethodImplOptions.InternalCall)]
        internal static extern int fputs(IntPtr text, IntPtr stream);
    }

    public static partial class BindCases
    {
        // Lines per printing thread and phase, as Tests/capture/child.cpp prints.
        const int CaptureLines = 3000;

        const string Filler = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

        // Tests/capture/line.h's line, without its newline.
        static string Line(string key, int seq)
        {
            return key + " " + seq.ToString("D6") + " " + Filler.Substring(0, 5 + seq % 40);
        }

        static IntPtr stdoutStream;
        static int captures;

        static void CaptureRace(QVKBindMode mode, string library)
        {
            stdoutStream = Marshal.ReadIntPtr(dlsym(IntPtr.Zero, "stdout"));
            mono_dangerous_add_raw_internal_call("QVKBindTest.RawStdio::fputs", dlsym(IntPtr.Zero, "fputs"));
            QVKHelpers.Bind(library, mode);
            long size = __fbufsize(stdoutStream).ToInt64();
            Console.Error.WriteLine("buffering " + (__flbf(stdoutStream) != 0 ? "line" : size > 1 ? "full" : "none") + " " +
                                    size);
            var listing = new StringWriter();
            RacePhase("default", listing);
            var phases = new[] { new { Name = "full", Mode = 0, Size = 4096 }, new { Name = "line", Mode = 1, Size = 1024 },
                                 new { Name = "unbuffered", Mode = 2, Size = 0 } };
            bool regular = lseek(1, IntPtr.Zero, 1).ToInt64() >= 0;
            var buffers = new List<IntPtr>();
            foreach (var p in phases) {
                fflush(stdoutStream);
                buffers.Add(p.Size > 0 ? Marshal.AllocHGlobal(p.Size) : IntPtr.Zero);
                setvbuf(stdoutStream, buffers[buffers.Count - 1], p.Mode, (IntPtr)p.Size);
                if (p.Mode == 0 && regular) {
                    // glibc tracks the position itself from a seek on.
                    fseeko(stdoutStream, IntPtr.Zero, 2);
                }
                RacePhase(p.Name, listing);
            }
            fflush(stdoutStream);
            if (regular) {
                Console.Error.WriteLine("position " + ftello(stdoutStream));
            }
            // The last phase's stream is unbuffered: no buffer of ours is in use.
            buffers.ForEach(Marshal.FreeHGlobal);
            var want = new StringBuilder();
            for (int i = 0; i < captures; i++) {
                want.Append(Meth + ".ctor\n" + Nargs + "1\n");
            }
            string got = listing.ToString().Replace("\r\n", "\n");
            Check(got == want.ToString(), captures + " captures gave a listing of " + got.Length + " characters, not " +
                                              want.Length);
            Console.Error.WriteLine("capture-race: " + captures + " captures, each listing whole in its writer");
        }

        static void RacePhase(string phase, TextWriter listing)
        {
            int running = 2;
            bool printed = false;
            var printers = new[] {
                new Thread(() => { PrintThroughPInvoke(phase + "-whole"); Interlocked.Decrement(ref running); }),
                new Thread(() => { PrintGcUnsafe(phase + "-gc-unsafe"); Interlocked.Decrement(ref running); }),
            };
            var collector = new Thread(() => {
                // A collection at each capture at most: back to back, they would only slow the
                // printers down.
                for (int next = 0; !Volatile.Read(ref printed);) {
                    if (Volatile.Read(ref captures) < next) {
                        Thread.Yield();
                        continue;
                    }
                    GC.Collect(0);
                    next = Volatile.Read(ref captures) + 1;
                }
            });
            collector.Start();
            foreach (Thread t in printers) {
                t.Start();
            }
            while (Volatile.Read(ref running) > 0) {
                QVKHelpers.Initialize(typeof(LSL_String), listing);
                Interlocked.Increment(ref captures);
            }
            foreach (Thread t in printers) {
                t.Join();
            }
            Volatile.Write(ref printed, true);
            collector.Join();
        }

        static void PrintThroughPInvoke(string key)
        {
            for (int seq = 0; seq < CaptureLines; seq++) {
                fputs(Line(key, seq) + "\n", stdoutStream);
            }
            Console.Error.WriteLine("counted " + key + " " + CaptureLines);
        }

        // Compiled after RawStdio.fputs is registered.
        [MethodImpl(MethodImplOptions.NoInlining)]
        static void PrintGcUnsafe(string key)
        {
            for (int seq = 0; seq < CaptureLines; seq++) {
                IntPtr text = Marshal.StringToHGlobalAnsi(Line(key, seq) + "\n");
                RawStdio.fputs(text, stdoutStream);
                Marshal.FreeHGlobal(text);
            }
            Console.Error.WriteLine("counted " + key + " " + CaptureLines);
        }

        [DllImport("__Internal")]
        static extern void mono_dangerous_add_raw_internal_call(string name, IntPtr function);

        [DllImport("libc.so.6")]
        static extern int setvbuf(IntPtr stream, IntPtr buffer, int mode, IntPtr size);

        [DllImport("libc.so.6")]
        static extern int __flbf(IntPtr stream);

        [DllImport("libc.so.6")]
        static extern IntPtr __fbufsize(IntPtr stream);

        // off_t is pointer-sized here.
        [DllImport("libc.so.6")]
        static extern int fseeko(IntPtr stream, IntPtr offset, int whence);

        [DllImport("libc.so.6")]
        static extern IntPtr ftello(IntPtr stream);
    }
}
