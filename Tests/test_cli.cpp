// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The host programs, run as a user runs them: arguments and standard input in, exact
// lines and the exit status out. Every case compares stdout whole, so a line of the
// library's method listing that leaked onto it fails every case. Then how the programs
// and the test harness fail: broken pipes, full disks, unreadable input, bad arguments
// and exceptions that reach the host.
#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace
{

std::string Repeat(const std::string &s, int n)
{
    std::string out;
    out.reserve(s.size() * (size_t)n);
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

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
    // Input and output go through blocks of 64 KB: lines that straddle a block, a line
    // longer than one (the buffer grows), an element longer than an output block, and
    // non-ASCII text whose line began in an earlier block.
    {"StdinLinesAcrossAndBeyondTheBlocks",
     {"-s", ","},
     Repeat("x,y\n", 20000) + Repeat("ab,", 30000) + "\n" + Repeat("z", 100000) + "\n" + Repeat("\xc3\xa9,", 40000) +
         "\nend",
     Repeat("[\"x\", \"y\"]\n", 20000) + "[" + Repeat("\"ab\", ", 29999) + "\"ab\"]\n[\"" + Repeat("z", 100000) +
         "\"]\n[" + Repeat("\"\xc3\xa9\", ", 39999) + "\"\xc3\xa9\"]\n[\"end\"]\n",
     0,
     ""},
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
    for (const char *part : {"usage: qvk-split", "-h, --help", "--version", "--separator", "--spacer", "--keep-nulls",
                             "--json", "UTF-16", "first that matches wins", "Exit status"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(r.out.find("QVKHelperInitialize"), std::string::npos);
    EXPECT_EQ(r.out.find("\n[\"a\", \"b\"]\n"), std::string::npos) << "the subject was split too";
}

// The options a help text names: words that start with - or -- after a blank, a bracket, a
// bar or a comma ("-s", "--keep-nulls"), and a bare "--" between blanks.
std::set<std::string> OptionsNamedIn(const std::string &text)
{
    std::set<std::string> options;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool afterBoundary = i == 0 || strchr(" \t\n[|,", text[i - 1]) != nullptr;
        if (text[i] != '-' || !afterBoundary) {
            continue;
        }
        size_t end = i + (text.compare(i, 2, "--") == 0 ? 2 : 1);
        while (end < text.size() && (islower((unsigned char)text[end]) || text[end] == '-')) {
            ++end;
        }
        const std::string word = text.substr(i, end - i);
        const bool bare = word == "--" && end < text.size() && strchr(" \n", text[end]) != nullptr;
        if (bare || (word.size() > 1 && islower((unsigned char)word.back()))) {
            options.insert(word);
        }
        i = end;
    }
    return options;
}

// The text of a manual page's source as it reads: a minus for each \- and no font changes
// (\fB, \fI, \fR, \fP).
std::string ManPageText(std::string page)
{
    std::string text;
    for (size_t i = 0; i < page.size(); ++i) {
        if (page.compare(i, 2, "\\-") == 0) {
            text += '-';
            i += 1;
        } else if (page.compare(i, 2, "\\f") == 0 && i + 2 < page.size()) {
            i += 2;
        } else {
            text += page[i];
        }
    }
    return text;
}

// The manual page is kept by hand beside docs/QVK-SPLIT.md: every option the program's own
// help names must be in it too.
TEST(CliHelp, EveryOptionOfTheHelpIsInTheManPage)
{
    std::ifstream file(QVK_MAN_PAGE);
    ASSERT_TRUE(file) << QVK_MAN_PAGE;
    const std::string page =
        ManPageText(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
    const harness::ProcessResult r = RunSplit({"--help"}, "");
    ASSERT_EQ(r.status, 0);
    const std::set<std::string> options = OptionsNamedIn(r.out);
    // The premise: the help names the options the program has, short and long.
    for (const char *option : {"-s", "--separator", "--keep-nulls", "--json", "--version", "--"}) {
        ASSERT_EQ(options.count(option), 1u) << option << " not found in --help";
    }
    const std::set<std::string> inPage = OptionsNamedIn(page);
    for (const std::string &option : options) {
        EXPECT_EQ(inPage.count(option), 1u) << option << " is in --help but not in " << QVK_MAN_PAGE;
    }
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

// ---- Failures: what each program prints and returns, and that none of them crashes ----

struct FailureCase {
    const char *name;
    // A bash command; $split, $bench and $probe name the programs. It runs in a fresh
    // directory of its own, with the runtime's crash reports enabled.
    const char *command;
    std::string out;    // the whole of stdout
    std::string err;    // the whole of stderr, or, with errThenUsage, its first line
    int status;         // the program's exit status (128 + signal when killed)
    bool errThenUsage;  // a usage message follows the first line
};

const std::string kBenchUsage = "usage: qvk-bench ";

const FailureCase kFailureCases[] = {
    // Killed by SIGPIPE, as cat is: the pipeline's reader went away after one line.
    {"SplitClosedPipeEndsQuietly", "yes a,b | head -n 300000 | \"$split\" -s , | head -n 1; exit ${PIPESTATUS[2]}",
     "[\"a\", \"b\"]\n", "", 141, false},
    {"SplitFullDiskIsAWriteError", "\"$split\" -s , a,b >/dev/full", "",
     "qvk-split: write error: No space left on device\n", 1, false},
    {"SplitClosedStdoutIsAWriteError", "\"$split\" -s , a,b >&-", "", "qvk-split: write error: Bad file descriptor\n",
     1, false},
    {"SplitDirectoryAsStdinCannotBeRead", "\"$split\" -s , < /", "",
     "qvk-split: cannot read standard input: Is a directory\n", 1, false},
    {"SplitVersionIsTheProjectVersion", "\"$split\" --version", "qvk-split " QVK_VERSION "\n", "", 0, false},
    {"BenchRoundsNotANumber", "\"$bench\" --rounds abc", "",
     "qvk-bench: --rounds needs a positive whole number, not 'abc'", 2, true},
    {"BenchRoundsZero", "\"$bench\" --rounds 0", "", "qvk-bench: --rounds needs a positive whole number, not '0'", 2,
     true},
    {"BenchSampleTimeNotANumber", "\"$bench\" --quick --sample-ms 1x", "",
     "qvk-bench: --sample-ms needs a positive number, not '1x'", 2, true},
    {"BenchUnknownOption", "\"$bench\" --quick --round 3", "", "qvk-bench: unknown option --round", 2, true},
    {"BenchMissingValue", "\"$bench\" --quick --rounds", "", "qvk-bench: --rounds needs a value", 2, true},
    {"BenchRowsNamingNoRow", "\"$bench\" --quick --rows ,", "",
     "qvk-bench: --rows names no row (rows: a b c c10k d d1k e1 e4 e16 f1 f2 empty)", 2, true},
    {"BenchUnknownRow", "\"$bench\" --quick --rows a,zz", "",
     "qvk-bench: no row 'zz' (rows: a b c c10k d d1k e1 e4 e16 f1 f2 empty)", 2, true},
    {"BenchRunsZero", "\"$bench\" --runs 0", "", "qvk-bench: --runs needs a positive whole number, not '0'", 2, true},
    // Every host program reports an exception from its managed Main through the same code.
    {"ManagedExceptionReachingTheHost", "\"$probe\" throws", "",
     "qvk_probe: System.InvalidOperationException: the call failed ---> System.FormatException: bad value\n", 3, false},
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostFailure : public testing::TestWithParam<FailureCase>
{
};

std::vector<std::string> CrashFilesIn(const std::string &dir)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::string(e->d_name).rfind("mono_crash", 0) == 0) {
                found.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    return found;
}

TEST_P(HostFailure, ExactMessageAndStatusNoCrash)
{
    const FailureCase &c = GetParam();
    std::string dir = testing::TempDir() + "qvk-failure-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // The suite sets MONO_DEBUG=no-gdb-backtrace, which also keeps the runtime from writing
    // its crash file: unset here, so that a crash would leave one.
    std::string script = "unset MONO_DEBUG; split=$1 bench=$2 probe=$3; cd \"$4\" || exit 99; ";
    script += c.command;
    const harness::ProcessResult r =
        harness::RunProcess({"/bin/bash", "-c", script, "bash", QVK_SPLIT, QVK_BENCH, QVK_PROBE, dir});

    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.errThenUsage) {
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1, kBenchUsage.size()), kBenchUsage) << r.err;
    } else {
        EXPECT_EQ(r.err, c.err);
    }
    for (const std::string *output : {&r.out, &r.err}) {
        for (const char *crash : {"Native Crash Reporting", "Got a SIG", "Stacktrace:"}) {
            EXPECT_EQ(output->find(crash), std::string::npos) << *output;
        }
    }
    const std::vector<std::string> crashFiles = CrashFilesIn(dir);
    EXPECT_TRUE(crashFiles.empty()) << crashFiles.front();
    for (const std::string &f : crashFiles) {
        remove((dir + "/").append(f).c_str());
    }
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Programs, HostFailure, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// A qvk-bench report read on its own: it opens with what it compares, keeps to 100
// columns, carries no line of the library's listing, and holds `table`.
void ExpectReportReadsAlone(const harness::ProcessResult &r, const char *headline, const char *table, size_t minLines)
{
    EXPECT_EQ(r.out.rfind(headline, 0), 0u) << r.out.substr(0, 300);
    EXPECT_EQ(r.out.find("QVKHelperInitialize"), std::string::npos);
    EXPECT_NE(r.out.find(table), std::string::npos);
    size_t lines = 0;
    for (size_t start = 0, end; start < r.out.size(); start = end + 1, ++lines) {
        end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        // Columns are characters: UTF-8 continuation bytes (10xxxxxx) start none.
        size_t columns = 0;
        for (unsigned char c : line) {
            columns += (c & 0xC0) != 0x80;
        }
        EXPECT_LE(columns, 100u) << line;
    }
    EXPECT_GT(lines, minLines) << r.out;
}

// The side-by-side report also says whose targets it measures against. A missed target
// fails only with --check, so a quick run exits 0 whatever the figures.
TEST(BenchReport, QuickRunReadsAlone)
{
    const harness::ProcessResult r = harness::RunProcess({QVK_BENCH, "--quick"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectReportReadsAlone(r, "qvk-bench: the qvkhelpers library's ParseString2List, through its public and raw",
                           "Targets, the project's own goals", 100);
}

// The other modes' quick runs, each in processes of their own, the same way.
struct BenchMode {
    const char *name;
    std::vector<std::string> args;
    const char *headline;
    const char *table;
    size_t minLines;
};

const BenchMode kBenchModes[] = {
    {"Threads",
     {"--threads", "--quick"},
     "qvk-bench --threads: calls per second of the qvkhelpers library's",
     "Scaling: calls per second with N threads over those with 1",
     60},
    {"Domains",
     {"--domains", "3", "--quick"},
     "qvk-bench --domains: the qvkhelpers library's ParseString2List",
     "Resident memory per live script domain",
     30},
};

// Names the case in test listings instead of its bytes.
void PrintTo(const BenchMode &m, std::ostream *os)
{
    *os << m.name;
}

class BenchModeReport : public testing::TestWithParam<BenchMode>
{
};

TEST_P(BenchModeReport, QuickRunReadsAlone)
{
    std::vector<std::string> argv = {QVK_BENCH};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const harness::ProcessResult r = harness::RunProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectReportReadsAlone(r, GetParam().headline, GetParam().table, GetParam().minLines);
}

INSTANTIATE_TEST_SUITE_P(Modes, BenchModeReport, testing::ValuesIn(kBenchModes),
                         [](const testing::TestParamInfo<BenchMode> &info) { return std::string(info.param.name); });

// The same description in-process: a thrown exception with an inner one, as the host and
// the harness's failure path see it.
TEST(DescribeException, ThrownExceptionInOneLineWithItsInnerOne)
{
    MonoObject *exc = nullptr;
    {
        harness::GcUnsafe unsafe;
        qvkhost::InvokeStatic(harness::Method("QVKTest.Throwing:Nested()"), nullptr, &exc);
        ASSERT_NE(exc, nullptr);
        EXPECT_EQ(qvkhost::DescribeException(exc),
                  "System.InvalidOperationException: the call failed ---> System.FormatException: bad value");
    }
    EXPECT_NONFATAL_FAILURE(harness::Invoke("QVKTest.Throwing:Nested()", nullptr),
                            "QVKTest.Throwing:Nested() threw System.InvalidOperationException: the call failed");
}

}  // namespace
