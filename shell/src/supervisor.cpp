#include "supervisor.h"

#include <spawn.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace vexa::shell {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A shell's statuses for a program it cannot run: not found, or found and
// not runnable.
constexpr int kNotFoundStatus = 127;
constexpr int kNotRunnableStatus = 126;
// The status of the supervision's own failure, before any program has ended.
constexpr int kSupervisionFailedStatus = 1;

bool IgnoredOnEntry(int signal) {
  struct sigaction action {};
  return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

int StatusOf(int raw_status) {
  return WIFSIGNALED(raw_status) ? 128 + WTERMSIG(raw_status) : WEXITSTATUS(raw_status);
}

// "status 137: SIGKILL" for an end by a signal, "status 3" for an exit.
std::string DescribeStatus(int raw_status) {
  std::string text = "status " + std::to_string(StatusOf(raw_status));
  if (WIFSIGNALED(raw_status)) {
    if (const char* name = ::sigabbrev_np(WTERMSIG(raw_status))) text += std::string(": SIG") + name;
  }
  return text;
}

// The stop the supervisor asks for, ended as the program's own stop does or,
// when the SIGTERM came before the program took it as its stop, by it.
bool CleanStop(int raw_status) {
  return (WIFEXITED(raw_status) && WEXITSTATUS(raw_status) == 0) ||
         (WIFSIGNALED(raw_status) && WTERMSIG(raw_status) == SIGTERM);
}

// The attributes of a program's start: every signal at its default and none
// blocked, whatever the supervisor itself holds, and a process group of its
// own, so that a signal to the supervisor's group (a terminal's Ctrl-C)
// reaches the supervisor alone, which stops the programs in order.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attributes_);
    sigset_t all;
    ::sigfillset(&all);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setpgroup(&attributes_, 0);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* Get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

Supervisor::Supervisor(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    programs_.push_back({.path = path, .name = std::filesystem::path(path).filename().string()});
  }
  ::sigemptyset(&taken_signals_);
}

Supervisor::~Supervisor() {
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

int Supervisor::Run() {
  TakeSignals();
  if (signal_fd_ < 0) {
    Say("run: cannot take signals (" + std::string(::strerrordesc_np(errno)) + ").");
    return kSupervisionFailedStatus;
  }
  for (Program& program : programs_) {
    if (stopping_ || !Start(program)) break;
  }
  while (AnyRunning()) AwaitEvents();
  return status_.value_or(kSupervisionFailedStatus);
}

void Supervisor::TakeSignals() {
  ::sigaddset(&taken_signals_, SIGCHLD);
  // One ignored on entry stays ignored, as a shell keeps it: nohup ignores
  // SIGHUP so that a hang-up leaves the command running.
  for (const int signal : kStopSignals) {
    if (!IgnoredOnEntry(signal)) ::sigaddset(&taken_signals_, signal);
  }
  // Blocked before their handling changes, so that one that comes meanwhile
  // waits for the signalfd; any other that the starter left blocked is let
  // through.
  ::sigprocmask(SIG_SETMASK, &taken_signals_, nullptr);
  // An ignored SIGCHLD would have the kernel reap the programs unseen.
  ::signal(SIGCHLD, SIG_DFL);
  // A closed standard error must not end the supervisor, and with it the
  // stop of the programs; they start with SIGPIPE at its default.
  ::signal(SIGPIPE, SIG_IGN);
  signal_fd_ = ::signalfd(-1, &taken_signals_, SFD_CLOEXEC);
}

bool Supervisor::Start(Program& program) {
  const SpawnAttributes attributes;
  std::string path = program.path;
  char* const argv[] = {path.data(), nullptr};
  const int error = ::posix_spawn(&program.pid, path.c_str(), nullptr, attributes.Get(), argv, environ);
  if (error == 0) {
    program.running = true;
    return true;
  }
  stopping_ = true;
  status_ = status_.value_or(error == ENOENT ? kNotFoundStatus : kNotRunnableStatus);
  Program* next = NextToStop();
  Say("run: cannot start " + program.name + " (" + ::strerrordesc_np(error) + ")" +
      (next ? "; stopping " + next->name : "") + ".");
  StopNext();
  return false;
}

void Supervisor::AwaitEvents() {
  signalfd_siginfo signals[8];
  const ssize_t got = ::read(signal_fd_, signals, sizeof signals);
  if (got < 0 && errno == EINTR) return;
  if (got <= 0) {
    StopAndWaitWithoutSignals();
    return;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof signals[0]; ++i) {
    if (signals[i].ssi_signo != SIGCHLD) stopping_ = true;
  }
  // Ends first, so that no program that has ended is asked to stop, nor
  // named as stopping.
  CollectEnds();
  StopNext();
}

void Supervisor::CollectEnds() {
  // Every end there is now, before any is told: a line says "stopping" only
  // of a program not known to have ended. Two learnt at once are taken in
  // stop order.
  std::vector<std::pair<Program*, int>> ended;
  for (auto program = programs_.rbegin(); program != programs_.rend(); ++program) {
    if (!program->running) continue;
    int raw_status = 0;
    pid_t done;
    while ((done = ::waitpid(program->pid, &raw_status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == program->pid) {
      program->running = false;
      ended.emplace_back(&*program, raw_status);
    }
  }
  for (const auto& [program, raw_status] : ended) TakeEnd(*program, raw_status);
}

void Supervisor::TakeEnd(Program& program, int raw_status) {
  status_ = status_.value_or(StatusOf(raw_status));
  stopping_ = true;
  if (program.asked_to_stop && CleanStop(raw_status)) {
    StopNext();
    return;
  }
  Program* next = NextToStop();
  Say("run: " + program.name + " ended (" + DescribeStatus(raw_status) + ")" +
      (next ? "; stopping " + next->name : "") + ".");
  StopNext();
}

Supervisor::Program* Supervisor::NextToStop() {
  if (!stopping_) return nullptr;
  for (auto program = programs_.rbegin(); program != programs_.rend(); ++program) {
    if (program->running) return program->asked_to_stop ? nullptr : &*program;
  }
  return nullptr;
}

void Supervisor::StopNext() {
  if (Program* next = NextToStop()) {
    next->asked_to_stop = true;
    // Cannot fail: the program is a child not yet waited for, so its pid is
    // its own even once it has ended.
    ::kill(next->pid, SIGTERM);
  }
}

void Supervisor::StopAndWaitWithoutSignals() {
  Say(std::string("run: cannot read signals (") + ::strerrordesc_np(errno) + "); stopping every program.");
  stopping_ = true;
  StopNext();
  for (auto program = programs_.rbegin(); program != programs_.rend(); ++program) {
    if (!program->running) continue;
    int raw_status = 0;
    pid_t done;
    while ((done = ::waitpid(program->pid, &raw_status, 0)) < 0 && errno == EINTR) {
    }
    program->running = false;
    if (done == program->pid) TakeEnd(*program, raw_status);
    StopNext();
  }
}

void Supervisor::Say(const std::string& text) const {
  const std::string line = text + "\n";
  // One write for the line, so that it is not mixed with the programs' own
  // output; a failed one leaves nothing better to do.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

bool Supervisor::AnyRunning() const {
  for (const Program& program : programs_) {
    if (program.running) return true;
  }
  return false;
}

}  // namespace vexa::shell
