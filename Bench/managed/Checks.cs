// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Every contender's result is checked against the managed splitter's before anything is
// timed: a fast wrong answer must not reach the tables.
using System.Collections.Generic;
using QVKHost;

namespace QVKBench
{
    public static class Checks
    {
        static bool IsSpacer(object o, Row r)
        {
            foreach (object sp in r.Spacers) {
                if (ReferenceEquals(o, sp)) return true;
            }
            return false;
        }

        // null when `got` is `want` (pieces equal as text and new, spacers the very objects),
        // else what differs. piecesOnly: `want`'s spacers are left out first.
        public static string Compare(object[] want, object[] got, Row r, bool piecesOnly)
        {
            if (got == null) return "no result";
            var w = new List<object>();
            foreach (object o in want) {
                if (!piecesOnly || !IsSpacer(o, r)) w.Add(o);
            }
            if (w.Count != got.Length) return "length " + got.Length + ", expected " + w.Count;
            for (int i = 0; i < got.Length; i++) {
                if (IsSpacer(w[i], r)) {
                    if (!ReferenceEquals(w[i], got[i])) return "element " + i + " is not the spacer object itself";
                    continue;
                }
                if (!(got[i] is LSL_String) || IsSpacer(got[i], r)) return "element " + i + " is not a new LSL string";
                string a = ((LSL_String)w[i]).m_string, b = ((LSL_String)got[i]).m_string;
                if (!string.Equals(a, b)) return "element " + i + " is '" + b + "', expected '" + a + "'";
            }
            return null;
        }
    }
}
