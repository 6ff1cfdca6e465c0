// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The benchmark's part of the managed splitter (ManagedSplitter.cs): the host's LSL string
// type, as an engine's splitter uses it.
using QVKHost;

namespace QVKManaged
{
    public static partial class ManagedSplitter
    {
        static object NewPiece(string text)
        {
            return new LSL_String(text);
        }

        static string DelimiterText(object element)
        {
            return element is LSL_String ? ((LSL_String)element).m_string : null;
        }
    }
}
