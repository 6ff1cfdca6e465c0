// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

using System;
using System.IO;
using System.Runtime.CompilerServices;
using System.Text;
using QVK;

namespace QVKHost
{
    // Services of the native host process (Host/qvkhost.cpp registers them for every
    // host program), and what the native side asks of managed code.
    public static class Host
    {
        // Flushes the native standard output, where the library prints its listing, so
        // that it does not appear after managed output when stdout is a pipe.
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern void FlushNativeStdout();

        // Runs `initialize` (QVKHelpers.Initialize, or several initialisations) with the
        // library's method listing kept off standard output by the kit's capture (QVK.
        // StdoutCapture, as QVKHelpers.Initialize(Type, TextWriter) keeps it): on stderr
        // when `showListing`, else nowhere. For programs whose stdout is data.
        public static void KeepListingOffStdout(Action initialize, bool showListing)
        {
            var listing = new StdoutCapture.ListingLines();
            if (!StdoutCapture.TryRun(initialize, listing)) {
                throw new IOException("the listing cannot be kept off standard output: " + StdoutCapture.LastError);
            }
            if (showListing) {
                foreach (string line in listing.Lines) {
                    Console.Error.WriteLine(line);
                }
            }
        }

        // One line naming the exception's type and message, then those of its inner
        // exceptions: "System.InvalidOperationException: failed ---> System.FormatException: bad".
        // The native host describes every exception that reaches it through this method,
        // called with mono_runtime_invoke: mono_object_to_string runs ToString without
        // taking the thread out of the GC-safe state a host's main thread is in, and on a
        // thrown exception (a stack trace to format) that aborts the process.
        public static string Describe(Exception e)
        {
            var sb = new StringBuilder();
            for (; e != null; e = e.InnerException) {
                if (sb.Length > 0) {
                    sb.Append(" ---> ");
                }
                sb.Append(e.GetType().FullName).Append(": ").Append(OneLine(MessageOf(e)));
            }
            return sb.ToString();
        }

        static string MessageOf(Exception e)
        {
            try {
                return e.Message;
            } catch (Exception) {
                // A derived Message that throws must not turn the report into another failure.
                return "(its message cannot be read)";
            }
        }

        static string OneLine(string s)
        {
            return (s ?? "").Replace("\r\n", " ").Replace('\n', ' ').Replace('\r', ' ');
        }
    }
}
