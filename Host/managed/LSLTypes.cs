// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The host's LSL string value type, as the library expects it: a value type with the
// field "m_string" and a constructor that stores its argument unchanged.
namespace QVKHost
{
    public struct LSL_String
    {
        public string m_string;

        public LSL_String(string s)
        {
            m_string = s;
        }

        public override string ToString()
        {
            return m_string;
        }
    }
}
