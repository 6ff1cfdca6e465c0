// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The LSL string type of the first-call cases (FirstCallCases.cs), in an assembly of its
// own, BindTypes.dll, as an engine keeps the types its scripts use: a script domain loads
// it only once something there needs it.
namespace QVKBindTest.Types
{
    public struct ScriptLsl
    {
        public string m_string;

        public ScriptLsl(string s)
        {
            m_string = s;
        }
    }
}
