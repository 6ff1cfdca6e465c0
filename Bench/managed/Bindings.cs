// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The benchmark's own bindings: the bench build of the library, which only the native floor
// calls, the host's per-piece variants and the callgrind probes. The library itself is
// bound twice: QVK.Native (public) and QVK.Raw.Native (raw), both declared by
// kit/QVKNative.cs.
using System;
using System.Runtime.CompilerServices;

namespace QVKBench
{
    // The bench build of the library (raw internal calls): its own type cache, and the
    // per-piece path alone. MakePieces stores the pieces bounds[2i] .. bounds[2i] +
    // bounds[2i + 1] of str exactly as a split does, no scanning.
    public static class FloorNative
    {
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int QVKHelperInitialize(Delegate self, Type lslStringType);

        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern Exception QVKBenchMakePieces(Delegate self, string str, int[] bounds, out object[] result);
    }

    // Other ways native code can make the same pieces (qvk-bench.cpp), for the per-piece
    // breakdown: which embedding call costs what.
    public static class Variants
    {
        public static readonly string[] Names = {
            "native string: mono_string_new_utf16",
            "native string: new_size + copy",
            "native box: mono_object_new_specific",
            "native box: mono_object_new_fast",
            "native ctor through its thunk",
            "native piece: utf16+specific+thunk",
            "native piece: new_size+new_fast+thunk",
            "native piece, no ctor: field store",
        };

        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern void Setup(Type lslStringType);

        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int MakePieces(int variant, string str, int[] bounds, out object[] result);
    }

    // Callgrind client requests: Start zeroes the counters and starts collecting, Stop
    // stops and dumps under `name` ("row|contender|calls").
    public static class Probe
    {
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern int OnValgrind();

        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern void Start();

        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern void Stop(string name);
    }
}
