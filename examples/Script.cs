// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// script.dll: a script, which the engine runs in a domain of its own (ScriptEngine.cs).
// Built twice: as it is, and with REPLACED defined, the new version the engine puts in
// its place while it runs.
using System;
using System.Linq;
using QVK;

public class Script : MarshalByRefObject, IScript
{
#if REPLACED
    const string Text = "x;y|z;;w", Separator = ";", Spacer = "|";
    const bool KeepNulls = true;
#else
    const string Text = "a,b+c", Separator = ",", Spacer = "+";
    const bool KeepNulls = false;
#endif

    // Values of this domain's own LSL_String, the type of its own copy of LSLTypes.dll, made
    // once and used for every split.
    static readonly object[] separators = { new LSL_String(Separator) };
    static readonly object[] spacers = { new LSL_String(Spacer) };

    public string[] Run()
    {
        object[] byStrings = QVKHelpers.ParseString2List(Text, new[] { Separator }, new[] { Spacer }, KeepNulls);
        object[] byValues = QVKHelpers.ParseString2List(Text, separators, spacers, KeepNulls);
        bool spacerItself = byValues.Any(o => ReferenceEquals(o, spacers[0]));
        // The pieces are values of this domain's LSL_String, whose assembly the domain
        // loaded from its shadow copy, not from the script's directory.
        string cache = AppDomain.CurrentDomain.SetupInformation.CachePath;
        bool ownType = byStrings.Concat(byValues).All(o => o.GetType() == typeof(LSL_String));
        bool shadowCopied = typeof(LSL_String).Assembly.Location.StartsWith(cache);
        return new[] {
            "split " + Show(Text) + " with string delimiters: " + Show(byStrings),
            "split " + Show(Text) + " with its own LSL_String values: " + Show(byValues) +
                (spacerItself ? ", " + Spacer + " the spacer itself" : ""),
            "pieces of " + (ownType ? "its own" : "another") + " LSL_String, loaded from " +
                (shadowCopied ? "a shadow copy" : typeof(LSL_String).Assembly.Location),
        };
    }

    static string Show(object[] list)
    {
        return "[" + string.Join(", ", list.Select(o => Show(((LSL_String)o).m_string))) + "]";
    }

    static string Show(string text)
    {
        return "\"" + text + "\"";
    }
}
