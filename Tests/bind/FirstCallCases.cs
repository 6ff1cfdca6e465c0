// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// A script domain's first calls, beside Bind's cases (BindCases.cs). The type bound is
// QVKBindTest.Types.ScriptLsl, of BindTypes.dll, which no code of a script domain here
// names, as a script engine's own code does not:
//
//   fresh-domain MODE LIBRARY      the string[] form's first call in a domain that has not
//                                  loaded the types assembly: with an application base of
//                                  its own that holds a copy of it, with shadow copies, and
//                                  with no copy to be had, where the refusal names the
//                                  type, its assembly and what to do
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using QVK;
using QVKBindTest.Types;

namespace QVKBindTest
{
    public static partial class BindCases
    {
        // By name: a callback that named the type would load its assembly when compiled.
        const string TypesAssembly = "BindTypes", ScriptType = "QVKBindTest.Types.ScriptLsl";

        // A directory of its own for script domains, with copies of the program and of
        // QVKHelpers.dll, and of the types assembly when `withTypes`: another file for the
        // loader, so a domain based there loads an image of its own, not the root's.
        static string ScriptBase(string name, bool withTypes)
        {
            string cases = Path.GetDirectoryName(typeof(BindCases).Assembly.Location);
            string dir = Path.Combine(ScriptsRoot, name);
            Directory.CreateDirectory(dir);
            var files = new List<string> { "BindCases.exe", "QVKHelpers.dll" };
            if (withTypes) {
                files.Add(TypesAssembly + ".dll");
            }
            foreach (string file in files) {
                File.Copy(Path.Combine(cases, file), Path.Combine(dir, file), true);
            }
            return dir;
        }

        static readonly string ScriptsRoot = Path.Combine(Path.GetTempPath(), "qvk-scripts-" + Process.GetCurrentProcess().Id);

        static bool TypesLoadedHere()
        {
            return AppDomain.CurrentDomain.GetAssemblies().Any(a => a.GetName().Name == TypesAssembly);
        }

        static void BindScriptType(string mode, string library)
        {
            Check(typeof(ScriptLsl).FullName == ScriptType && typeof(ScriptLsl).Assembly.GetName().Name == TypesAssembly,
                  "the names in these cases are not the type's: " + typeof(ScriptLsl).AssemblyQualifiedName);
            QVKHelpers.Bind(library, ModeOf(mode));
            QVKHelpers.Initialize(typeof(ScriptLsl), null);
        }

        // ---- fresh-domain ----

        static void FreshDomain(string mode, string library)
        {
            BindScriptType(mode, library);
            string own = ScriptBase("own", true);
            FirstCallIn("a domain with its own application base",
                        new AppDomainSetup { ApplicationBase = own }, own, FirstSplitWorks);
            string cache = Path.Combine(ScriptsRoot, "cache");
            FirstCallIn("a shadow-copying domain",
                        new AppDomainSetup {
                            ApplicationBase = Path.GetDirectoryName(typeof(BindCases).Assembly.Location),
                            ApplicationName = "fresh", ShadowCopyFiles = "true", CachePath = cache,
                        },
                        cache, FirstSplitWorks);
            FirstCallIn("a domain with no copy of the types assembly",
                        new AppDomainSetup { ApplicationBase = ScriptBase("bare", false) }, null, FirstSplitRefused);
            // The root goes on with its own.
            object[] list = QVKHelpers.ParseString2List("a,b", new[] { "," }, new string[0], false);
            Check(ShowAny(list) == "[\"a\", \"b\"]" && list[0].GetType() == typeof(ScriptLsl),
                  "the root's split gave " + ShowAny(list));
            Directory.Delete(ScriptsRoot, true);
        }

        // Runs `callback` in a new domain set up so; `copies`: where its copy of the types
        // assembly must come from.
        static void FirstCallIn(string name, AppDomainSetup setup, string copies, CrossAppDomainDelegate callback)
        {
            AppDomain domain = AppDomain.CreateDomain(name, null, setup);
            domain.SetData("copies", copies);
            domain.DoCallBack(callback);
            failures += (int)domain.GetData("failures");
            AppDomain.Unload(domain);
        }

        static void FirstSplitWorks()
        {
            AppDomain here = AppDomain.CurrentDomain;
            string copies = (string)here.GetData("copies");
            Check(!TypesLoadedHere(), here.FriendlyName + ": the types assembly was loaded before the first split");
            try {
                object[] list = QVKHelpers.ParseString2List("a,b+c", new[] { "," }, new[] { "+" }, false);
                string from = list.Length > 0 ? list[0].GetType().Assembly.Location : "";
                Console.WriteLine(here.FriendlyName + ": the first split gives " + ShowAny(list) + ", values of a copy in " +
                                  (from.StartsWith(copies) ? "the domain's own place" : from));
                Check(ShowAny(list) == "[\"a\", \"b\", \"+\", \"c\"]", here.FriendlyName + ": " + ShowAny(list));
                Check(list.All(o => o.GetType().FullName == ScriptType) && from.StartsWith(copies),
                      here.FriendlyName + ": the values are of " + list[0].GetType() + " from " + from);
            } catch (Exception e) {
                Check(false, here.FriendlyName + ": the first split threw " + e);
            }
            ReportFailures();
        }

        static void FirstSplitRefused()
        {
            string name = AppDomain.CurrentDomain.FriendlyName;
            Throws<InvalidOperationException>(
                name + ": the first split", () => QVKHelpers.ParseString2List("a,b", new[] { "," }, new string[0], false),
                new[] { ScriptType, TypesAssembly + ", Version=", "application base" });
            ReportFailures();
        }
    }
}
