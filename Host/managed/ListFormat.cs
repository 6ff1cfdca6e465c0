// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

using System;
using System.IO;
using System.Text;

namespace QVKHost
{
    // Renders a split result as an LSL list literal, ["a", "b", "+", "c"], or as a compact
    // JSON array, ["a","b","+","c"]. Both escape quotes, backslashes and control characters
    // as JSON does, and a lone surrogate code unit (a split can cut a pair in two) as \uXXXX,
    // so that every code unit of the list shows and the line stays valid UTF-8.
    public static class ListFormat
    {
        public static string Lsl(object[] list)
        {
            return Render(list, false);
        }

        public static string Json(object[] list)
        {
            return Render(list, true);
        }

        static string Render(object[] list, bool json)
        {
            var text = new MemoryWriter();
            text.WriteList(list, json, false);
            return text.ToString();
        }

        public static string Text(object element)
        {
            return element is LSL_String ? ((LSL_String)element).m_string : (element == null ? null : element.ToString());
        }

        // Collects the writer's UTF-8 in memory, for the string forms above.
        sealed class MemoryWriter : ListWriter
        {
            readonly MemoryStream bytes = new MemoryStream();

            public MemoryWriter() : base(1024)
            {
            }

            protected override void Drain(byte[] buffer, int count)
            {
                bytes.Write(buffer, 0, count);
            }

            public override string ToString()
            {
                Flush();
                return Encoding.UTF8.GetString(bytes.GetBuffer(), 0, (int)bytes.Length);
            }
        }
    }

    // Writes lists in ListFormat's forms, and plain lines, as UTF-8 into a buffer of fixed
    // size, which it hands to Drain whenever it fills and on Flush. qvk-split streams every
    // list it prints through one of these: the text goes from the elements' code units to
    // output bytes in one pass, with no string or encoder in between.
    public abstract unsafe class ListWriter
    {
        readonly byte[] buffer;
        int used;

        // Room kept at the end of the buffer before every step: a step writes at most one
        // code unit escaped (6 bytes, "\uXXXX"), or a separator and a quote, or "]\n".
        const int Slack = 8;

        protected ListWriter(int capacity)
        {
            buffer = new byte[capacity];
        }

        // Takes the first `count` bytes of `buffer`; the buffer is reused afterwards.
        protected abstract void Drain(byte[] buffer, int count);

        public void Flush()
        {
            if (used > 0) {
                int count = used;
                used = 0;
                Drain(buffer, count);
            }
        }

        // The list, then "\n" when `newline`.
        public void WriteList(object[] list, bool json, bool newline)
        {
            fixed (byte* start = buffer) {
                byte* limit = start + buffer.Length - Slack;
                byte* d = start + used;
                if (d > limit) d = DrainAll(start, d);
                *d++ = (byte)'[';
                for (int i = 0; i < list.Length; i++) {
                    if (d > limit) d = DrainAll(start, d);
                    if (i > 0) {
                        *d++ = (byte)',';
                        if (!json) *d++ = (byte)' ';
                    }
                    d = WriteQuoted(start, limit, d, ListFormat.Text(list[i]) ?? "");
                }
                if (d > limit) d = DrainAll(start, d);
                *d++ = (byte)']';
                if (newline) *d++ = (byte)'\n';
                used = (int)(d - start);
            }
        }

        // Text as it is, then "\n".
        public void WriteLine(string text)
        {
            byte[] bytes = Encoding.UTF8.GetBytes(text + "\n");
            for (int at = 0; at < bytes.Length;) {
                if (used == buffer.Length) Flush();
                int n = Math.Min(bytes.Length - at, buffer.Length - used);
                Buffer.BlockCopy(bytes, at, buffer, used, n);
                used += n;
                at += n;
            }
        }

        byte* DrainAll(byte* start, byte* d)
        {
            used = (int)(d - start);
            Flush();
            return start;
        }

        byte* WriteQuoted(byte* start, byte* limit, byte* d, string s)
        {
            *d++ = (byte)'"';
            fixed (char* first = s) {
                char* p = first;
                char* end = first + s.Length;
                while (p < end) {
                    if (d > limit) d = DrainAll(start, d);
                    char c = *p++;
                    if (c < 0x80) {
                        if (c >= 0x20 && c != '"' && c != '\\') {
                            *d++ = (byte)c;
                        } else {
                            d = WriteEscaped(d, c);
                        }
                    } else if (c < 0x800) {
                        *d++ = (byte)(0xc0 | (c >> 6));
                        *d++ = (byte)(0x80 | (c & 0x3f));
                    } else if (c >= 0xd800 && c <= 0xdbff && p < end && *p >= 0xdc00 && *p <= 0xdfff) {
                        int cp = 0x10000 + ((c - 0xd800) << 10) + (*p++ - 0xdc00);
                        *d++ = (byte)(0xf0 | (cp >> 18));
                        *d++ = (byte)(0x80 | ((cp >> 12) & 0x3f));
                        *d++ = (byte)(0x80 | ((cp >> 6) & 0x3f));
                        *d++ = (byte)(0x80 | (cp & 0x3f));
                    } else if (c >= 0xd800 && c <= 0xdfff) {
                        d = WriteUnicodeEscape(d, c);
                    } else {
                        *d++ = (byte)(0xe0 | (c >> 12));
                        *d++ = (byte)(0x80 | ((c >> 6) & 0x3f));
                        *d++ = (byte)(0x80 | (c & 0x3f));
                    }
                }
            }
            if (d > limit) d = DrainAll(start, d);
            *d++ = (byte)'"';
            return d;
        }

        // An ASCII quote, backslash or control character, escaped as JSON does.
        static byte* WriteEscaped(byte* d, char c)
        {
            char named;
            switch (c) {
            case '"': named = '"'; break;
            case '\\': named = '\\'; break;
            case '\b': named = 'b'; break;
            case '\f': named = 'f'; break;
            case '\n': named = 'n'; break;
            case '\r': named = 'r'; break;
            case '\t': named = 't'; break;
            default: return WriteUnicodeEscape(d, c);
            }
            *d++ = (byte)'\\';
            *d++ = (byte)named;
            return d;
        }

        static byte* WriteUnicodeEscape(byte* d, char c)
        {
            const string hex = "0123456789abcdef";
            *d++ = (byte)'\\';
            *d++ = (byte)'u';
            for (int shift = 12; shift >= 0; shift -= 4) {
                *d++ = (byte)hex[(c >> shift) & 0xf];
            }
            return d;
        }
    }
}
