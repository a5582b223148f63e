/*
 * Checks how a Python interpreter is picked from a search path, how child programs are run and how
 * their output becomes error text. The discovery tests fill a scratch directory with links to one
 * fixture and steer each link through its own conf file. The run tests drive /bin/sh scripts, and
 * the probe tests need a working /usr/bin/python3. Most expectations are exact strings, so a
 * change of wording or of the six-line limit in the runtime code has to be repeated here.
 */
#include "runtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "process_test_support.hpp"

namespace brindle::runtime {
namespace {

namespace fs = std::filesystem;
using testing::kFixtures;
using testing::TempDir;
using Version = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// The error text of a result, or a marker that it succeeded.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
    // Calling error() on a result that holds a value is undefined, so success is turned into text
    // that fails the comparison visibly.
    return result ? std::string("(succeeded)") : result.error();
}

// White space around the pair is accepted, but between the numbers there must be exactly one
// space, so a tab or two spaces fail. A plus sign and leading zeros are allowed. The largest minor
// version accepted is 4294967295, the top of a 32-bit unsigned number; one more gives no version
// instead of wrapping to 0.
TEST(ParseVersion, AcceptsTwoUnsignedNumbersAroundOneSpace) {
    const struct {
        const char* output;
        Version expected;
    } cases[] = {
        {"3 12", std::pair(3u, 12u)},
        {"  3 13\n", std::pair(3u, 13u)},
        {"+3 +12", std::pair(3u, 12u)},
        {"03 012", std::pair(3u, 12u)},
        {"3 4294967295", std::pair(3u, 4294967295u)},
        {"3 4294967296", std::nullopt},  // past 32 bits
        {"3 12 extra", std::nullopt},    // a second space
        {"3  12", std::nullopt},
        {"-3 12", std::nullopt},
        {"3 -12", std::nullopt},
        {"3.12", std::nullopt},
        {"3\t12", std::nullopt},
        {"+ 12", std::nullopt},
        {"3 ", std::nullopt},
        {"", std::nullopt},
        {"Python 3.12.1", std::nullopt},
    };
    for (const auto& c : cases) {
        // The input is printed between quotes so that an empty or blank case can still be
        // recognised in a failure message.
        EXPECT_EQ(parse_version(c.output), c.expected) << '"' << c.output << '"';
    }
}

// A scratch directory of fake interpreters, each a link to the fixture with its own
// behaviour in "<name>.conf".
class Discovery : public ::testing::Test {
  protected:
    // The link's name is what ties it to its conf file, so one fixture can act as several
    // interpreters at once. Creating a link throws if the name is already there, so a directory
    // that is reused has to be emptied first.
    void add(const std::string& name, const std::string& conf) {
        fs::create_symlink(kFixtures / "fake-python", bin / name);
        testing::write_file(bin / (name + ".conf"), conf);
    }
    // Keeps the file name alone, so a table can name the expected winner without knowing the
    // scratch directory.
    std::optional<std::string> found(std::chrono::milliseconds limit = kVersionProbeLimit) {
        auto python = find_python(bin.string(), limit);
        return python ? std::optional(python->filename().string()) : std::nullopt;
    }

    // Must stay declared before bin: members are initialised in declaration order, and bin takes
    // its path from here.
    TempDir dir;
    fs::path bin = dir.path();
};

// A candidate that fails is passed over instead of ending the search. With python3 printing 3 11
// and python printing 3 13, the result is python. With python3.13 printing the right text but
// exiting with 1, the result is python3.
TEST_F(Discovery, Table) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> pythons;
        std::optional<std::string> expected;
    } cases[] = {
        {"python3 too old, python new enough",
         {{"python3", "VERSION_OUT='3 11'"}, {"python", "VERSION_OUT='3 13'"}},
         "python"},
        {"the most specific name is tried first",
         {{"python3.12", "VERSION_OUT='3 12'"}, {"python3.13", "VERSION_OUT='3 13'"}},
         "python3.13"},
        {"warnings on standard error are ignored",
         {{"python3.14", "VERSION_ERR='DeprecationWarning: site' VERSION_OUT='3 14'"}},
         "python3.14"},
        {"a later major version is accepted", {{"python3", "VERSION_OUT='4 0'"}}, "python3"},
        {"3 12 followed by more text", {{"python3.12", "VERSION_OUT='3 12 extra'"}}, {}},
        {"a negative major", {{"python3.12", "VERSION_OUT='-3 12'"}}, {}},
        {"dotted", {{"python3.12", "VERSION_OUT='3.12'"}}, {}},
        {"only 3.11", {{"python3", "VERSION_OUT='3 11'"}, {"python", "VERSION_OUT='2 7'"}}, {}},
        {"right output, failing status",
         {{"python3.13", "VERSION_OUT='3 13' VERSION_EXIT=1"}, {"python3", "VERSION_OUT='3 12'"}},
         "python3"},
        {"output that is not UTF-8", {{"python3.13", "VERSION_OUT=$(printf '3 1\\3772')"}}, {}},
        {"nothing at all", {}, {}},
    };
    for (const auto& c : cases) {
        // The cases share one fixture object, so links left from the case before would still be
        // candidates. Removing a link leaves the fixture it points to alone.
        for (const auto& entry : fs::directory_iterator(bin)) {
            fs::remove(entry.path());
        }
        for (const auto& [name, conf] : c.pythons) {
            add(name, conf);
        }
        EXPECT_EQ(found(), c.expected) << c.what;
    }
}

// The hanging candidate has the more specific, higher name, so it is met before python3.13.
// Without a limit on each probe the search would not get that far.
TEST_F(Discovery, HangingCandidateIsPassedOver) {
    add("python3.14", "HANG=1");
    add("python3.13", "VERSION_OUT='3 13'");
    // The limit only has to end the hanging probe; it is long enough for a healthy probe on
    // a loaded machine.
    EXPECT_EQ(found(std::chrono::seconds(3)), "python3.13");
}

TEST_F(Discovery, ReturnsThePathAsFoundAndRunsWithTheShellsOwnEnvironment) {
    add("python3.13", "VERSION_OUT='3 13'");
    // This conf sits beside the per-name one and gives the fixture a log file, whose line holds
    // the name it was called by, its arguments and its PATH, separated by tabs.
    testing::write_file(bin / "fake.conf", "FAKE_LOG='" + (dir / "log").string() + "'\n");
    EXPECT_EQ(find_python(bin.string()), bin / "python3.13");
    // The search path is only where to look: the candidate inherits the shell's PATH.
    EXPECT_EQ(testing::read_file(dir / "log"), std::string("python3.13\t-c\t") + kVersionScript +
                                                   "\tPATH=" + std::getenv("PATH") + "\n");
}

// Leaves the working directory unset; a test that needs one assigns cwd afterwards.
Command sh(const std::string& script) {
    return {"/bin/sh", {"-c", script}, std::nullopt};
}

TEST(Run, SucceedsQuietlyAndSetsOnlyPath) {
    EXPECT_TRUE(run(sh("echo lots of output; echo and errors >&2"), "/usr/bin").has_value());

    ::setenv("BRINDLE_RUN_TEST", "inherited", 1);
    TempDir dir;
    // A successful run hands back no output, so the script fails on purpose: its standard error
    // then returns inside the error message, where the PATH, the inherited variable and the
    // directory can be read.
    auto command = sh("echo \"$PATH\" >&2; echo \"$BRINDLE_RUN_TEST\" >&2; pwd >&2; exit 1");
    command.cwd = dir.path();
    auto result = run(command, "/search/one:/search/two");
    ::unsetenv("BRINDLE_RUN_TEST");
    ASSERT_FALSE(result.has_value());
    // The new shell prints the physical directory, while the scratch path may lead through a link,
    // so the expected path is resolved first.
    EXPECT_EQ(result.error(), "\"/bin/sh\" failed: /search/one:/search/two\ninherited\n" +
                                  fs::canonical(dir.path()).string());
}

// The explanation is taken from standard error, then standard output, then the exit status or
// signal. The traceback case writes 11 non-blank lines: the heading, f1 to f9 and the ValueError.
// The last six are therefore f5 to f9 and the ValueError, with the carriage returns gone.
TEST(Run, FailureMessages) {
    const struct {
        const char* what;
        std::string script;
        std::string message;
    } cases[] = {
        {"long traceback: its last six non-blank lines",
         "echo 'Traceback (most recent call last):' >&2;"
         "for i in 1 2 3 4 5 6 7 8 9; do printf '  File \"f%d.py\"\\r\\n\\n' $i >&2; done;"
         "echo '   ' >&2; printf 'ValueError: bad wheel' >&2; exit 1",
         "\"/bin/sh\" failed:   File \"f5.py\"\n  File \"f6.py\"\n  File \"f7.py\"\n"
         "  File \"f8.py\"\n  File \"f9.py\"\nValueError: bad wheel"},
        {"blank standard error: standard output explains",
         "echo 'no space left on device'; echo '  ' >&2; exit 2",
         "\"/bin/sh\" failed: no space left on device"},
        {"invalid UTF-8 is replaced", "printf 'bad \\377 byte' >&2; exit 1",
         "\"/bin/sh\" failed: bad \xef\xbf\xbd byte"},
        {"silent failure: the exit status", "exit 3", "\"/bin/sh\" failed: exit status: 3"},
        {"killed by a signal", "kill -KILL $$", "\"/bin/sh\" failed: signal: 9 (SIGKILL)"},
        {"killed after explaining", "echo 'out of memory' >&2; kill -KILL $$",
         "\"/bin/sh\" failed: out of memory"},
    };
    for (const auto& c : cases) {
        auto result = run(sh(c.script), "/usr/bin:/bin");
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.message) << c.what;
    }
}

// The name is escaped, so a newline or a stray byte in a path cannot break up the message. The
// directory case exists but cannot be executed, which gives a different system error from a
// missing file.
TEST(Run, ProgramThatCannotStartIsNamedQuoted) {
    TempDir dir;
    const struct {
        fs::path program;
        std::string message;
    } cases[] = {
        {"/nonexistent/uv", "\"/nonexistent/uv\" could not be started: No such file or directory"},
        {"/no/say \"hi\"\\\n\xff",
         "\"/no/say \\\"hi\\\"\\\\\\n\\xFF\" could not be started: No such file or directory"},
        {dir.path(), "\"" + dir.path().string() + "\" could not be started: Permission denied"},
    };
    for (const auto& c : cases) {
        auto result = run({c.program, {}, std::nullopt}, "/usr/bin");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.message);
    }
}

TEST(Probe, ReturnsTrimmedOutputWithEnvironmentInOrder) {
    const fs::path python = "/usr/bin/python3";
    // Trimming applies to the whole output, not to each line: the spaces before "first" and after
    // "second" go because they stand at the two ends, and the newline between the words stays.
    auto two = probe(python, {}, "print('  first'); print('second  '); print()");
    EXPECT_EQ(two, "first\nsecond");

    ::setenv("BRINDLE_PROBE_TEST", "inherited", 1);
    auto env = probe(python, {{"A", "early"}, {"B", "b"}, {"A", "late"}},
                     "import os; print(os.environ['A'], os.environ['B'], "
                     "os.environ['BRINDLE_PROBE_TEST'], os.environ.get('PATH'))");
    ::unsetenv("BRINDLE_PROBE_TEST");
    // Later pairs win, the rest is inherited, and no PATH is set beyond the shell's own.
    EXPECT_EQ(env, std::string("late b inherited ") + std::getenv("PATH"));

    // Writing to the buffer bypasses Python's text encoding, so a raw 0xFF byte really reaches the
    // pipe; it comes back as U+FFFD. The expected literal is split because a "b" straight after
    // \xbd would be read as another hex digit.
    EXPECT_EQ(probe(python, {}, "import sys; sys.stdout.buffer.write(b'a\\xffb')"),
              "a\xef\xbf\xbd"
              "b");
}

TEST(Probe, Failures) {
    const fs::path python = "/usr/bin/python3";
    auto failed = probe(python, {},
                        "import sys\n"
                        "for i in range(10): print('line', i, file=sys.stderr)\n"
                        "sys.exit(1)");
    EXPECT_EQ(error_of(failed), "line 4\nline 5\nline 6\nline 7\nline 8\nline 9");

    // No prefix, and empty when the snippet said nothing on standard error.
    EXPECT_EQ(error_of(probe(python, {}, "print('stdout only'); raise SystemExit(2)")), "");

    auto traceback = probe(python, {}, "import nonexistent_module_for_brindle");
    // 35 characters are the heading and its newline. Finding it at the start shows that this short
    // traceback fits within the six-line limit.
    EXPECT_EQ(error_of(traceback).substr(0, 35), "Traceback (most recent call last):\n");
    EXPECT_TRUE(error_of(traceback).ends_with(
        "ModuleNotFoundError: No module named 'nonexistent_module_for_brindle'"));

    // Unlike the messages of run, the program's path appears here without quotes.
    EXPECT_EQ(error_of(probe("/nonexistent/python3", {}, "pass")),
              "/nonexistent/python3: No such file or directory");
}

// Blank lines are dropped before counting: 1 to 7 with blanks between them are seven lines, so
// just the 1 is lost. A final "\r" without a line feed stays, and "\r\r\n" loses one carriage
// return.
TEST(Tail, KeepsTheLastSixNonBlankLines) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"\n\n  \n\t\n", ""},
        {"one", "one"},
        {"one\n", "one"},
        {"1\n2\n3\n4\n5\n6\n7\n8", "3\n4\n5\n6\n7\n8"},
        {"1\n\n2\n  \n3\n4\n5\n6\n7\n\n", "2\n3\n4\n5\n6\n7"},
        // Lines are not trimmed; only a carriage return before a line feed goes.
        {"  indented  \r\nlast\r", "  indented  \nlast\r"},
        {"a\r\r\nb", "a\r\nb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tail(c.in), c.out) << c.in;
    }
}

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"/usr/bin/uv", "\"/usr/bin/uv\""},
        {"/Users/me/My Apps/it's", "\"/Users/me/My Apps/it's\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tn\nr\r0", "\"t\\tn\\nr\\r0\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"esc\x1b del\x7f c1\xc2\x85", "\"esc\\u{1b} del\\u{7f} c1\\u{85}\""},
        {"caf\xc3\xa9 \xe2\x80\x94 ok", "\"caf\xc3\xa9 \xe2\x80\x94 ok\""},
        {"bad\xff\xe2\x80", "\"bad\\xFF\\xE2\\x80\""},
    };
    for (const auto& c : cases) {
        // The qualified name turns off argument-dependent lookup, which for a std::string could
        // also bring in std::quoted.
        EXPECT_EQ(runtime::quoted(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace brindle::runtime
