// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// LSLTypes.dll: the script engine's API for its scripts (ScriptEngine.cs), an assembly of
// its own so that every script's directory can hold a copy of it: the LSL string type the
// library binds, and the interface through which the engine calls a script in its domain.
public struct LSL_String
{
    public string m_string;

    public LSL_String(string s)
    {
        m_string = s;
    }
}

public interface IScript
{
    // What the script has to say, a line each; run on the engine's thread, in the script's
    // domain.
    string[] Run();
}
