using System.Text;

namespace QVKHost
{
    // Renders a split result as an LSL list literal: ["a", "b", "+", "c"], with quotes,
    // backslashes and control characters escaped as in JSON.
    public static class ListFormat
    {
        public static string Lsl(object[] list)
        {
            var sb = new StringBuilder("[");
            for (int i = 0; i < list.Length; i++) {
                if (i > 0) sb.Append(", ");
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
            foreach (char c in s ?? "") {
                switch (c) {
                case '"': sb.Append("\\\""); break;
                case '\\': sb.Append("\\\\"); break;
                case '\b': sb.Append("\\b"); break;
                case '\f': sb.Append("\\f"); break;
                case '\n': sb.Append("\\n"); break;
                case '\r': sb.Append("\\r"); break;
                case '\t': sb.Append("\\t"); break;
                default:
                    if (c < 0x20) sb.AppendFormat("\\u{0:x4}", (int)c);
                    else sb.Append(c);
                    break;
                }
            }
            sb.Append('"');
        }
    }
}
