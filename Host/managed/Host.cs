using System.Runtime.CompilerServices;

namespace QVKHost
{
    // Services of the native host process.
    public static class Host
    {
        // Flushes the native standard output, where the library prints its listing, so
        // that it does not appear after managed output when stdout is a pipe.
        [MethodImpl(MethodImplOptions.InternalCall)]
        public static extern void FlushNativeStdout();
    }
}
