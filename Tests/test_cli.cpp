// qvk-split, run as a user runs it: arguments and standard input in, exact lines and the
// exit status out. Every case compares stdout whole, so a line of the library's method
// listing that leaked onto it fails every case.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace
{

struct CliCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;  // standard input (always redirected, so nothing waits on a terminal)
    std::string out;    // the whole of stdout
    int status;
    std::string errHas;  // a part of stderr, or "" for an empty stderr
};

const CliCase kCases[] = {
    {"DocumentedExample", {"-s", ",", "-p", "+", "a,b+c"}, "", "[\"a\", \"b\", \"+\", \"c\"]\n", 0, ""},
    {"OneLinePerArgumentEmptyListForEmpty", {"-s", ",", "a,b", "", ",,"}, "", "[\"a\", \"b\"]\n[]\n[]\n", 0, ""},
    {"NoDelimitersGivesTheWholeSubject", {"say hello"}, "", "[\"say hello\"]\n", 0, ""},
    {"KeepNullsKeepsEmptiesBeforeADelimiterOnly",
     {"-k", "-s", ",", ",a,,b,"},
     "",
     "[\"\", \"a\", \"\", \"b\"]\n",
     0,
     ""},
    {"KeepNullsLongForm", {"--keep-nulls", "-s", ",", ",,,"}, "", "[\"\", \"\", \"\"]\n", 0, ""},
    {"FirstSeparatorInOrderWinsNotTheLongest", {"-s", "a", "-s", "ab", "xaby"}, "", "[\"x\", \"by\"]\n", 0, ""},
    {"SeparatorsKeepTheOrderGiven", {"-s", "ab", "-s", "a", "xaby"}, "", "[\"x\", \"y\"]\n", 0, ""},
    {"SeparatorIsTriedBeforeALongerSpacer", {"-s", "<", "-p", "<=", "a<=b"}, "", "[\"a\", \"=b\"]\n", 0, ""},
    {"SeveralSpacersEachKept", {"-p", "+", "-p", "-", "1+2-3"}, "", "[\"1\", \"+\", \"2\", \"-\", \"3\"]\n", 0, ""},
    {"AttachedAndLongOptionForms",
     {"-s,", "--spacer=+", "--separator", ";", "a,b+c;d"},
     "",
     "[\"a\", \"b\", \"+\", \"c\", \"d\"]\n",
     0,
     ""},
    {"DoubleDashEndsOptions", {"-s", ",", "--", "-k,--json"}, "", "[\"-k\", \"--json\"]\n", 0, ""},
    {"QuotesBackslashesAndControlsEscaped",
     {"-s", "|", "say \"hi\"|C:\\dir|a\tb\nc\x01"},
     "",
     "[\"say \\\"hi\\\"\", \"C:\\\\dir\", \"a\\tb\\nc\\u0001\"]\n",
     0,
     ""},
    {"NonAsciiPassesThroughAsUtf8",
     {"-s", "\xc2\xb7", "caf\xc3\xa9\xc2\xb7\xf0\x9f\x98\x80"},
     "",
     "[\"caf\xc3\xa9\", \"\xf0\x9f\x98\x80\"]\n",
     0,
     ""},
    {"AstralSeparatorMatchesItsSurrogatePair",
     {"-s", "\xf0\x9f\x98\x80", "a\xf0\x9f\x98\x80z"},
     "",
     "[\"a\", \"z\"]\n",
     0,
     ""},
    {"JsonIsCompact",
     {"--json", "-s", ",", "-p", "+", "a,b+c", "", "\"q\""},
     "",
     "[\"a\",\"b\",\"+\",\"c\"]\n[]\n[\"\\\"q\\\"\"]\n",
     0,
     ""},
    {"StdinOneSubjectPerLine", {"-s", ","}, "a,b\n\nc", "[\"a\", \"b\"]\n[]\n[\"c\"]\n", 0, ""},
    {"StdinCarriageReturnStaysInTheLine", {"-s", ","}, "a,b\r\n", "[\"a\", \"b\\r\"]\n", 0, ""},
    {"StdinNulByteIsText", {"-s", ","}, std::string("a\0b,c\n", 6), "[\"a\\u0000b\", \"c\"]\n", 0, ""},
    {"StdinEmptyGivesNoLines", {"-s", ","}, "", "", 0, ""},
    {"InvalidUtf8LineIsReportedOthersStillSplit",
     {"-s", ","},
     "a,b\nx\xffy\nc\n",
     "[\"a\", \"b\"]\n[\"c\"]\n",
     1,
     "qvk-split: line 2: invalid UTF-8 at byte 2 (0xff)"},
    {"TruncatedSequenceAtTheEndOfALine",
     {},
     "ok\n\xe2\x82\n",
     "[\"ok\"]\n",
     1,
     "line 2: invalid UTF-8 at byte 1 (0xe2)"},
    {"EncodedSurrogateIsInvalid", {}, "\xed\xa0\x80\n", "", 1, "line 1: invalid UTF-8 at byte 1 (0xed)"},
    {"OverlongEncodingIsInvalid", {}, "ab\xc0\xaf\n", "", 1, "line 1: invalid UTF-8 at byte 3 (0xc0)"},
    {"InvalidUtf8ArgumentIsReportedOthersStillSplit",
     {"-s", ",", "a,b", "\xf4\x90\x80\x80", "c"},
     "",
     "[\"a\", \"b\"]\n[\"c\"]\n",
     1,
     "qvk-split: argument 4: invalid UTF-8 at byte 1 (0xf4)"},
    {"VerboseShowsTheListingOnStderrOnly",
     {"--verbose", "-s", ",", "a,b"},
     "",
     "[\"a\", \"b\"]\n",
     0,
     "QVKHelperInitialize*: LSL_String meth .ctor"},
    {"UnknownOptionIsAUsageError", {"-x", "a"}, "", "", 2, "unknown option -x"},
    {"MissingValueIsAUsageError", {"a", "-s"}, "", "", 2, "-s needs a value"},
    {"InvalidUtf8SeparatorIsAUsageError", {"-s", "\xff", "a"}, "", "", 2, "the value of -s (argument 2)"},
};

void PrintTo(const CliCase &c, std::ostream *os)
{
    *os << c.name;
}

class Cli : public testing::TestWithParam<CliCase>
{
};

// Runs qvk-split with `input` on its standard input, through a shell that redirects it
// from a file (the harness passes no standard input of its own).
harness::ProcessResult RunSplit(const std::vector<std::string> &args, const std::string &input)
{
    const std::string inputFile = testing::TempDir() + "qvk-split-input-" + std::to_string(getpid());
    FILE *f = fopen(inputFile.c_str(), "wb");
    if (f == nullptr) {
        return {-1, "", "cannot write " + inputFile};
    }
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    std::vector<std::string> argv = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", inputFile, QVK_SPLIT};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::ProcessResult r = harness::RunProcess(argv);
    remove(inputFile.c_str());
    return r;
}

TEST_P(Cli, PrintsExactlyTheListsAndStatus)
{
    const CliCase &c = GetParam();
    const harness::ProcessResult r = RunSplit(c.args, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.errHas.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Split, Cli, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CliCase> &info) { return std::string(info.param.name); });

TEST(CliHelp, DocumentsOptionsAndRulesWithoutSplitting)
{
    const harness::ProcessResult r = RunSplit({"--help", "-s", ",", "a,b"}, "");
    EXPECT_EQ(r.status, 0);
    for (const char *part : {"usage: qvk-split", "--separator", "--spacer", "--keep-nulls", "--json", "UTF-16",
                             "first that matches wins"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(r.out.find("QVKHelperInitialize"), std::string::npos);
    EXPECT_EQ(r.out.find("\n[\"a\", \"b\"]\n"), std::string::npos) << "the subject was split too";
}

// A split can cut a surrogate pair when a delimiter is a lone surrogate (no UTF-8 input
// can name one, so engines reach this and the CLI does not): both forms must show the
// halves as escapes, and keep an intact pair as it is.
TEST(ListFormat, EscapesLoneSurrogatesAndKeepsPairs)
{
    harness::GcUnsafe unsafe;
    using harness::Kind;
    MonoArray *list = harness::NewList(
        {{Kind::Lsl, u"a\xd83d"}, {Kind::Lsl, u"\xde00z"}, {Kind::Lsl, u"\xd83d\xde00"}, {Kind::Lsl, u"\x1f"}});
    void *args[] = {list};
    MonoObject *lsl = harness::Invoke("QVKHost.ListFormat:Lsl(object[])", args);
    MonoObject *json = harness::Invoke("QVKHost.ListFormat:Json(object[])", args);
    ASSERT_NE(lsl, nullptr);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(harness::Text((MonoString *)lsl), u"[\"a\\ud83d\", \"\\ude00z\", \"\xd83d\xde00\", \"\\u001f\"]");
    EXPECT_EQ(harness::Text((MonoString *)json), u"[\"a\\ud83d\",\"\\ude00z\",\"\xd83d\xde00\",\"\\u001f\"]");
}

}  // namespace
