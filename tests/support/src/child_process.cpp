#include "test_support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

OutputPipe::OutputPipe(int fd) : fd_(fd) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { run(); });
}

OutputPipe::~OutputPipe() {
    close_early();
    thread_.join();
    for (int fd : {fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void OutputPipe::run() {
    char buf[1 << 16];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) {
            // The reading end goes away; the child sees a broken pipe on its next write.
            std::lock_guard lock(mutex_);
            ::close(fd_);
            fd_ = -1;
            break;
        }
        {
            std::lock_guard lock(mutex_);
            in_flight_ = true;
        }
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        std::lock_guard lock(mutex_);
        in_flight_ = false;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::optional<std::string> OutputPipe::line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto nl = data_.find('\n', scanned_);
        if (nl != std::string::npos) {
            std::string out = data_.substr(taken_, nl - taken_);
            taken_ = scanned_ = nl + 1;
            // Drop what was taken now and then, so that a long run of lines stays linear.
            if (taken_ > (1u << 20)) {
                data_.erase(0, taken_);
                taken_ = scanned_ = 0;
            }
            return out;
        }
        scanned_ = data_.size();
        if (ended_) return std::nullopt;
        if (!changed_.wait_until(lock, deadline, [&] { return ended_ || data_.size() > scanned_; }))
            return std::nullopt;
    }
}

std::string OutputPipe::all(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return ended_; });
    return data_.substr(taken_);
}

std::string OutputPipe::so_far() const {
    // The child may have written just before it wrote something the test saw on the other
    // stream: wait until the reading thread holds all that the pipe has (bounded, in case a
    // child writes without pause).
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::unique_lock lock(mutex_);
    while (!ended_ && Clock::now() < deadline) {
        int pending = 0;
        if (!in_flight_ && (::ioctl(fd_, FIONREAD, &pending) != 0 || pending == 0)) break;
        changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return data_.substr(taken_);
}

bool OutputPipe::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void OutputPipe::close_early() {
    bool expected = false;
    if (closed_.compare_exchange_strong(expected, true)) (void)!::write(wake_[1], "x", 1);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_; });
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env,
                           const std::optional<std::string>& argv0) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    for (const auto& change : env) {
        const auto eq = change.find('=');
        const std::string prefix = change.substr(0, eq) + "=";
        std::erase_if(vars, [&](const std::string& v) { return v.starts_with(prefix); });
        if (eq != std::string::npos) vars.push_back(change);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{argv0.value_or(program)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Close-on-exec everywhere: the child gets its ends through dup2 only, so that no other
    // child started meanwhile holds a pipe open and hides its end.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const auto close_all = [&] {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
    };
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
        const int e = errno;
        close_all();
        throw std::runtime_error(std::string("pipe: ") + std::strerror(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        close_all();
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Our end only (the child's is a description of its own): a write never blocks with the
    // lock held, so that one thread can close stdin while another writes to it.
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    in_ = in[1];
    out_.emplace(out[0]);
    err_.emplace(err[0]);
}

ChildProcess::~ChildProcess() {
    close_stdin();
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

bool ChildProcess::write(std::string_view bytes) {
    while (!bytes.empty()) {
        int fd;
        {
            std::lock_guard lock(in_mutex_);
            if (in_ < 0) return false;
            const ssize_t n = ::write(in_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
            fd = in_;
        }
        // The pipe is full: wait for room without the lock, so that close_stdin from another
        // thread goes ahead meanwhile (the descriptor may be gone by then; the wait is short).
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 50);
    }
    return true;
}

void ChildProcess::close_stdin() {
    std::lock_guard lock(in_mutex_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    const auto deadline = Clock::now() + timeout;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) != pid_) {
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            return *(status_ = -1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *(status_ = exit_code(st));
}

int ChildProcess::finish(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const auto left = [&] {
        return std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    (void)out_->all(left());
    (void)err_->all(left());
    if (!out_->ended() || !err_->ended()) {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        return *(status_ = -1);
    }
    return wait(left());
}

}  // namespace test_support
