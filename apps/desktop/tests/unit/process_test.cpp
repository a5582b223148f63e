#include "base/process.hpp"
#include "base/utf8.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <thread>

#include "process_test_support.hpp"

namespace brindle::base {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

SpawnOptions sh(const std::string& script, std::vector<std::string> extra = {}) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script, "sh"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.out = Sink::pipe();
    options.err = Sink::pipe();
    return options;
}

Collected run(const SpawnOptions& options) {
    auto child = Child::spawn(options);
    EXPECT_TRUE(child.has_value()) << child.error();
    auto done = child->collect();
    EXPECT_TRUE(done.has_value()) << done.error();
    return *done;
}

// Waits (a few seconds at most) until no process with this id exists any more, zombies
// included; returns whether it went away.
bool gone(pid_t pid) {
    for (int i = 0; i < 250; ++i) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(Process, ArgumentsArriveByteForByteOneEach) {
    const std::vector<std::string> args = {"",          "two words",          "tab\there",
                                           "new\nline", "not utf-8 \xff\xfe", "'\"$HOME`;|*"};
    auto done = run(sh("for a in \"$@\"; do printf '[%s]' \"$a\"; done", args));
    std::string expected;
    for (const auto& a : args) {
        expected += "[" + a + "]";
    }
    EXPECT_EQ(done.out, expected);
    EXPECT_TRUE(done.status.success());
}

TEST(Process, EnvironmentIsInheritedWithOverridesInOrder) {
    ::setenv("BRINDLE_PROCESS_TEST_INHERITED", "from parent", 1);
    auto options = sh("printf '%s|%s|%s' \"$BRINDLE_PROCESS_TEST_INHERITED\" \"$A\" \"$B\"");
    options.env = {{"A", "first"}, {"B", "only"}, {"A", "second"}};
    EXPECT_EQ(run(options).out, "from parent|second|only");

    // With the environment cleared the child sees the given pairs and nothing else.
    options = sh("env");
    options.program = "/usr/bin/env";
    options.args = {};
    options.clear_env = true;
    options.env = {{"ONLY", "this"}, {"PATH", "/nowhere"}};
    EXPECT_EQ(run(options).out, "ONLY=this\nPATH=/nowhere\n");
    ::unsetenv("BRINDLE_PROCESS_TEST_INHERITED");
}

TEST(Process, WorkingDirectoryAndNullInput) {
    TempDir dir;
    auto options = sh("pwd; cat; echo end");
    options.cwd = dir.path();
    // cat reads the null device and ends at once, rather than waiting on the test's stdin.
    EXPECT_EQ(run(options).out, std::filesystem::canonical(dir.path()).string() + "\nend\n");

    options.cwd = dir / "missing";
    auto child = Child::spawn(options);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(Process, SpawnFailuresCarryTheSystemsText) {
    TempDir dir;
    testing::write_file(dir / "not-executable", "#!/bin/sh\n");
    std::filesystem::create_directory(dir / "a-directory");
    const struct {
        std::filesystem::path program;
        const char* error;
    } cases[] = {
        {dir / "missing", "No such file or directory"},
        {dir / "not-executable", "Permission denied"},
        {dir / "a-directory", "Permission denied"},
        {"", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SpawnOptions options;
        options.program = c.program;
        auto child = Child::spawn(options);
        ASSERT_FALSE(child.has_value()) << c.program;
        EXPECT_EQ(child.error(), c.error) << c.program;
    }
}

TEST(Process, OutputToGivenDescriptorsAndNull) {
    TempDir dir;
    int log = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    UniqueFd owner(log);
    // As the launcher does: standard output a copy of the log descriptor, error the log.
    auto options = sh("echo out; echo err >&2");
    options.out = Sink::to_fd(log);
    options.err = Sink::to_fd(log);
    auto done = run(options);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(testing::read_file(dir / "log"), "out\nerr\n");
    // The descriptor lent to the child is still the caller's and still open.
    EXPECT_GE(::fcntl(log, F_GETFD), 0);

    options.out = Sink::null();
    options.err = Sink::pipe();
    EXPECT_EQ(run(options).err, "err\n");
    EXPECT_EQ(testing::read_file(dir / "log"), "out\nerr\n");
}

TEST(Process, NoDescriptorOfTheParentLeaksIntoAChild) {
    TempDir dir;
    UniqueFd own(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Another child's capture pipes are open in the parent while this one starts.
    auto other = Child::spawn(sh("sleep 5"));
    ASSERT_TRUE(other.has_value());
    std::vector<int> watched = {own.get(), other->stdout_pipe().get(), other->stderr_pipe().get()};
    std::string script;
    for (int fd : watched) {
        script += "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo leaked " +
                  std::to_string(fd) + ";";
    }
    auto done = run(sh(script));
    EXPECT_EQ(done.out, "");
    (void)other->kill(SIGKILL);
}

TEST(Process, SignalsAreResetForTheChild) {
    // A parent that ignores SIGPIPE must not hand that on.
    struct sigaction old {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);

    SpawnOptions options;
    options.program = "/bin/sed";
    options.args = {"-n", "s/^Sig\\(Blk\\|Ign\\):\\t//p", "/proc/self/status"};
    options.out = Sink::pipe();
    auto done = run(options);

    ::sigaction(SIGPIPE, &old, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::istringstream masks(done.out);
    std::uint64_t blocked = ~0ull, ignored = ~0ull;
    masks >> std::hex >> blocked >> ignored;
    EXPECT_EQ(blocked, 0u);
    // Signals 1 to 31; the ones above are the C library's own business.
    EXPECT_EQ(ignored & 0x7fffffffu, 0u) << done.out;
}

TEST(Process, ExitStatusTellsCodeFromSignal) {
    auto done = run(sh("exit 3"));
    EXPECT_FALSE(done.status.success());
    EXPECT_EQ(done.status.code(), 3);
    EXPECT_EQ(done.status.signal(), std::nullopt);
    EXPECT_EQ(done.status.describe(), "exit status: 3");

    done = run(sh("kill -TERM $$"));
    EXPECT_TRUE(done.status.is_signal());
    EXPECT_EQ(done.status.signal(), SIGTERM);
    EXPECT_EQ(done.status.describe(), "signal: 15 (SIGTERM)");

    EXPECT_EQ(ExitStatus::exited(0).describe(), "exit status: 0");
    EXPECT_EQ(ExitStatus::signaled(SIGKILL).describe(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(ExitStatus::signaled(SIGSEGV).describe(), "signal: 11 (SIGSEGV)");
}

TEST(Process, TryWaitWaitAndKill) {
    auto child = Child::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(child.has_value());
    auto early = child->try_wait();
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(*early, std::nullopt);

    ASSERT_TRUE(child->kill(SIGKILL).has_value());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
    // Once reaped, the status stays and the pid is never signalled again.
    EXPECT_EQ(child->try_wait().value(), status.value());
    EXPECT_EQ(child->kill(SIGKILL).error(), "No such process");
}

TEST(Process, NewProcessGroupAndGroupKill) {
    auto options = sh("sleep 30 & echo $!; wait");
    options.new_process_group = true;
    auto child = Child::spawn(options);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(::getpgid(child->pid()), child->pid());

    // Read the background sleep's pid, then end the whole group.
    std::string line;
    char c;
    while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') {
        line += c;
    }
    pid_t grandchild = std::stoi(line);
    EXPECT_EQ(::getpgid(grandchild), child->pid());
    ASSERT_TRUE(child->kill_group(SIGTERM).has_value());
    auto done = child->collect();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status.signal(), SIGTERM);
    EXPECT_TRUE(gone(grandchild));

    // Without the option the child stays in the parent's group.
    auto same = Child::spawn(sh("true"));
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(::getpgid(same->pid()), ::getpgrp());
    (void)same->wait();
}

TEST(Process, CollectReadsBothPipesWithoutDeadlock) {
    // Each stream far exceeds a pipe's buffer, and they are written interleaved: reading
    // one to its end before the other would hang.
    const std::string line(80, 'x');
    auto done =
        run(sh("i=0; while [ $i -lt 2000 ]; do echo $1; echo $1 >&2; i=$((i+1)); done", {line}));
    // $1 is the 80-character line.
    EXPECT_EQ(done.out.size(), 2000u * 81);
    EXPECT_EQ(done.err.size(), 2000u * 81);
}

TEST(Process, CollectUntilCases) {
    // Ends in time: all of its output is there.
    auto child = Child::spawn(sh("echo hello; echo there >&2"));
    ASSERT_TRUE(child.has_value());
    auto done = child->collect_until(std::chrono::steady_clock::now() + 5s, 50ms);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->out, "hello\n");
    EXPECT_EQ(done->err, "there\n");

    // Ended with its output still in the pipe when the deadline has already passed: that
    // output is read all the same.
    child = Child::spawn(sh("echo late"));
    ASSERT_TRUE(child.has_value());
    while (!child->try_wait().value()) {
        std::this_thread::sleep_for(5ms);
    }
    done = child->collect_until(std::chrono::steady_clock::now() - 1s, 50ms);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->out, "late\n");

    // Still running at the deadline: "timed out", and the child is left to the caller.
    child = Child::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(child.has_value());
    done = child->collect_until(std::chrono::steady_clock::now() + 200ms, 50ms);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "timed out");
    EXPECT_EQ(child->try_wait().value(), std::nullopt);
    (void)child->kill(SIGKILL);
    (void)child->wait();

    // Ended, but a grandchild holds the pipe open: what was written is returned by the
    // deadline rather than when the grandchild lets go.
    auto options = sh("sleep 30 & echo done");
    options.new_process_group = true;
    child = Child::spawn(options);
    ASSERT_TRUE(child.has_value());
    done = child->collect_until(std::chrono::steady_clock::now() + 500ms, 50ms);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->out, "done\n");
    EXPECT_TRUE(done->status.success());
    (void)child->kill_group(SIGKILL);
}

TEST(Process, DroppingARunningChildDoesNotBlockAndStillReapsIt) {
    pid_t pid;
    {
        auto child = Child::spawn(sh("exec sleep 30"));
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
    }
    // The handle is gone; the child still runs.
    ASSERT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    // Reaped in the background: no zombie stays behind.
    EXPECT_TRUE(gone(pid));

    // Moving a handle moves the child: only the new owner waits for it.
    auto first = Child::spawn(sh("exit 4"));
    ASSERT_TRUE(first.has_value());
    Child second = std::move(*first);
    EXPECT_EQ(second.wait().value().code(), 4);
}

TEST(ProcessText, Utf8ValidityAndLossyDecoding) {
    const struct {
        std::string bytes;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x90\x8d", true,
         "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x90\x8d"},
        {"a\xff"
         "b",
         false,
         "a\xef\xbf\xbd"
         "b"},
        // A truncated sequence is one replacement, not one per byte.
        {"\xe2\x80", false, "\xef\xbf\xbd"},
        {"\xf0\x9f\x90", false, "\xef\xbf\xbd"},
        // Surrogates, overlong forms and code points past U+10FFFF are ill-formed.
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xe2\x80"
         "x",
         false,
         "\xef\xbf\xbd"
         "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(ProcessText, TrimRemovesUnicodeWhiteSpace) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  /usr/bin:/bin \n", "/usr/bin:/bin"},
        {"inner  space", "inner  space"},
        {"\xc2\xa0no-break\xe3\x80\x80", "no-break"},
        {"\xe2\x80\x83"
         "em space",
         "em space"},
        // Not white space: a replacement character, and a lone continuation byte.
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"x\x80", "x\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace brindle::base
