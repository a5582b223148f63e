/*
 * Runs a Stack against a shell script that stands in for Python, inside a scratch home under /tmp.
 * Creating the stack fixes the environment its programs get, port_and_token may replace the
 * default port, and start_launcher stores a child that leads its own process group. wait_for_api
 * then watches both the port and that child, and stop_launcher ends the group and empties the
 * handle. Signals and exits take effect with a delay, so the tests poll for them, partly through
 * /proc, which ties them to Linux.
 */
#include "stack.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brindle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string and no error. group_alive relies on this,
// because a process can vanish between the directory listing and the read.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A scratch home with a layout and a stand-in interpreter written per test.
class StackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
        // and not a literal.
        char pattern[] = "/tmp/brindle-stack-XXXXXX";
        root_ = ::mkdtemp(pattern);
        layout_.data_dir = root_ / ".brindle";
        layout_.log_dir = layout_.data_dir / "logs";
        layout_.resource_dir = root_ / "resources";
        // Creates the data directory on the way, and gives start_launcher a place to open its log.
        fs::create_directories(layout_.log_dir);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes the stand-in "python" as a shell script with the given body.
    fs::path python(const std::string& body) {
        // There is one such file per test, so a second call also replaces the program behind any
        // stack made earlier; finish with the first stack before writing the next body.
        const auto path = root_ / "python";
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    Stack stack(const fs::path& interpreter) {
        // The fixed search path becomes the PATH of the scripts, which is where they find tools
        // such as cat, dirname and sleep.
        return Stack::create(layout_, interpreter, "/usr/bin:/bin");
    }

    fs::path root_;
    Layout layout_;
};

// True while some process of the group runs; zombies waiting for a reaper do not count.
bool group_alive(pid_t pgid) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto stat = read_file(entry.path() / "stat");
        // The process name stands in parentheses and may itself contain spaces or a closing one,
        // so the fields are counted from the last. For "42 (a) b) S 1 42" the rest is "S 1 42":
        // state, parent and group.
        const auto close = stat.rfind(')');
        // Also passes over entries of /proc that are not processes, whose stat reads as empty.
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        pid_t group = 0;
        fields >> state >> ppid >> group;
        if (group == pgid && state != 'Z') {
            return true;
        }
    }
    return false;
}

// The interpreter path does not exist, and creation still succeeds: nothing is started at this
// point. 8710 is the port until port_and_token reads another.
TEST_F(StackTest, CreateSetsTheStackEnvironment) {
    const auto s = Stack::create(layout_, "/x/python3", "/a:/b");
    const base::EnvPairs expected = {
        {"PACKAGED", "1"},
        {"DIST_DIR", (layout_.resource_dir / "dist").string()},
        {"FRPC", (layout_.resource_dir / "frpc").string()},
        {"PATH", "/a:/b"},
    };
    EXPECT_EQ(s.env, expected);
    EXPECT_EQ(s.port, 8710);
    EXPECT_FALSE(s.launcher.has_value());
}

// The doubled backslash leaves \n for the shell's printf to turn into a line break. 70000 is above
// 65535, the largest 16-bit port, so the default stays while the token on the second line is still
// used. A third line is ignored, and no output at all counts as success with an empty token.
TEST_F(StackTest, PortAndTokenKeepsTheDefaultPortForBadLines) {
    struct Case {
        std::string printed;
        std::uint16_t port;
        std::string token;
    };
    const Case cases[] = {
        {"8711\\nsecret", 8711, "secret"},        {"70000\\nsecret", 8710, "secret"},
        {"port\\nsecret", 8710, "secret"},        {"", 8710, ""},
        {"8712\\nfirst\\nsecond", 8712, "first"},
    };
    for (const auto& c : cases) {
        auto s = stack(python("printf '" + c.printed + "'"));
        auto token = s.port_and_token();
        ASSERT_TRUE(token.has_value()) << c.printed;
        EXPECT_EQ(*token, c.token) << c.printed;
        EXPECT_EQ(s.port, c.port) << c.printed;
    }
}

TEST_F(StackTest, PortAndTokenPassesTheSnippetAndEnvironment) {
    // The snippet arrives as the second argument. The script writes beside itself, and the
    // directory of $0 is root_, where the test reads the files back. printf adds no newline, so
    // the comparison can be exact.
    auto s =
        stack(python("printf '%s' \"$2\" > \"$(dirname \"$0\")/snippet\"\n"
                     "printf '%s|%s' \"$PACKAGED\" \"$PATH\" > \"$(dirname \"$0\")/env\""));
    ASSERT_TRUE(s.port_and_token().has_value());
    EXPECT_EQ(read_file(root_ / "snippet"), kPortAndTokenSnippet);
    EXPECT_EQ(read_file(root_ / "env"), "1|/usr/bin:/bin");
}

TEST_F(StackTest, PortAndTokenReportsAFailingSnippet) {
    auto s = stack(python("echo 'ModuleNotFoundError: backend' >&2; exit 1"));
    EXPECT_EQ(s.port_and_token(), std::unexpected(std::string("ModuleNotFoundError: backend")));
}

TEST_F(StackTest, WaitForApiSucceedsOnceThePortAccepts) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address asks for port 0, so the kernel picks a free one; getsockname fetches the
    // number before it goes into the stack.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections into this backlog by itself, so no accept call is needed
    // for the wait to succeed.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    auto s = stack("/nonexistent");
    s.port = ntohs(address.sin_port);
    // Accepting is enough: nothing is ever sent or answered.
    EXPECT_TRUE(s.wait_for_api(5s).has_value());
    ::close(listener);
}

TEST_F(StackTest, WaitForApiGivesUpOnAClosedPort) {
    // No launcher was started, so nothing can end the wait early and it runs to its limit.
    auto s = stack("/nonexistent");
    s.port = 9;  // discard: nothing listens there on a test machine
    EXPECT_EQ(
        s.wait_for_api(300ms),
        std::unexpected(std::string("nothing answered on 127.0.0.1:9 — see supervisord.log")));
}

TEST_F(StackTest, WaitForApiNoticesALauncherThatExited) {
    struct Case {
        std::string launcher;
        std::string status;
    };
    const Case cases[] = {
        {"exit 1", "exit status: 1"},
        {"kill -KILL $$", "signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        auto s = stack(python(c.launcher));
        // A port that does not answer leaves the launcher's exit as what ends the wait. The 20
        // seconds are a ceiling, not the expected duration.
        s.port = 9;
        ASSERT_TRUE(s.start_launcher(layout_, "").has_value());
        EXPECT_EQ(s.wait_for_api(20s), std::unexpected("the launcher exited (" + c.status +
                                                       ") — see desktop.log and supervisord.log"));
    }
}

// The script counts its calls in a file: calls 1 to 3 print nothing, and call 4 prints the token,
// whose spaces are trimmed. The closing exit 0 matters, because the failed test in calls 1 to 3
// would otherwise give status 1, which is an error and not a reason to retry.
TEST_F(StackTest, LocalTokenRetriesWhileTheTokenIsEmpty) {
    // Empty three times, then the token.
    auto s =
        stack(python("n=$(cat \"$(dirname \"$0\")/count\" 2>/dev/null || echo 0); n=$((n+1))\n"
                     "echo $n > \"$(dirname \"$0\")/count\"\n"
                     "[ $n -gt 3 ] && echo ' tok '; exit 0"));
    EXPECT_EQ(s.local_token(), std::string("tok"));
    EXPECT_EQ(read_file(root_ / "count"), "4\n");
}

TEST_F(StackTest, LocalTokenGivesUpAndDoesNotRetryFailures) {
    auto empty = stack(python("exit 0"));
    EXPECT_EQ(
        empty.local_token(400ms),
        std::unexpected(std::string("the API started but no local device token was written")));

    // Passes no limit of its own: a failing program returns its standard error at once, while
    // empty output is asked for again until the limit.
    auto failing = stack(python("echo broken >&2; exit 3"));
    EXPECT_EQ(failing.local_token(), std::unexpected(std::string("broken")));
}

TEST_F(StackTest, StartLauncherRunsTheModuleInItsOwnGroupWithTheLog) {
    // ${AUTH_TOKEN-unset} tells an unset variable from an empty one, so the log shows that an
    // empty token is not passed on at all. The test's own environment must not define AUTH_TOKEN.
    // A group id equal to the pid shows that the launcher leads its group.
    auto s = stack(python(
        "echo \"args=$* cwd=$(pwd) token=${AUTH_TOKEN-unset} pgid=$(ps -o pgid= $$ | tr -d ' ')\"\n"
        "echo to-stderr >&2"));
    ASSERT_TRUE(s.start_launcher(layout_, "").has_value());
    const pid_t pid = s.launcher->pid();
    ASSERT_TRUE(s.launcher->wait().has_value());
    const auto log = read_file(layout_.log_dir / "desktop.log");
    EXPECT_NE(log.find("args=-m backend.services.launch cwd=" + layout_.data_dir.string() +
                       " token=unset pgid=" + std::to_string(pid)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("to-stderr"), std::string::npos);

    auto with_token = stack(python("echo \"token=$AUTH_TOKEN\""));
    ASSERT_TRUE(with_token.start_launcher(layout_, "s3cret").has_value());
    ASSERT_TRUE(with_token.launcher->wait().has_value());
    // Searches the log instead of comparing it whole, so the result does not depend on whether the
    // first launcher's lines are still there.
    EXPECT_NE(read_file(layout_.log_dir / "desktop.log").find("token=s3cret"), std::string::npos);
}

TEST_F(StackTest, StartLauncherFailures) {
    auto missing = stack(root_ / "no-python");
    auto started = missing.start_launcher(layout_, "");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "launcher: No such file or directory");

    // With a plain file in place of the directory, the log cannot be opened. That is reported
    // before any launcher is stored, so the handle stays empty.
    fs::remove_all(layout_.log_dir);
    std::ofstream(layout_.log_dir) << "a file where the log directory should be";
    auto unwritable = stack(python("exit 0"));
    started = unwritable.start_launcher(layout_, "");
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().starts_with("could not open the app log: ")) << started.error();
    EXPECT_FALSE(unwritable.launcher.has_value());
}

// Waits for the condition, polling; false when `limit` passed first.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the deadline is looked at, so one that already holds succeeds
    // even with a limit of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The number of live processes in the group.
std::size_t group_size(pid_t pgid) {
    return base::group_members(pgid).size();
}

TEST_F(StackTest, StopEndsAGroupThatObeysTerm) {
    // The launcher and a grandchild of its group; both end on SIGTERM, the launcher with
    // status 0 from its trap.
    auto s = stack(python("sleep 600 & trap 'kill $!; exit 0' TERM; wait"));
    ASSERT_TRUE(s.start_launcher(layout_, "").has_value());
    const pid_t group = s.launcher->pid();
    // Waits until the background sleep has joined the shell, so that the stop has a group of two
    // to end.
    ASSERT_TRUE(eventually([&] { return group_size(group) == 2; }));

    // A SIGKILL would have ended the launcher with signal 9, not through its trap.
    EXPECT_EQ(s.stop_launcher(30s), base::ExitStatus::exited(0));
    EXPECT_FALSE(s.launcher.has_value());
    EXPECT_TRUE(eventually([&] { return !group_alive(group); }));
    EXPECT_EQ(s.stop_launcher(), std::nullopt);  // a second stop does nothing
}

TEST_F(StackTest, StopKillsAGroupThatIgnoresTerm) {
    // An ignored signal stays ignored in programs started afterwards, so the sleep does not react
    // to SIGTERM either. After the 500 ms of grace only SIGKILL can end the two, and the returned
    // status shows it.
    auto s = stack(python("trap '' TERM; sleep 600 & wait; wait"));
    ASSERT_TRUE(s.start_launcher(layout_, "").has_value());
    const pid_t group = s.launcher->pid();
    ASSERT_TRUE(eventually([&] { return group_size(group) == 2; }));

    EXPECT_EQ(s.stop_launcher(500ms), base::ExitStatus::signaled(SIGKILL));
    EXPECT_TRUE(eventually([&] { return !group_alive(group); }));
}

// Reading descriptor 3 ends once no process holds the write end any more. The sleeper is started
// while the pipe is open and outlives the stack, so a copy leaked to it would keep cat waiting and
// "ended" would not appear. A missing BRINDLE_LIFELINE makes the script exit with 7, which fails
// the test in the same way.
TEST_F(StackTest, TheLauncherHoldsTheOnlyReadEndOfItsLifeline) {
    // The stand-in launcher waits for the end of descriptor 3 and records it.
    auto s =
        stack(python("[ \"$BRINDLE_LIFELINE\" = 3 ] || exit 7\n"
                     "cat <&3 >/dev/null; echo gone > \"$(dirname \"$0\")/ended\""));
    ASSERT_TRUE(s.start_launcher(layout_, "").has_value());
    // Another program started meanwhile does not get the write end: it may outlive us.
    base::SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"600"};
    auto other = base::Child::spawn(sleeper);
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(fs::exists(root_ / "ended"));

    // However the handle goes (here: dropped, as when the process ends), the launcher
    // sees the end of its lifeline.
    const pid_t pid = s.launcher->pid();
    { Stack gone = std::move(s); }
    EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "ended"); }));
    EXPECT_TRUE(eventually([&] { return !group_alive(pid); }));
    (void)other->kill(SIGKILL);
}

TEST_F(StackTest, AnEndedLaunchersGroupIsSignalledOnlyWhileItCanStillBeOurs) {
    // The launcher ends at once and leaves a member of its group behind.
    auto s = stack(python("sleep 600 &\nexit 3"));
    s.port = 9;
    ASSERT_TRUE(s.start_launcher(layout_, "").has_value());
    const pid_t group = s.launcher->pid();
    ASSERT_FALSE(s.wait_for_api(20s).has_value());  // reaps the launcher
    // The launcher is reaped and its sleep is left. While a member lives, the system does not give
    // the group's id to a new process, so a signal to it still reaches this group.
    ASSERT_EQ(group_size(group), 1u);
    // Its leftover started before the reap: still ours, and stopped.
    EXPECT_EQ(s.stop_launcher(5s), base::ExitStatus::exited(3));
    EXPECT_TRUE(eventually([&] { return !group_alive(group); }));

    // With nothing left, the id is free for anyone: nothing is sent.
    auto empty = stack(python("exit 0"));
    ASSERT_TRUE(empty.start_launcher(layout_, "").has_value());
    ASSERT_TRUE(empty.launcher->wait().has_value());
    // The launcher was reaped and left no members, so the call reports an error instead of
    // signalling a number that may be reused.
    EXPECT_EQ(empty.launcher->kill_group(SIGTERM), std::unexpected(std::string("No such process")));
}

// Each outcome is two reported lines, the start and the result. The reason is the last non-blank
// line of standard error without its "tenant: " prefix, so the Traceback line and the trailing
// blank one are passed over. Silence gets a fixed sentence instead.
TEST_F(StackTest, RegisterTunnelReportsEachOutcome) {
    struct Case {
        std::string module;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"exit 0",
         {"registering this install with the tunnel",
          "registered — this install has its own tunnel"}},
        {"echo 'Traceback' >&2; echo 'tenant: no tunnel service is configured for this "
         "install' >&2; echo >&2; exit 1",
         {"registering this install with the tunnel",
          "no tunnel: no tunnel service is configured for this install"}},
        {"exit 2",
         {"registering this install with the tunnel",
          "no tunnel: the registration failed and said nothing"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> said;
        auto s = stack(python(c.module));
        s.register_tunnel(layout_, [&](const std::string& line) { said.push_back(line); });
        EXPECT_EQ(said, c.lines) << c.module;
    }
}

TEST_F(StackTest, RegisterTunnelRunsTheTenantModuleInTheDataDir) {
    // Records the arguments, the working directory and the token; "none" shows that AUTH_TOKEN is
    // not set for the registration.
    auto s = stack(python("echo \"$* $(pwd) ${AUTH_TOKEN-none}\" > \"$(dirname \"$0\")/ran\""));
    s.register_tunnel(layout_, [](const std::string&) {});
    EXPECT_EQ(read_file(root_ / "ran"),
              "-m backend.lib.tenant register " + layout_.data_dir.string() + " none\n");
}

TEST_F(StackTest, RegisterTunnelSkipsOnlyWhenTheFileExists) {
    std::vector<std::string> said;
    const auto report = [&](const std::string& line) { said.push_back(line); };

    fs::create_directory(layout_.data_dir / "frpc-tunnel.toml");  // a directory does not count
    auto s = stack(python("exit 0"));
    s.register_tunnel(layout_, report);
    // Two lines mean that the registration ran in spite of the directory.
    EXPECT_EQ(said.size(), 2u);

    // The empty directory has to go before a file can take its name.
    fs::remove(layout_.data_dir / "frpc-tunnel.toml");
    std::ofstream(layout_.data_dir / "frpc-tunnel.toml") << "[common]\n";
    said.clear();
    // The script would leave a mark if it ran, so the test sees that the program is not started,
    // and not merely that nothing is reported.
    auto never = stack(python("touch \"$(dirname \"$0\")/ran\""));
    never.register_tunnel(layout_, report);
    EXPECT_TRUE(said.empty());
    EXPECT_FALSE(fs::exists(root_ / "ran"));
}

// register_tunnel gives its caller no error to handle: a program that cannot start becomes the
// second reported line.
TEST_F(StackTest, RegisterTunnelWithoutAnInterpreterGoesOn) {
    std::vector<std::string> said;
    auto s = stack(root_ / "no-python");
    s.register_tunnel(layout_, [&](const std::string& line) { said.push_back(line); });
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "no tunnel: the registration could not be run (No such file or directory)");
}

// Zero stands both for no runs and for no usable answer: text that is not a number, an empty line,
// a failing status or an interpreter that cannot start. A caller cannot tell these apart. White
// space around a number is ignored, so " 1 " counts as 1.
TEST_F(StackTest, RunningRunsCountsOrFallsBackToZero) {
    struct Case {
        std::string body;
        std::size_t count;
    };
    const Case cases[] = {
        {"echo 2", 2}, {"printf ' 1 \\n'", 1}, {"echo many", 0}, {"echo", 0}, {"exit 1", 0},
    };
    for (const auto& c : cases) {
        auto s = stack(python(c.body));
        EXPECT_EQ(s.running_runs(), c.count) << c.body;
    }
    EXPECT_EQ(stack(root_ / "no-python").running_runs(), 0u);
}

}  // namespace
}  // namespace brindle
