// The trial parent: plays the parent application for the worker. It hands
// jobs out to a pool of workers, each started through the system shell and
// connected over a Unix socket of its own, prints every job's verdict as it
// arrives and a summary, and exits 0 when every job succeeded, 1 when one did
// not, 2 when the run itself could not be set up.
//
// It writes and reads messages with the worker's own codec, so both ends
// share one writer and one reader.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Fd.h"
#include "platform/IPCSocket.h"
#include "platform/RuntimeException.h"
#include "worker/WireFormat.h"
#include "worker/Worker.h"
#include "worker/WorkerAppController.h"
#include "worker/WorkerIPCSocket.h"

extern char** environ;

namespace {

using rt::Fd;
using rt::String;
using rt::WorkerIPCSocket;
using Clock = std::chrono::steady_clock;
namespace wire = rt::wire;

// A worker that has not asked for a job by then is taken for hung and ended.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// How long a worker is given to end after SIGTERM before it is killed.
constexpr auto kTermGrace = std::chrono::seconds(2);
constexpr int64_t kMaxWorkers = 256;
// The verdict of a job whose command exited with 0.
constexpr std::string_view kSuccess = "SUCCESS";

// A failure of the run's own machinery, not of a job.
struct SetupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw SetupError(what + ": " + std::strerror(errno));
}

constexpr std::string_view kUsage =
    "usage: trial-parent [--workers N] [--worker PATH] [--] JOB...\n"
    "       trial-parent [--workers N] [--worker PATH] < jobs   (one job a line)\n"
    "Runs each JOB as one shell command line on a pool of workers and prints\n"
    "each verdict. Exit status: 0 every job succeeded, 1 one did not, 2 the\n"
    "run could not be set up.\n";

struct Options {
  int64_t workers = 0;  // 0: the worker's own pool rule
  std::string workerPath;
  std::vector<std::string> jobs;
};

[[noreturn]] void UsageError(const std::string& problem) {
  std::cerr << "trial-parent: " << problem << "\n" << kUsage;
  std::exit(2);
}

std::string DefaultWorkerPath() {
  // The build puts the trial parent in <build>/tools and the worker in
  // <build>/app.
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0 || static_cast<size_t>(n) >= self.size()) ThrowErrno("readlink(/proc/self/exe)");
  self.resize(static_cast<size_t>(n));
  const size_t tools = self.rfind('/');
  const size_t build = tools == 0 ? 0 : self.rfind('/', tools - 1);
  if (tools == std::string::npos || build == std::string::npos) {
    throw SetupError("cannot place the worker beside " + self + "; give --worker PATH");
  }
  return self.substr(0, build) + "/app/vintrel";
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg == "--workers" || arg == "--worker") {
      if (i + 1 >= argc) UsageError(std::string(arg) + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--worker") {
        options.workerPath = value;
        continue;
      }
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || n < 1 || n > kMaxWorkers) {
        UsageError("--workers takes a count from 1 to " + std::to_string(kMaxWorkers));
      }
      options.workers = n;
      continue;
    }
    if (arg.starts_with("--")) UsageError("unknown option " + std::string(arg));
    break;
  }
  for (; i < argc; ++i) {
    // An empty job gets no reply from a worker; it would never end.
    if (argv[i][0] == '\0') UsageError("a job text must not be empty");
    options.jobs.emplace_back(argv[i]);
  }
  if (options.jobs.empty() && i == argc) {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty()) options.jobs.push_back(std::move(line));
    }
  }
  return options;
}

// The argument that names `path` to a worker: each space written as "//".
// Only a path the worker reads back as itself will do, so a path that holds
// "//" or "/ " is refused.
std::string SocketArgument(const std::string& path) {
  std::string argument;
  for (const char c : path) argument += c == ' ' ? std::string("//") : std::string(1, c);
  const String decoded =
      rt::WorkerAppController::SocketPathFromArgument(String(std::string_view(argument)));
  if (decoded.View() != path) {
    throw SetupError("the socket path \"" + path + "\" cannot be passed to a worker");
  }
  return argument;
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The folder for the sockets: TMPDIR or /tmp, without doubled or trailing
// slashes, which the socket argument could not carry.
std::string TempBase() {
  const char* env = std::getenv("TMPDIR");
  std::string base;
  for (const char c : std::string_view(env != nullptr && env[0] != '\0' ? env : "/tmp")) {
    if (c == '/' && !base.empty() && base.back() == '/') continue;
    base += c;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base == "/" ? std::string() : base;
}

// A private folder (mode 0700) with the one listening socket of a worker.
// The folder's name holds a space, as a parent application's may. The
// socket file goes once the worker has connected, so nobody else can.
class SocketFolder {
 public:
  explicit SocketFolder(const std::string& base) {
    std::string folder = base + "/trial parent.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) ThrowErrno("mkdtemp(" + folder + ")");
    folder_ = folder;
    try {
      Listen();
    } catch (...) {
      Remove();
      throw;
    }
  }
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;
  ~SocketFolder() { Remove(); }

  const std::string& Argument() const { return argument_; }
  int ListeningFd() const { return listening_.Get(); }

 private:
  void Listen() {
    path_ = folder_ + "/worker.sock";
    sockaddr_un address{};
    if (path_.size() >= sizeof address.sun_path) {
      throw SetupError("the socket path " + path_ + " is too long; set a shorter TMPDIR");
    }
    argument_ = SocketArgument(path_);
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, path_.size());
    listening_ = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listening_.Valid()) ThrowErrno("socket");
    if (bind(listening_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
      ThrowErrno("bind(" + path_ + ")");
    }
    bound_ = true;
    if (listen(listening_.Get(), 1) < 0) ThrowErrno("listen(" + path_ + ")");
  }

  void Remove() {
    listening_.Reset();
    if (bound_) unlink(path_.c_str());
    rmdir(folder_.c_str());
  }

  std::string folder_;
  std::string path_;
  std::string argument_;
  Fd listening_;
  bool bound_ = false;
};

// A started worker, watched through a pidfd and always reaped: on
// destruction one still running gets SIGTERM, so that it ends its job's
// process group, and SIGKILL when it does not end in time.
class WorkerProcess {
 public:
  WorkerProcess(const std::string& workerPath, const std::string& argument) {
    // With exec, the process watched and signalled is the worker itself.
    const std::string command = "exec " + ShellQuote(workerPath) + " " + ShellQuote(argument);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The jobs read nothing; the jobs list may be on this process's stdin.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string sh = "sh";
    std::string dashC = "-c";
    char* args[] = {sh.data(), dashC.data(), const_cast<char*>(command.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, "/bin/sh", &actions, &attributes, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
      errno = rc;
      ThrowErrno("posix_spawn(/bin/sh)");
    }
    exitFd_ = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    if (!exitFd_.Valid()) {
      const int error = errno;
      End();
      errno = error;
      ThrowErrno("pidfd_open");
    }
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess() { End(); }

  // Readable once the process has ended.
  int ExitFd() const { return exitFd_.Get(); }

  // The exit status of an ended process.
  int Reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

  void Kill() const { kill(pid_, SIGKILL); }

 private:
  void End() {
    if (reaped_) return;
    kill(pid_, SIGTERM);
    if (exitFd_.Valid()) {
      pollfd p{exitFd_.Get(), POLLIN, 0};
      const auto deadline = Clock::now() + kTermGrace;
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) >= 0) break;
        if (errno != EINTR) break;
      }
      if (p.revents == 0) kill(pid_, SIGKILL);
    } else {
      kill(pid_, SIGKILL);
    }
    Reap();
  }

  pid_t pid_ = -1;
  Fd exitFd_;
  bool reaped_ = false;
};

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Writes all of `data`; false when the connection has ended.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

// One place of the pool: its current worker, if any, and its connection.
struct Slot {
  int workerNumber = 0;
  std::unique_ptr<SocketFolder> folder;  // while listening
  std::unique_ptr<WorkerProcess> process;
  Clock::time_point startedAt;
  Fd connection;
  rt::Inbox inbox;
  std::deque<String> messages;
  std::optional<size_t> job;  // the job the worker holds
  bool answered = false;      // its RQST has had an answer
  bool killed = false;        // ended for not asking in time
  bool tookJob = false;
};

class Run {
 public:
  Run(Options options, Fd signals)
      : options_(std::move(options)),
        signals_(std::move(signals)),
        succeeded_(options_.jobs.size()),
        base_(TempBase()) {}

  int Execute() {
    const size_t workers = std::min(static_cast<size_t>(options_.workers), options_.jobs.size());
    slots_.resize(workers);
    for (Slot& slot : slots_) StartWorker(slot);
    while (Loop()) {
    }
    for (size_t i = 0; i < succeeded_.size(); ++i) {
      if (!succeeded_[i]) {
        Report(i, false, interrupted_ ? "not run: interrupted" : "not run: no worker took it");
      }
    }
    const auto succeeded =
        static_cast<size_t>(std::count(succeeded_.begin(), succeeded_.end(), true));
    std::printf("summary: %zu jobs, %zu succeeded, %zu failed, %d workers started\n",
                succeeded_.size(), succeeded, succeeded_.size() - succeeded, workersStarted_);
    std::fflush(stdout);
    return succeeded == succeeded_.size() ? 0 : 1;
  }

 private:
  // What a polled descriptor belongs to.
  enum class Source { kExit, kListening, kConnection };

  void StartWorker(Slot& slot) {
    slot = Slot{};
    slot.workerNumber = ++workersStarted_;
    slot.folder = std::make_unique<SocketFolder>(base_);
    slot.process = std::make_unique<WorkerProcess>(options_.workerPath, slot.folder->Argument());
    slot.startedAt = Clock::now();
  }

  // One poll over every worker; false when no worker is left.
  bool Loop() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Slot*, Source>> owners;
    std::optional<Clock::time_point> deadline;
    for (Slot& slot : slots_) {
      if (!slot.process) continue;
      fds.push_back({slot.process->ExitFd(), POLLIN, 0});
      owners.emplace_back(&slot, Source::kExit);
      if (!slot.answered && !slot.killed) {
        const auto due = slot.startedAt + kRequestTimeout;
        if (!deadline || due < *deadline) deadline = due;
      }
      if (slot.folder) {
        fds.push_back({slot.folder->ListeningFd(), POLLIN, 0});
        owners.emplace_back(&slot, Source::kListening);
      }
      if (slot.connection.Valid()) {
        fds.push_back({slot.connection.Get(), POLLIN, 0});
        owners.emplace_back(&slot, Source::kConnection);
      }
    }
    if (fds.empty()) return false;
    fds.push_back({signals_.Get(), POLLIN, 0});
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) return true;
      ThrowErrno("poll");
    }
    if (fds.back().revents != 0) Interrupt();
    // Connections first: a worker's last messages are read before its end
    // is handled.
    for (const Source source : {Source::kListening, Source::kConnection, Source::kExit}) {
      for (size_t i = 0; i < owners.size(); ++i) {
        auto [slot, from] = owners[i];
        if (from != source || fds[i].revents == 0) continue;
        if (source == Source::kListening && slot->folder) Accept(*slot);
        if (source == Source::kConnection && slot->connection.Valid()) Receive(*slot);
        if (source == Source::kExit && slot->process) Ended(*slot);
      }
    }
    const auto now = Clock::now();
    for (Slot& slot : slots_) {
      if (slot.process && !slot.answered && !slot.killed &&
          now >= slot.startedAt + kRequestTimeout) {
        std::fprintf(stderr, "trial-parent: worker %d did not ask for a job; killing it\n",
                     slot.workerNumber);
        slot.folder.reset();
        Close(slot);
        slot.process->Kill();
        slot.killed = true;
      }
    }
    return true;
  }

  void Interrupt() {
    signalfd_siginfo info{};
    while (read(signals_.Get(), &info, sizeof info) < 0 && errno == EINTR) {
    }
    interrupted_ = true;
    for (Slot& slot : slots_) {
      if (!slot.process) continue;
      slot.folder.reset();
      // The closed connection ends the worker and its job.
      slot.connection.Reset();
    }
  }

  void Accept(Slot& slot) {
    const int fd =
        accept4(slot.folder->ListeningFd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        return;
      }
      ThrowErrno("accept4");
    }
    slot.connection = Fd(fd);
    slot.folder.reset();
  }

  void Receive(Slot& slot) {
    bool ended = false;
    try {
      for (;;) {
        const ssize_t n = slot.inbox.ReadFrom(slot.connection.Get(), size_t{1} << 20);
        if (n < 0) break;
        if (n == 0) {
          ended = true;
          break;
        }
      }
    } catch (const rt::IOException&) {
      ended = true;
    }
    WorkerIPCSocket::ParseMessages(slot.inbox, slot.messages);
    while (!slot.messages.empty() && slot.connection.Valid()) {
      const String message = std::move(slot.messages.front());
      slot.messages.pop_front();
      Handle(slot, message);
    }
    if (ended) Close(slot);
  }

  void Handle(Slot& slot, const String& message) {
    const String code = WorkerIPCSocket::GetMessageType(message);
    const String payload = WorkerIPCSocket::GetMessageData(message);
    if (code == wire::kJobRequested && !slot.answered) {
      slot.answered = true;
      Dispatch(slot);
    } else if (code == wire::kJobCompleted && slot.job) {
      const size_t job = *slot.job;
      slot.job.reset();
      Report(job, payload == kSuccess, payload.ToStdString());
      Dispatch(slot);
    } else if (code == wire::kProgress && slot.job) {
      std::printf("[%zu] progress: %s\n", *slot.job + 1, payload.ToStdString().c_str());
      std::fflush(stdout);
    } else if (code == wire::kError) {
      // The worker could not run the job; the parent ends the connection.
      std::string verdict = "ERROR: the worker could not run the job";
      if (slot.job && payload.View() != options_.jobs[*slot.job]) {
        verdict += " (its ERRR names \"" + payload.ToStdString() + "\")";
      }
      if (slot.job) {
        Report(*slot.job, false, verdict);
        slot.job.reset();
      } else {
        std::fprintf(stderr, "trial-parent: worker %d reported an error outside a job: \"%s\"\n",
                     slot.workerNumber, payload.ToStdString().c_str());
      }
      Close(slot);
    } else {
      std::fprintf(stderr, "trial-parent: worker %d sent an unexpected %s message\n",
                   slot.workerNumber, code.Empty() ? "unknown" : code.ToStdString().c_str());
      Close(slot);
    }
  }

  // Answers a request for a job: the next job, or the end of the connection.
  void Dispatch(Slot& slot) {
    if (interrupted_ || next_ >= options_.jobs.size()) {
      Close(slot);
      return;
    }
    const size_t job = next_++;
    slot.job = job;
    slot.tookJob = true;
    const auto message =
        WorkerIPCSocket::CreateMessage(wire::kJobRun, String(std::string_view(options_.jobs[job])));
    if (!SendAll(slot.connection.Get(), message.ToBytes().View())) Close(slot);
  }

  void Close(Slot& slot) {
    slot.connection.Reset();
    slot.messages.clear();
  }

  void Ended(Slot& slot) {
    // Whatever the worker sent before its end is in the socket already.
    if (slot.connection.Valid()) Receive(slot);
    Close(slot);
    const int status = slot.process->Reap();
    slot.process.reset();
    slot.folder.reset();
    if (slot.job) {
      Report(*slot.job, false,
             interrupted_ ? std::string("interrupted")
                          : "worker ended without a verdict (" + DescribeStatus(status) + ")");
      slot.job.reset();
    }
    if (!slot.answered) {
      std::fprintf(stderr, "trial-parent: worker %d ended before it asked for a job (%s)\n",
                   slot.workerNumber, DescribeStatus(status).c_str());
    }
    // A worker that took a job is replaced while jobs are left; one that
    // ended before it took any is not, so a worker that cannot start is not
    // started again and again.
    if (slot.tookJob && !interrupted_ && next_ < options_.jobs.size()) StartWorker(slot);
  }

  void Report(size_t job, bool succeeded, const std::string& verdict) {
    succeeded_[job] = succeeded;
    // The job on one line, then the verdict, its later lines indented.
    std::string text = "[";
    text += std::to_string(job + 1);
    text += "] ";
    for (const char c : options_.jobs[job]) {
      if (c == '\n') {
        text += "\\n";
      } else {
        text += c;
      }
    }
    text += " -> ";
    for (size_t i = 0; i < verdict.size(); ++i) {
      text += verdict[i];
      if (verdict[i] == '\n' && i + 1 < verdict.size()) text += "    ";
    }
    if (text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  Options options_;
  Fd signals_;
  std::vector<Slot> slots_;
  // Per job, once it has its verdict: whether it succeeded.
  std::vector<std::optional<bool>> succeeded_;
  std::string base_;
  size_t next_ = 0;
  int workersStarted_ = 0;
  bool interrupted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options = ParseOptions(argc, argv);
    if (options.workers == 0)
      options.workers = std::make_shared<rt::Worker>()->MaxControllerCount();
    if (options.workerPath.empty()) options.workerPath = DefaultWorkerPath();
    if (access(options.workerPath.c_str(), X_OK) != 0) {
      throw SetupError("no worker program at " + options.workerPath + "; give --worker PATH");
    }
    // Writes to a closed connection are errors, never a death; an
    // interrupt ends the run through the poll, so the folders are removed.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    Fd signals(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.Valid()) ThrowErrno("signalfd");
    Run run(std::move(options), std::move(signals));
    return run.Execute();
  } catch (const SetupError& e) {
    std::cerr << "trial-parent: " << e.what() << "\n";
    return 2;
  } catch (const rt::RuntimeException& e) {
    std::cerr << "trial-parent: " << e.Message() << "\n";
    return 2;
  }
}
