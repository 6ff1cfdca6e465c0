// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The kit's API reference, from the assembly and the doc comments the compiler wrote out
// (mcs -doc:QVKHelpers.xml): every public type and member of the assembly, found by
// reflection, must have a summary, a text for each parameter and, unless it returns
// nothing, for what it returns; docs/API.md is those comments as Markdown.
//
//   ApiReference.exe check ASSEMBLY XML API_MD   fails, naming each member, where a comment
//                                                 is missing, and when API_MD is not what
//                                                 the comments give
//   ApiReference.exe write ASSEMBLY XML API_MD   writes API_MD from the comments
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Text;
using System.Xml;

static class ApiReference
{
    const string Regenerate = "cmake --build BUILD_DIR --target api-reference";

    static int Main(string[] args)
    {
        if (args.Length != 4 || (args[0] != "check" && args[0] != "write")) {
            Console.Error.WriteLine("usage: ApiReference.exe check|write ASSEMBLY XML API_MD");
            return 2;
        }
        Assembly assembly = Assembly.LoadFrom(args[1]);
        var docs = new XmlDocument();
        docs.Load(args[2]);
        var members = new Dictionary<string, XmlElement>();
        foreach (XmlElement member in docs.SelectNodes("/doc/members/member")) {
            members[member.GetAttribute("name")] = member;
        }
        var missing = new List<string>();
        string markdown = Render(assembly, members, missing);
        foreach (string problem in missing) {
            Console.Error.WriteLine("api reference: " + problem);
        }
        if (args[0] == "write") {
            File.WriteAllText(args[3], markdown);
            return missing.Count == 0 ? 0 : 1;
        }
        if (missing.Count > 0) {
            return 1;
        }
        if (!File.Exists(args[3]) || File.ReadAllText(args[3]) != markdown) {
            Console.Error.WriteLine("api reference: " + args[3] + " is not what the doc comments give: " + Regenerate);
            return 1;
        }
        Console.WriteLine("api reference: " + Documented(assembly).Count() + " public types and members documented, " +
                          Path.GetFileName(args[3]) + " up to date");
        return 0;
    }

    // ---- What is public ----

    static IEnumerable<Type> PublicTypes(Assembly assembly)
    {
        return assembly.GetExportedTypes().OrderBy(t => t.MetadataToken);
    }

    // A type's public members in declaration order, fields first, then properties, then
    // methods: no accessor, no enum's value__, nothing inherited.
    static IEnumerable<MemberInfo> PublicMembers(Type type)
    {
        const BindingFlags flags = BindingFlags.Public | BindingFlags.Static | BindingFlags.Instance |
                                   BindingFlags.DeclaredOnly;
        IEnumerable<MemberInfo> fields = type.GetFields(flags).Where(f => !f.IsSpecialName);
        IEnumerable<MemberInfo> properties = type.GetProperties(flags);
        IEnumerable<MemberInfo> methods = type.GetConstructors(flags).Cast<MethodBase>()
                                              .Concat(type.GetMethods(flags).Where(m => !m.IsSpecialName));
        return fields.OrderBy(m => m.MetadataToken)
            .Concat(properties.OrderBy(m => m.MetadataToken))
            .Concat(methods.OrderBy(m => m.MetadataToken));
    }

    static IEnumerable<MemberInfo> Documented(Assembly assembly)
    {
        return PublicTypes(assembly).SelectMany(t => new MemberInfo[] { t }.Concat(PublicMembers(t)));
    }

    // ---- Documentation ids, as the compiler writes them ----

    static string IdOf(MemberInfo member)
    {
        var type = member as Type;
        if (type != null) {
            return "T:" + TypeId(type);
        }
        string owner = TypeId(member.DeclaringType) + ".";
        if (member is FieldInfo) {
            return "F:" + owner + member.Name;
        }
        if (member is PropertyInfo) {
            return "P:" + owner + member.Name + ParameterIds(((PropertyInfo)member).GetIndexParameters());
        }
        var method = (MethodBase)member;
        string name = method.IsConstructor ? "#ctor" : method.Name;
        return "M:" + owner + name + ParameterIds(method.GetParameters());
    }

    static string ParameterIds(ParameterInfo[] parameters)
    {
        return parameters.Length == 0 ? "" : "(" + string.Join(",", parameters.Select(p => TypeId(p.ParameterType))) + ")";
    }

    static string TypeId(Type type)
    {
        if (type.IsByRef) {
            return TypeId(type.GetElementType()) + "@";
        }
        if (type.IsArray) {
            return TypeId(type.GetElementType()) + "[]";
        }
        string name = (type.IsNested ? TypeId(type.DeclaringType) : type.Namespace) + "." + type.Name;
        if (!type.IsGenericType) {
            return name;
        }
        return name.Substring(0, name.IndexOf('`')) + "{" +
               string.Join(",", type.GetGenericArguments().Select(TypeId)) + "}";
    }

    // ---- C# as a reader writes it ----

    static readonly Dictionary<Type, string> Keywords = new Dictionary<Type, string> {
        { typeof(void), "void" },     { typeof(object), "object" }, { typeof(string), "string" },
        { typeof(bool), "bool" },     { typeof(byte), "byte" },     { typeof(char), "char" },
        { typeof(int), "int" },       { typeof(uint), "uint" },     { typeof(long), "long" },
        { typeof(ulong), "ulong" },   { typeof(short), "short" },   { typeof(double), "double" },
    };

    static string CSharp(Type type)
    {
        if (type.IsByRef) {
            return CSharp(type.GetElementType());
        }
        if (type.IsArray) {
            return CSharp(type.GetElementType()) + "[]";
        }
        string keyword;
        if (Keywords.TryGetValue(type, out keyword)) {
            return keyword;
        }
        string name = type.IsNested ? CSharp(type.DeclaringType) + "." + type.Name : type.Name;
        if (!type.IsGenericType) {
            return name;
        }
        return name.Substring(0, name.IndexOf('`')) + "<" + string.Join(", ", type.GetGenericArguments().Select(CSharp)) +
               ">";
    }

    static string Parameter(ParameterInfo p)
    {
        string modifier = p.ParameterType.IsByRef ? (p.IsOut ? "out " : "ref ") : "";
        string value = p.IsOptional ? " = " + Literal(p.DefaultValue) : "";
        return modifier + CSharp(p.ParameterType) + " " + p.Name + value;
    }

    static string Literal(object value)
    {
        if (value == null) {
            return "null";
        }
        if (value is string) {
            return "\"" + value + "\"";
        }
        if (value is bool) {
            return (bool)value ? "true" : "false";
        }
        return value.ToString();
    }

    // The member as it is declared, without attributes or body.
    static string Declaration(MemberInfo member)
    {
        var type = member as Type;
        if (type != null) {
            string kind = type.IsEnum ? "enum" : type.IsValueType ? "struct" : type.IsInterface ? "interface" : "class";
            string modifiers = type.IsAbstract && type.IsSealed && !type.IsEnum ? "static " : "";
            return "public " + modifiers + kind + " " + type.Name;
        }
        var field = member as FieldInfo;
        if (field != null) {
            if (field.DeclaringType.IsEnum) {
                return field.Name + " = " + Convert.ToInt64(field.GetRawConstantValue());
            }
            string modifiers = field.IsLiteral ? "const " : (field.IsStatic ? "static " : "") +
                                                            (field.IsInitOnly ? "readonly " : "");
            return "public " + modifiers + CSharp(field.FieldType) + " " + field.Name +
                   (field.IsLiteral ? " = " + Literal(field.GetRawConstantValue()) : "");
        }
        var property = member as PropertyInfo;
        if (property != null) {
            MethodInfo getter = property.GetGetMethod();
            bool isStatic = (getter ?? property.GetSetMethod()).IsStatic;
            return "public " + (isStatic ? "static " : "") + CSharp(property.PropertyType) + " " + property.Name + " { " +
                   (getter != null ? "get; " : "") + (property.GetSetMethod() != null ? "set; " : "") + "}";
        }
        var method = (MethodBase)member;
        bool isExtern = (method.GetMethodImplementationFlags() & MethodImplAttributes.InternalCall) != 0;
        string result = method.IsConstructor ? "" : CSharp(((MethodInfo)method).ReturnType) + " ";
        string name = method.IsConstructor ? method.DeclaringType.Name : method.Name;
        return "public " + (method.IsStatic ? "static " : "") + (isExtern ? "extern " : "") + result + name + "(" +
               string.Join(", ", method.GetParameters().Select(Parameter)) + ")";
    }

    // The heading: a method with its parameter types, so that overloads differ.
    static string Heading(MemberInfo member)
    {
        var method = member as MethodBase;
        if (method == null) {
            return member.Name;
        }
        string name = method.IsConstructor ? method.DeclaringType.Name : method.Name;
        return name + "(" + string.Join(", ", method.GetParameters().Select(p => (p.IsOut ? "out " : "") +
                                                                                  CSharp(p.ParameterType))) + ")";
    }

    // ---- The reference ----

    // The methods of the assembly that share their name with another of their type: a
    // reference to one shows its parameter types.
    static HashSet<string> overloaded;

    static string Render(Assembly assembly, Dictionary<string, XmlElement> members, List<string> missing)
    {
        overloaded = new HashSet<string>(PublicTypes(assembly).SelectMany(PublicMembers).OfType<MethodBase>()
                                             .GroupBy(m => TypeId(m.DeclaringType) + "." + m.Name)
                                             .Where(g => g.Count() > 1).Select(g => g.Key));
        var md = new StringBuilder();
        md.Append("<!-- SPDX-FileCopyrightText: The qvkhelpers developers -->\n");
        md.Append("<!-- SPDX-License-Identifier: MIT -->\n");
        md.Append("# The kit's API\n\n");
        Paragraph(md, "The public types of `QVKHelpers.dll`, the kit's managed side (`kit/QVKNative.cs`, also installed " +
                          "as source), with each member's parameters, what it returns and every exception it throws. " +
                          "IDEs show the same text from `QVKHelpers.xml`, installed beside the assembly. This page is " +
                          "written from the doc comments (`" + Regenerate + "`), and the test " +
                          "`Kit.ApiReference` fails when it is not what they give, or when a public member has none.");
        foreach (Type type in PublicTypes(assembly)) {
            md.Append("- [`" + TypeId(type) + "`](#" + Anchor(TypeId(type)) + ")\n");
        }
        md.Append("\n");
        foreach (Type type in PublicTypes(assembly)) {
            md.Append("## `" + TypeId(type) + "`\n\n");
            Member(md, type, members, missing);
            foreach (MemberInfo member in PublicMembers(type)) {
                md.Append("### `" + Heading(member) + "`\n\n");
                Member(md, member, members, missing);
            }
        }
        return md.ToString().TrimEnd('\n') + "\n";
    }

    // GitHub's anchor of a heading: lower case, no punctuation but hyphens, spaces as hyphens.
    static string Anchor(string heading)
    {
        return new string(heading.ToLowerInvariant().Where(c => char.IsLetterOrDigit(c) || c == '-' || c == ' ')
                              .Select(c => c == ' ' ? '-' : c).ToArray());
    }

    static void Member(StringBuilder md, MemberInfo member, Dictionary<string, XmlElement> members, List<string> missing)
    {
        string id = IdOf(member);
        md.Append("    " + Declaration(member) + "\n\n");
        XmlElement doc;
        if (!members.TryGetValue(id, out doc)) {
            missing.Add(id + ": no doc comment");
            return;
        }
        Required(doc, "summary", id, missing);
        Blocks(md, doc["summary"]);
        Blocks(md, doc["remarks"]);
        ParameterInfo[] parameters = member is MethodBase ? ((MethodBase)member).GetParameters() : new ParameterInfo[0];
        if (parameters.Length > 0) {
            md.Append("Parameters:\n\n");
            foreach (ParameterInfo p in parameters) {
                var text = (XmlElement)doc.SelectSingleNode("param[@name='" + p.Name + "']");
                if (Text(text).Length == 0) {
                    missing.Add(id + ": no text for the parameter " + p.Name);
                }
                Item(md, "`" + p.Name + "`: " + Text(text));
            }
            md.Append("\n");
        }
        var method = member as MethodInfo;
        if (method != null && method.ReturnType != typeof(void)) {
            Required(doc, "returns", id, missing);
            Paragraph(md, "Returns: " + Text(doc["returns"]));
        }
        XmlNodeList exceptions = doc.SelectNodes("exception");
        if (exceptions.Count > 0) {
            md.Append("Exceptions:\n\n");
            foreach (XmlElement exception in exceptions) {
                if (Text(exception).Length == 0) {
                    missing.Add(id + ": no text for the exception " + exception.GetAttribute("cref"));
                }
                Item(md, "`" + CrefText(exception.GetAttribute("cref")) + "`: " + Text(exception));
            }
            md.Append("\n");
        }
    }

    static void Required(XmlElement doc, string tag, string id, List<string> missing)
    {
        if (Text(doc[tag]).Length == 0) {
            missing.Add(id + ": no " + tag);
        }
    }

    // ---- Doc comment text as Markdown ----

    // An element's paragraphs (<para>, or the text around them) and code blocks (<code>).
    static void Blocks(StringBuilder md, XmlElement element)
    {
        if (element == null) {
            return;
        }
        var inline = new StringBuilder();
        foreach (XmlNode node in element.ChildNodes) {
            if (node.Name == "para" || node.Name == "code") {
                Paragraph(md, Collapse(inline.ToString()));
                inline.Clear();
                if (node.Name == "para") {
                    Blocks(md, (XmlElement)node);
                } else {
                    Code(md, node.InnerText);
                }
            } else {
                inline.Append(Inline(node));
            }
        }
        Paragraph(md, Collapse(inline.ToString()));
    }

    static string Text(XmlElement element)
    {
        return element == null ? "" : Collapse(string.Concat(element.ChildNodes.Cast<XmlNode>().Select(Inline)));
    }

    static string Inline(XmlNode node)
    {
        var element = node as XmlElement;
        if (element == null) {
            return node.NodeType == XmlNodeType.Text || node.NodeType == XmlNodeType.Whitespace ? node.Value : "";
        }
        switch (element.Name) {
            case "c": return "`" + element.InnerText + "`";
            case "paramref": return "`" + element.GetAttribute("name") + "`";
            case "see": return "`" + CrefText(element.GetAttribute("cref")) + "`";
            default: return string.Concat(element.ChildNodes.Cast<XmlNode>().Select(Inline));
        }
    }

    // "T:System.MissingMethodException" as MissingMethodException, "M:QVK.QVKHelpers.Bind(...)"
    // as QVKHelpers.Bind, an overload with its parameter types (QVKHelpers.Initialize(Type)),
    // "F:QVK.QVKBindMode.Raw" as QVKBindMode.Raw.
    static string CrefText(string cref)
    {
        string name = cref.Substring(2), parameters = "";
        int open = name.IndexOf('(');
        if (open >= 0 && !overloaded.Contains(name.Substring(0, open))) {
            name = name.Substring(0, open);
        } else if (open >= 0) {
            parameters = "(" + string.Join(", ", name.Substring(open + 1, name.Length - open - 2).Split(',')
                                                     .Select(ShortType)) + ")";
            name = name.Substring(0, open);
        }
        string[] parts = name.Split('.');
        bool member = cref[0] != 'T';
        string shown = member ? parts[parts.Length - 2] + "." + parts[parts.Length - 1] : parts[parts.Length - 1];
        return shown + parameters;
    }

    static string ShortType(string id)
    {
        string array = id.EndsWith("[]") ? "[]" : "";
        string name = id.TrimEnd('[', ']', '@');
        Type type = Type.GetType(name);
        return (type != null && Keywords.ContainsKey(type) ? Keywords[type] : name.Substring(name.LastIndexOf('.') + 1)) +
               array;
    }

    static string Collapse(string text)
    {
        return string.Join(" ", text.Split(new[] { ' ', '\n', '\r', '\t' }, StringSplitOptions.RemoveEmptyEntries));
    }

    // Words wrapped at 90 columns; a line never starts with what Markdown would read as a
    // list item, a heading or a quote.
    static void Paragraph(StringBuilder md, string text, string first = "", string next = "")
    {
        if (text.Length == 0) {
            return;
        }
        var line = new StringBuilder(first);
        bool empty = true;  // no word on the line yet
        foreach (string word in text.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries)) {
            bool opensBlock = "-+*#>=|".IndexOf(word[0]) >= 0 ||
                              (word.Length > 1 && word.TrimEnd('.', ')').All(char.IsDigit) &&
                               (word.EndsWith(".") || word.EndsWith(")")));
            if (!empty && line.Length + 1 + word.Length > 90 && !opensBlock) {
                md.Append(line).Append('\n');
                line.Clear().Append(next);
                empty = true;
            }
            line.Append(empty ? "" : " ").Append(word);
            empty = false;
        }
        md.Append(line).Append("\n\n");
    }

    static void Item(StringBuilder md, string text)
    {
        Paragraph(md, text, "- ", "  ");
        md.Length--;  // items follow one another without a blank line
    }

    // Code as written, less the indentation its lines share.
    static void Code(StringBuilder md, string code)
    {
        string[] lines = code.Replace("\r", "").Split('\n').SkipWhile(l => l.Trim().Length == 0).Reverse()
                             .SkipWhile(l => l.Trim().Length == 0).Reverse().ToArray();
        int indent = lines.Where(l => l.Trim().Length > 0).Min(l => l.Length - l.TrimStart().Length);
        foreach (string line in lines) {
            md.Append("    " + (line.Length > indent ? line.Substring(indent) : "").TrimEnd()).Append('\n');
        }
        md.Append('\n');
    }
}
