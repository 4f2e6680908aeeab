/*
 * Starts a test's program with fork and execve, with its standard input on a socket pair and its
 * output, and optionally its error, on a pipe. A close-on-exec pipe reports an exec failure back
 * to the parent. Everything the child needs is laid out in a ChildPlan before the fork, so the
 * child makes only system calls. Reads gather output in pending_ and hand it out as lines or all
 * at once, each bounded by a Deadline. Wait and the destructor reap the process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "deadline.h"

extern char** environ;

namespace vexa::test {

namespace {

std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // An entry's name is the text before its first '='; an overridden name drops the inherited
    // entry, so it appears once, with the new value.
    if (!overrides.contains(text.substr(0, text.find('=')))) {
      merged.push_back(text);
    }
  }
  for (const auto& [name, value] : overrides) {
    merged.push_back(name + "=" + value);
  }
  return merged;
}

// The pointers point into `texts`, which must outlive the execve; the trailing null ends the list
// as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string joined;
  for (const auto& argument : argv) {
    joined += (joined.empty() ? "" : " ") + argument;
  }
  return joined;
}

// The forked child, up to the exec. The test program may have threads, so
// only system calls: everything else was made before the fork.
struct ChildPlan {
  pid_t parent;
  int input;
  int output;
  bool with_stderr;
  int exec_error;
  const ResourceLimit* limits;
  std::size_t limit_count;
  char* const* argv;
  char* const* envp;
};

// Stops at the first limit the kernel refuses, and the child then reports that errno.
bool SetLimits(const ChildPlan& plan) {
  for (std::size_t i = 0; i < plan.limit_count; ++i) {
    const rlimit limit{plan.limits[i].soft, plan.limits[i].hard};
    if (setrlimit(plan.limits[i].resource, &limit) != 0) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Any failed step, or an execve that returns, falls through to report errno; a successful execve
  // never returns.
  if (DieWithParent(plan.parent) && SetLimits(plan) && dup2(plan.input, STDIN_FILENO) >= 0 &&
      dup2(plan.output, STDOUT_FILENO) >= 0 && (!plan.with_stderr || dup2(plan.output, STDERR_FILENO) >= 0)) {
    execve(plan.argv[0], plan.argv, plan.envp);
  }
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = write(plan.exec_error, &error, sizeof error);
  _exit(127);
}

}  // namespace

bool DieWithParent(pid_t parent) {
  return syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) == 0 && syscall(SYS_getppid) == parent;
}

std::optional<int> AwaitExit(pid_t child, std::chrono::milliseconds wait) {
  std::optional<int> status;
  WaitUntil(
      [&] {
        int raw = 0;
        const pid_t done = waitpid(child, &raw, WNOHANG);
        if (done == child) {
          // For example, exit(3) gives 3, and death by SIGKILL (9) gives 137.
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        // Any other error means there is no such child to wait for.
        return done == child || (done < 0 && errno != EINTR);
      },
      wait);
  return status;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment, bool with_stderr,
                           const std::vector<ResourceLimit>& limits)
    : command_(Joined(argv)) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = MergedEnvironment(environment);
  const auto arg_pointers = Pointers(args);
  const auto env_pointers = Pointers(env);
  // Standard input is a socket rather than a pipe, so that a line written to
  // a program that has ended fails instead of killing the test with SIGPIPE.
  int to_child[2];
  int from_child[2];
  int exec_error[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_child) != 0) {
    throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
  }
  if (pipe2(from_child, O_CLOEXEC) != 0 || pipe2(exec_error, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  // Only the child's ends go into the plan. Every descriptor is close-on-exec, so after execve the
  // child keeps just what dup2 placed on 0, 1 and 2.
  const ChildPlan plan{getpid(), to_child[1], from_child[1], with_stderr, exec_error[1],
                       limits.data(), limits.size(), arg_pointers.data(), env_pointers.data()};
  pid_ = fork();
  if (pid_ == 0) {
    RunChild(plan);
  }
  // Saved before the closes can change errno, for the message when the fork failed (pid_ < 0).
  int error = errno;
  close(to_child[1]);
  close(from_child[1]);
  close(exec_error[1]);
  input_ = to_child[0];
  output_ = from_child[0];
  // The exec closes the child's end of `exec_error`: nothing to read means it succeeded.
  bool started = false;
  if (pid_ > 0) {
    ssize_t n;
    // Blocks until the exec closes the pipe (n == 0) or the child writes its errno (n == sizeof
    // error), which overwrites `error`.
    while ((n = read(exec_error[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    started = n == 0;
    if (!started) {
      waitpid(pid_, nullptr, 0);
    }
  }
  close(exec_error[0]);
  if (!started) {
    close(input_);
    close(output_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
}

ChildProcess::~ChildProcess() {
  // A process already reaped is not signalled again.
  if (!exit_status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  close(input_);
  close(output_);
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  const Deadline deadline(kWriteWait);
  std::size_t written = 0;
  while (written < text.size()) {
    pollfd item{input_, POLLOUT, 0};
    if (poll(&item, 1, static_cast<int>(deadline.Left().count())) == 0) {
      throw std::runtime_error(command_ + " took no input for " + std::to_string(kWriteWait.count()) + " s");
    }
    // MSG_NOSIGNAL turns a send to an ended program into EPIPE instead of SIGPIPE, and
    // MSG_DONTWAIT keeps it from blocking.
    const ssize_t n = send(input_, text.data() + written, text.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    // Any other error, such as EPIPE once the program has ended, drops the rest of the line
    // without a throw.
    if (n <= 0) {
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

bool ChildProcess::ReadMore(std::chrono::milliseconds wait) {
  if (output_ended_) {
    return false;
  }
  pollfd item{output_, POLLIN, 0};
  if (poll(&item, 1, static_cast<int>(wait.count())) <= 0) {
    return false;
  }
  char buffer[65536];
  const ssize_t n = read(output_, buffer, sizeof buffer);
  if (n <= 0) {
    // End of file, or any read error except EINTR, ends the output for good; after EINTR it
    // returns true so that the caller reads again.
    output_ended_ = n == 0 || errno != EINTR;
    return !output_ended_;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds wait) {
  const Deadline deadline(wait);
  for (;;) {
    // The search resumes where the last one stopped: with 100 bytes pending and no newline, the
    // next search starts at 100.
    if (const auto end = pending_.find('\n', pending_searched_); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      pending_searched_ = 0;
      return line;
    }
    pending_searched_ = pending_.size();
    // Nothing is returned only at the end of the output or once the deadline has passed; a final
    // piece without a newline stays in pending_ for ReadToEnd.
    if (!ReadMore(deadline.Left()) && (output_ended_ || deadline.Passed())) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> ChildProcess::ReadUntil(const std::string& prefix, std::chrono::milliseconds wait) {
  const Deadline deadline(wait);
  while (auto line = ReadLine(deadline.Left())) {
    if (line->starts_with(prefix)) {
      return line;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ChildProcess::ReadToEnd(std::chrono::milliseconds wait) {
  const Deadline deadline(wait);
  while (ReadMore(deadline.Left()) || (!output_ended_ && !deadline.Passed())) {
  }
  if (!output_ended_) {
    return std::nullopt;
  }
  pending_searched_ = 0;
  // Returns all buffered output, including partial lines that ReadLine left, and empties the
  // buffer.
  return std::exchange(pending_, {});
}

void ChildProcess::Signal(int signal) { kill(pid_, signal); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds wait) {
  if (!exit_status_) {
    exit_status_ = AwaitExit(pid_, wait);
  }
  return exit_status_;
}

Finished RunToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                  std::chrono::milliseconds wait) {
  ChildProcess process(argv, environment, /*with_stderr=*/true);
  const Deadline deadline(wait);
  auto output = process.ReadToEnd(deadline.Left());
  // The exit is awaited only once the output has ended, within what is left of the same deadline.
  const auto status = output ? process.Wait(deadline.Left()) : std::nullopt;
  if (!status) {
    throw std::runtime_error(Joined(argv) + " did not end within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
  }
  return {std::move(*output), *status};
}

}  // namespace vexa::test
