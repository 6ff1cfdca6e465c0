// Managed declarations of the library's entry points, bound by name as internal calls:
// the runtime passes its own references (string, object[], Type, byte[]) untouched.
// Every entry point takes first the delegate through which it is called; the library
// ignores it, so callers may pass null.
using System;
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
}
