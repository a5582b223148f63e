#pragma once

// Child processes for the shell: every program the shell starts (login shell, interpreter
// probes, snippets, uv and pip, the backend's launcher) goes through here.
//
// The shell is multi-threaded (GTK's main loop, the start-up thread), so children are
// started with posix_spawn, which never runs application code between fork and exec. Every
// descriptor this file opens is close-on-exec, so a child receives only the three standard
// descriptors it was given.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::base {

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// How a child ended: its exit code, or the signal that killed it.
class ExitStatus {
  public:
    static ExitStatus exited(int code) { return ExitStatus(false, code); }
    static ExitStatus signaled(int signal) { return ExitStatus(true, signal); }
    // From a wait status as waitpid reports it.
    static ExitStatus from_wait_status(int status);

    bool success() const { return !signaled_ && value_ == 0; }
    bool is_signal() const { return signaled_; }
    std::optional<int> code() const { return signaled_ ? std::nullopt : std::optional(value_); }
    std::optional<int> signal() const { return signaled_ ? std::optional(value_) : std::nullopt; }

    // "exit status: 3", or "signal: 9 (SIGKILL)".
    std::string describe() const;

    bool operator==(const ExitStatus&) const = default;

  private:
    ExitStatus(bool signaled, int value) : signaled_(signaled), value_(value) {}
    bool signaled_;
    int value_;
};

// The processes of a process group that are not zombies, with their start times in clock
// ticks since boot, read from /proc.
struct GroupMember {
    pid_t pid = 0;
    unsigned long long started = 0;
};
std::vector<GroupMember> group_members(pid_t pgid);

// The conventional name of a signal ("SIGTERM"), or "unknown signal" for one without.
std::string signal_name(int signal);

// Where a child's standard output or standard error goes.
struct Sink {
    enum class Kind { null, pipe, fd };
    Kind kind = Kind::null;
    int fd = -1;  // for Kind::fd: a descriptor the caller keeps owning

    static Sink null() { return {Kind::null, -1}; }
    // Captured by the parent through a pipe; read it with Child::collect or the pipe fds.
    static Sink pipe() { return {Kind::pipe, -1}; }
    // Written straight to the given descriptor (which is duplicated, not taken over).
    static Sink to_fd(int descriptor) { return {Kind::fd, descriptor}; }
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Everything needed to start one child. Standard input is the null device unless `in` names
// a descriptor.
struct SpawnOptions {
    std::filesystem::path program;  // an explicit path; the search path is never consulted
    std::vector<std::string> args;  // arguments after argv[0], passed byte for byte
    // Variables set over the inherited environment, in order: a later pair overrides an
    // earlier one of the same name. With clear_env the child gets these and nothing else.
    EnvPairs env;
    bool clear_env = false;
    std::optional<std::filesystem::path> cwd;  // inherited when unset
    Sink out = Sink::null();
    Sink err = Sink::null();
    bool new_process_group = false;  // the child leads a group of its own (pgid == pid)
    // Descriptors the caller keeps owning that the child also gets, as 3, 4, … in order.
    std::vector<int> pass_fds;
    // A descriptor the caller keeps owning that the child reads as its standard input.
    int in = -1;
};

// What a child left behind once it ended.
struct Collected {
    ExitStatus status;
    std::string out;  // bytes read from its standard output pipe, if it had one
    std::string err;  // the same for standard error
};

// A started child. Dropping a handle whose child still runs does not block: the child is
// reaped in the background when it ends, so no zombie is left either way.
class Child {
  public:
    // Starts the child. The error is the operating system's text for why it could not be
    // started (for example "No such file or directory").
    static std::expected<Child, std::string> spawn(const SpawnOptions& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // The parent's ends of the capture pipes; empty unless Sink::pipe was asked for (or
    // after collect has consumed them).
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    // Non-blocking: the exit status if the child has ended, nothing if it still runs.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();
    // Blocks until the child ends.
    std::expected<ExitStatus, std::string> wait();
    // Sends a signal to the child, or to its whole process group. Sending to a child that
    // has already been reaped fails with "No such process" rather than hitting a stranger
    // that reused its pid. Its group may outlive it; after the reap the group is signalled
    // only while no member of it started later, since a group id the child's group left
    // free may have been taken by someone else's group.
    std::expected<void, std::string> kill(int signal);
    std::expected<void, std::string> kill_group(int signal);

    // Reads both capture pipes to their end (polling both, so a child that fills one while
    // the parent waits on the other cannot deadlock), then waits for the child.
    std::expected<Collected, std::string> collect();

    // Reads the capture pipes while asking every `interval` whether the child has ended,
    // until `deadline`. After the child has ended the pipes are read to their end, but no
    // later than the deadline: a grandchild that kept them open cannot hold the caller.
    // Fails with "timed out" when the child is still running at the deadline, or with the
    // error of asking; the child is then left running for the caller to kill.
    std::expected<Collected, std::string> collect_until(
        std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds interval);

  private:
    Child() = default;
    // Gives up the child: reaps it if it has ended, or leaves a background reaper.
    void let_go() noexcept;

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;  // set once reaped
    // When it was reaped, in clock ticks since boot as /proc counts process start times.
    unsigned long long reaped_at_ = 0;
    void note_reaped(int wait_status);
    UniqueFd out_;
    UniqueFd err_;
    std::string out_buf_;  // what collect_until has read so far
    std::string err_buf_;
};

}  // namespace brindle::base
