/*
 * Starts a program with its stdin and stdout, and optionally stderr, on pipes, and lets a test
 * write lines to it, read lines against deadlines, signal it and reap it. Output read past a
 * newline stays in pending_, so ReadLine and ReadUntil share one buffer. exit_status_ holds the
 * reaped status, so Wait and the destructor never reap twice. A child never reaped is killed when
 * the object is destroyed.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vexa::proxy::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Takes this process's environment, drops each entry whose name is overridden, then appends the
// overrides. An entry without '=' is matched by its whole text, since find gives npos and substr
// then takes all of it.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (!overrides.contains(text.substr(0, text.find('=')))) {
      merged.push_back(text);
    }
  }
  for (const auto& [name, value] : overrides) {
    merged.push_back(name + "=" + value);
  }
  return merged;
}

// Gives the null-terminated array posix_spawn expects. The pointers stay valid only while texts
// lives unchanged.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment, bool with_stderr) {
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps the pipe ends out of other children. The dup2 file actions give this child its
  // own copies as its standard streams.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  if (with_stderr) {
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDERR_FILENO);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = MergedEnvironment(environment);
  auto arg_pointers = Pointers(args);
  auto env_pointers = Pointers(env);
  const int error = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                                env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends so that a read can see end of file once the child's copies
  // close.
  close(to_child[0]);
  close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
  if (error != 0) {
    close(input_);
    close(output_);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  }
}

ChildProcess::~ChildProcess() {
  // Only a child that was never reaped is killed, and then reaped within ten seconds.
  if (!exit_status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  close(input_);
  close(output_);
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(input_, text.data() + written, text.size() - written);
    // On a write error or zero bytes, the rest of the line is dropped without a report.
    if (n <= 0) {
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    // A complete buffered line is returned before any more reading. Its newline is removed and the
    // rest is kept.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    pollfd item{output_, POLLIN, 0};
    // On a poll timeout or interruption, the loop goes back to check the deadline again.
    if (poll(&item, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[65536];
    const ssize_t n = read(output_, buffer, sizeof buffer);
    // End of file or a read error gives nullopt, while any partial line stays in pending_.
    if (n <= 0) {
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildProcess::ReadUntil(const std::string& prefix,
                                                   std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  // Lines without the prefix are thrown away; for example, with prefix "ready" a line "log x" is
  // skipped.
  while (Clock::now() < deadline) {
    auto line = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) {
      return std::nullopt;
    }
    if (line->starts_with(prefix)) {
      return line;
    }
  }
  return std::nullopt;
}

void ChildProcess::Signal(int signal) { kill(pid_, signal); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds wait) {
  if (exit_status_) {
    return exit_status_;
  }
  const auto deadline = Clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child killed by a signal reports 128 plus its number; for example, SIGKILL (9) gives
      // 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    // A failed waitpid gives nullopt at once; otherwise the status is checked every 10 ms until
    // the deadline.
    if (done < 0 || Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vexa::proxy::testing
