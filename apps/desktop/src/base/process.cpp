#include "base/process.hpp"

#include "base/error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

extern char** environ;

namespace brindle::base {

namespace {

std::unexpected<std::string> fail(int err) {
    return std::unexpected(os_error(err));
}

// A file-actions object and a spawn-attributes object, destroyed on every path.
struct SpawnPlan {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnPlan() {
        if (actions_ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attr_ready) {
            posix_spawnattr_destroy(&attr);
        }
    }
};

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Builds the child's environment: the inherited one (unless cleared) with each pair set in
// order. Setting a name removes every earlier entry of it, so a later pair wins.
std::vector<std::string> build_env(const SpawnOptions& options) {
    std::vector<std::string> env;
    if (!options.clear_env) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            env.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : options.env) {
        std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    return env;
}

// Makes a close-on-exec pipe; returns {read end, write end}.
std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads what is available on the descriptors that poll marked readable, appending to the
// buffers; closes a descriptor at its end. Returns an errno on a read failure.
int read_ready(pollfd* fds, UniqueFd* owners[], std::string* bufs[], int count) {
    for (int i = 0; i < count; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        char chunk[16384];
        ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) {
            bufs[i]->append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            owners[i]->reset();
            fds[i].fd = -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            int err = errno;
            owners[i]->reset();
            fds[i].fd = -1;
            return err;
        }
    }
    return 0;
}

// Polls the capture pipes for at most `timeout_ms` (-1: without limit) and reads what
// arrived. Returns an errno on failure, 0 otherwise.
int drain_once(UniqueFd& out, UniqueFd& err, std::string& out_buf, std::string& err_buf,
               int timeout_ms) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    UniqueFd* owners[2] = {&out, &err};
    std::string* bufs[2] = {&out_buf, &err_buf};
    int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
        return errno == EINTR ? 0 : errno;
    }
    return ready == 0 ? 0 : read_ready(fds, owners, bufs, 2);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFSIGNALED(status)) {
        return signaled(WTERMSIG(status));
    }
    return exited(WEXITSTATUS(status));
}

std::string signal_name(int signal) {
    // sigabbrev_np gives the name without its "SIG" prefix and is thread-safe.
    if (const char* abbrev = sigabbrev_np(signal)) {
        return std::string("SIG") + abbrev;
    }
    return "unknown signal";
}

std::string ExitStatus::describe() const {
    if (signaled_) {
        return "signal: " + std::to_string(value_) + " (" + signal_name(value_) + ")";
    }
    return "exit status: " + std::to_string(value_);
}

std::expected<Child, std::string> Child::spawn(const SpawnOptions& options) {
    const std::string& program = options.program.native();
    if (program.empty()) {
        return fail(ENOENT);
    }
    if (has_nul(program)) {
        return fail(EINVAL);
    }
    for (const auto& arg : options.args) {
        if (has_nul(arg)) {
            return fail(EINVAL);
        }
    }
    for (const auto& [name, value] : options.env) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) ||
            has_nul(value)) {
            return fail(EINVAL);
        }
    }

    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : options.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<std::string> env = build_env(options);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    SpawnPlan plan;
    if (int e = posix_spawn_file_actions_init(&plan.actions); e != 0) {
        return fail(e);
    }
    plan.actions_ready = true;
    if (int e = posix_spawnattr_init(&plan.attr); e != 0) {
        return fail(e);
    }
    plan.attr_ready = true;

    Child child;
    // The child's ends of the pipes, and private copies of descriptors the caller lent us.
    // Copying first means a sink that names descriptor 1 or 2 is read before either is
    // replaced in the child.
    UniqueFd child_ends[2];
    const Sink* sinks[2] = {&options.out, &options.err};
    UniqueFd* parent_ends[2] = {&child.out_, &child.err_};
    for (int i = 0; i < 2; ++i) {
        if (sinks[i]->kind == Sink::Kind::pipe) {
            auto p = make_pipe();
            if (!p) {
                return fail(p.error());
            }
            *parent_ends[i] = std::move(p->first);
            child_ends[i] = std::move(p->second);
        } else if (sinks[i]->kind == Sink::Kind::fd) {
            int copy = ::fcntl(sinks[i]->fd, F_DUPFD_CLOEXEC, 3);
            if (copy < 0) {
                return fail(errno);
            }
            child_ends[i].reset(copy);
        }
    }

    // Above the passed descriptors' targets, like their own copies below.
    UniqueFd child_in;
    if (options.in >= 0) {
        int copy =
            ::fcntl(options.in, F_DUPFD_CLOEXEC, 3 + static_cast<int>(options.pass_fds.size()));
        if (copy < 0) {
            return fail(errno);
        }
        child_in.reset(copy);
    }

    // The same for passed descriptors: a private copy above every target first, so that
    // one passed as 3 cannot be overwritten before it is duplicated.
    std::vector<UniqueFd> passed;
    const int first_free = 3 + static_cast<int>(options.pass_fds.size());
    for (int fd : options.pass_fds) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
        if (copy < 0) {
            return fail(errno);
        }
        passed.emplace_back(copy);
    }

    int e = child_in ? posix_spawn_file_actions_adddup2(&plan.actions, child_in.get(), 0)
                     : posix_spawn_file_actions_addopen(&plan.actions, 0, "/dev/null", O_RDONLY, 0);
    for (std::size_t i = 0; i < passed.size() && e == 0; ++i) {
        e = posix_spawn_file_actions_adddup2(&plan.actions, passed[i].get(),
                                             3 + static_cast<int>(i));
    }
    for (int i = 0; i < 2 && e == 0; ++i) {
        int target = i + 1;
        e = child_ends[i]
                ? posix_spawn_file_actions_adddup2(&plan.actions, child_ends[i].get(), target)
                : posix_spawn_file_actions_addopen(&plan.actions, target, "/dev/null", O_WRONLY, 0);
    }
    if (e == 0 && options.cwd) {
        e = posix_spawn_file_actions_addchdir_np(&plan.actions, options.cwd->c_str());
    }
    if (e != 0) {
        return fail(e);
    }

    // The child starts with no blocked signals and every disposition at its default: the
    // shell (or a library it links) may ignore SIGPIPE, which a child must not inherit.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&plan.attr, 0);
    }
    posix_spawnattr_setsigmask(&plan.attr, &none);
    posix_spawnattr_setsigdefault(&plan.attr, &all);
    posix_spawnattr_setflags(&plan.attr, flags);

    pid_t pid = -1;
    e = posix_spawn(&pid, program.c_str(), &plan.actions, &plan.attr, argv.data(), envp.data());
    if (e != 0) {
        return fail(e);
    }
    child.pid_ = pid;
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      reaped_at_(other.reaped_at_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      out_buf_(std::move(other.out_buf_)),
      err_buf_(std::move(other.err_buf_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        let_go();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        reaped_at_ = other.reaped_at_;
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        out_buf_ = std::move(other.out_buf_);
        err_buf_ = std::move(other.err_buf_);
    }
    return *this;
}

Child::~Child() {
    let_go();
}

void Child::let_go() noexcept {
    out_.reset();
    err_.reset();
    pid_t pid = std::exchange(pid_, -1);
    if (pid < 0 || std::exchange(status_, std::nullopt)) {
        return;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) {
        return;  // reaped now, or not ours to reap
    }
    // Still running: reap it whenever it ends, without holding up whoever dropped it.
    try {
        std::thread([pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child becomes a zombie when it ends, which is harmless.
    }
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
    if (status_) {
        return status_;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return fail(errno);
    }
    if (r == 0) {
        return std::optional<ExitStatus>();
    }
    note_reaped(status);
    return status_;
}

std::expected<ExitStatus, std::string> Child::wait() {
    if (status_) {
        return *status_;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return fail(errno);
    }
    note_reaped(status);
    return *status_;
}

std::expected<void, std::string> Child::kill(int signal) {
    if (pid_ < 0 || status_) {
        return fail(ESRCH);
    }
    if (::kill(pid_, signal) != 0) {
        return fail(errno);
    }
    return {};
}

std::expected<void, std::string> Child::kill_group(int signal) {
    // Unlike the child itself, its group may outlive the reaped leader; the group's id
    // cannot be handed to a new process while any member of the group remains. Once every
    // member is gone, though, a new process may take the id and lead a group of its own,
    // and every member of such a group started after the reap.
    if (pid_ < 0) {
        return fail(ESRCH);
    }
    if (status_) {
        const auto members = group_members(pid_);
        if (members.empty()) {
            return fail(ESRCH);
        }
        for (const GroupMember& member : members) {
            if (member.started > reaped_at_) {
                return fail(ESRCH);
            }
        }
    }
    if (::kill(-pid_, signal) != 0) {
        return fail(errno);
    }
    return {};
}

namespace {

unsigned long long ticks_since_boot() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const auto hz = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * hz +
           static_cast<unsigned long long>(now.tv_nsec) * hz / 1'000'000'000ULL;
}

}  // namespace

void Child::note_reaped(int wait_status) {
    status_ = ExitStatus::from_wait_status(wait_status);
    // One tick of slack: /proc rounds a start time down, the clock here may round up.
    reaped_at_ = ticks_since_boot() + 1;
}

std::vector<GroupMember> group_members(pid_t pgid) {
    std::vector<GroupMember> members;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return members;
    }
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        std::string path = std::string("/proc/") + entry->d_name + "/stat";
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            continue;
        }
        char buffer[1024];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
        if (n <= 0) {
            continue;
        }
        std::string_view stat(buffer, static_cast<std::size_t>(n));
        // The command name is in parentheses and may hold anything, so the fields are read
        // after the last closing one: state (3), ppid, pgrp (5), …, starttime (22).
        const auto close = stat.rfind(')');
        if (close == std::string_view::npos) {
            continue;
        }
        std::vector<std::string_view> fields;
        std::size_t at = close + 2;
        while (at < stat.size() && fields.size() < 20) {
            std::size_t space = stat.find(' ', at);
            if (space == std::string_view::npos) {
                space = stat.size();
            }
            fields.push_back(stat.substr(at, space - at));
            at = space + 1;
        }
        if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X" ||
            fields[2] != std::to_string(pgid)) {
            continue;
        }
        members.push_back(
            {static_cast<pid_t>(pid), std::strtoull(std::string(fields[19]).c_str(), nullptr, 10)});
    }
    ::closedir(proc);
    return members;
}

std::expected<Collected, std::string> Child::collect() {
    while (out_ || err_) {
        if (int e = drain_once(out_, err_, out_buf_, err_buf_, -1); e != 0) {
            return fail(e);
        }
    }
    auto status = wait();
    if (!status) {
        return std::unexpected(status.error());
    }
    return Collected{*status, std::exchange(out_buf_, {}), std::exchange(err_buf_, {})};
}

std::expected<Collected, std::string> Child::collect_until(
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds interval) {
    using std::chrono::steady_clock;
    auto remaining_ms = [&](std::chrono::milliseconds cap) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, std::min(left, cap).count()));
    };
    for (;;) {
        auto exited = try_wait();
        if (!exited) {
            return std::unexpected(exited.error());
        }
        if (*exited) {
            break;
        }
        if (steady_clock::now() >= deadline) {
            return std::unexpected(std::string("timed out"));
        }
        // Waiting on the pipes doubles as the pause between two questions, and keeps a
        // chatty child from blocking on a full pipe until the deadline.
        int pause = remaining_ms(interval);
        if (out_ || err_) {
            if (int e = drain_once(out_, err_, out_buf_, err_buf_, pause); e != 0) {
                return fail(e);
            }
        } else if (pause > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    }
    // What the child wrote before it ended is already in the pipes and is always read,
    // even at the deadline; only waiting for more stops there.
    while (out_ || err_) {
        int pause = remaining_ms(std::chrono::milliseconds::max());
        auto progress = [&] {
            return out_buf_.size() + err_buf_.size() + (out_ ? 0u : 1u) + (err_ ? 0u : 1u);
        };
        auto before = progress();
        if (int e = drain_once(out_, err_, out_buf_, err_buf_, pause); e != 0) {
            return fail(e);
        }
        if (pause == 0 && progress() == before) {
            break;
        }
    }
    out_.reset();
    err_.reset();
    return Collected{*status_, std::exchange(out_buf_, {}), std::exchange(err_buf_, {})};
}

}  // namespace brindle::base
