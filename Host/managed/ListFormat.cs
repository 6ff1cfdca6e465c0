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
            return Join(list, ", ");
        }

        public static string Json(object[] list)
        {
            return Join(list, ",");
        }

        static string Join(object[] list, string between)
        {
            var sb = new StringBuilder("[");
            for (int i = 0; i < list.Length; i++) {
                if (i > 0) sb.Append(between);
                AppendQuoted(sb, Text(list[i]));
            }
            return sb.Append(']').ToString();
        }

        public static string Text(object element)
        {
            return element is LSL_String ? ((LSL_String)element).m_string : (element == null ? null : element.ToString());
        }

        public static void AppendQuoted(StringBuilder sb, string s)
        {
            sb.Append('"');
            s = s ?? "";
            for (int i = 0; i < s.Length; i++) {
                char c = s[i];
                if (char.IsHighSurrogate(c) && i + 1 < s.Length && char.IsLowSurrogate(s[i + 1])) {
                    sb.Append(c).Append(s[++i]);
                    continue;
                }
                switch (c) {
                case '"': sb.Append("\\\""); break;
                case '\\': sb.Append("\\\\"); break;
                case '\b': sb.Append("\\b"); break;
                case '\f': sb.Append("\\f"); break;
                case '\n': sb.Append("\\n"); break;
                case '\r': sb.Append("\\r"); break;
                case '\t': sb.Append("\\t"); break;
                default:
                    if (c < 0x20 || char.IsSurrogate(c)) sb.AppendFormat("\\u{0:x4}", (int)c);
                    else sb.Append(c);
                    break;
                }
            }
            sb.Append('"');
        }
    }
}
