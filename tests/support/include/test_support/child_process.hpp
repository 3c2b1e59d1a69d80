#pragma once
// A program under test as a child process with its three standard streams on pipes. Two
// threads take its stdout and stderr all the time, as the programs' real callers do: a child
// whose output is not read blocks in its write and does nothing else, and a test may write a
// long stream of input without reading the answers in between. Every wait is bounded; the
// child is killed and reaped on destruction.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

// Everything one output pipe of the child carries, collected until the child closes it.
class OutputPipe {
public:
    explicit OutputPipe(int fd);
    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // The next line without its "\n"; nothing when the pipe ends first or the wait runs out.
    // Lines already taken are not given again, and the time is linear in the bytes read.
    std::optional<std::string> line(std::chrono::milliseconds timeout);
    // Everything not taken as a line, up to the end of the pipe (bounded by the timeout).
    std::string all(std::chrono::milliseconds timeout);
    // Everything not taken as a line that the child has written so far, without waiting for
    // more: bytes still in the pipe count as written.
    std::string so_far() const;
    // Whether the child has closed its end (or close_early ran).
    bool ended() const;
    // Stops reading: the child's next write to this pipe fails. Returns once the reading end
    // is really closed, so that nothing the child writes afterwards can land in the pipe.
    void close_early();

private:
    void run();

    int fd_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string data_;
    std::size_t taken_ = 0, scanned_ = 0;
    bool ended_ = false;
    bool in_flight_ = false;  // bytes read from the pipe that are not in data_ yet
    std::thread thread_;
};

class ChildProcess {
public:
    // Starts `program` (a path, not looked up in PATH) with `args`, in the current environment
    // changed by `env`: "NAME=value" sets a variable, a bare "NAME" removes it. `argv0`, when
    // given, is the name the program sees as its own. Writing to a child that has gone fails
    // instead of killing the test (SIGPIPE is ignored from then on). Throws std::runtime_error
    // when the pipes cannot be made or the program cannot be started.
    explicit ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
                          const std::vector<std::string>& env = {},
                          const std::optional<std::string>& argv0 = {});
    ~ChildProcess();  // closes stdin, kills the child if it has not been reaped, reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes all of `bytes` to the child's stdin, however long the child takes to read them;
    // false once stdin is closed or the child has closed its end. Another thread may close
    // stdin meanwhile.
    bool write(std::string_view bytes);
    bool send(std::string_view line) { return write(std::string(line) + "\n"); }
    void close_stdin();
    // The reading ends: the child's next write to that stream fails.
    void close_stdout() { out_->close_early(); }
    void close_stderr() { err_->close_early(); }

    OutputPipe& out() { return *out_; }
    OutputPipe& err() { return *err_; }
    const OutputPipe& out() const { return *out_; }
    const OutputPipe& err() const { return *err_; }
    std::optional<std::string> read_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return out_->line(timeout);
    }
    // Everything the child writes to stderr until it closes it (bounded by the timeout).
    std::string read_stderr(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return err_->all(timeout);
    }
    std::string stderr_so_far() { return err_->so_far(); }

    // The exit code, 128+N after signal N, or -1 when the child did not end in time (it is
    // killed then).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the end of stdout and stderr and then for the exit, all within `timeout`:
    // the exit code as wait() gives it, or -1 when either took too long (the child is killed).
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::mutex in_mutex_;
    int in_ = -1;  // guarded by in_mutex_
    std::optional<OutputPipe> out_, err_;
    std::optional<int> status_;
};

}  // namespace test_support
