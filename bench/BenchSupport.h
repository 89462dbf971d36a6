// Pieces shared by the benchmark drivers in bench/: a clock, medians, child
// processes that are always reaped, a private listening Unix socket, the
// parent's end of the worker messages and readers of /proc figures.
//
// Every driver plays the parent application for real worker processes on
// this machine only; every wait is bounded by a deadline, and every child is
// ended and reaped when its owner goes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Fd.h"
#include "platform/IPCSocket.h"
#include "platform/String.h"
#include "worker/WireFormat.h"
#include "worker/WorkerIPCSocket.h"

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] inline void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

[[noreturn]] inline void FailErrno(const std::string& what) {
  Fail(what + ": " + std::strerror(errno));
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A positive count from the command line.
inline long ParseCount(const char* text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < 1) {
    Fail(std::string(what) + " must be a positive count, not \"" + text + "\"");
  }
  return n;
}

// A child process started with posix_spawn. One still running when its owner
// goes is killed; every child is reaped.
class Child {
 public:
  struct Options {
    bool stdinDevNull = true;
    int outputFd = -1;  // stdout and stderr both go here when >= 0
  };

  Child() = default;
  Child(const std::string& program, const std::vector<std::string>& arguments,
        const Options& options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdinDevNull) {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.outputFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, options.outputFd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, options.outputFd, STDERR_FILENO);
    }
    std::vector<std::string> storage;
    storage.reserve(arguments.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      errno = rc;
      FailErrno("posix_spawn(" + program + ")");
    }
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      End();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { End(); }

  pid_t Pid() const { return pid_; }

  // Waits for the child's end, at most `limit`; gives the wait status, or
  // kills the child and raises when it is still running then.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (const std::optional<int> status = WaitFor(limit)) return *status;
    End();
    Fail("a child process did not end in time");
  }

  // Waits for the child's end, at most `limit` (zero: only looks); gives the
  // wait status, or nothing when it is still running then.
  std::optional<int> WaitFor(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (r < 0 && errno != EINTR) FailErrno("waitpid");
      if (Clock::now() >= deadline) return std::nullopt;
      usleep(200);
    }
  }

  // Waits without polling; for children known to be ending.
  int WaitBlocking() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) FailErrno("waitpid");
    }
    pid_ = -1;
    return status;
  }

 private:
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

// A private folder with one listening Unix stream socket; both are removed
// when the listener goes. The path holds no space and no "//", so it passes
// to a worker as it is.
class Listener {
 public:
  explicit Listener(int backlog = 4) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = base + "/vintrel-bench.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) FailErrno("mkdtemp(" + folder + ")");
    folder_ = folder;
    path_ = folder_ + "/s";
    sockaddr_un address{};
    if (path_.size() >= sizeof address.sun_path) Fail("socket path too long: " + path_);
    if (path_.find("//") != std::string::npos) Fail("socket path holds //: " + path_);
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, path_.size());
    fd_ = rt::Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_.Valid()) FailErrno("socket");
    if (bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
      FailErrno("bind(" + path_ + ")");
    }
    bound_ = true;
    if (listen(fd_.Get(), backlog) < 0) FailErrno("listen");
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    fd_.Reset();
    if (bound_) unlink(path_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }

  const std::string& Path() const { return path_; }

  // Stops listening: connections still queued are refused, and so is every
  // connect from now on. The path stays until the listener goes.
  void Close() { fd_.Reset(); }

  // The next connection, within `limit`.
  rt::Fd Accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_.Get(), POLLIN, 0};
    for (;;) {
      const int n = poll(&p, 1, static_cast<int>(limit.count()));
      if (n > 0) break;
      if (n == 0) Fail("no connection within " + std::to_string(limit.count()) + " ms");
      if (errno != EINTR) FailErrno("poll");
    }
    for (;;) {
      const int fd = accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return rt::Fd(fd);
      if (errno != EINTR) FailErrno("accept4");
    }
  }

 private:
  std::string folder_;
  std::string path_;
  rt::Fd fd_;
  bool bound_ = false;
};

// Reads exactly `n` bytes. A blocking descriptor is read directly (no poll
// per read, as a tight loop wants); a non-blocking one waits in poll, at most
// `limit` in all.
inline void ReadExactly(int fd, char* out, size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + limit;
  while (n > 0) {
    const ssize_t r = read(fd, out, n);
    if (r > 0) {
      out += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r == 0) Fail("the peer closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) FailErrno("read");
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) Fail("read timed out");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) FailErrno("poll");
  }
}

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) FailErrno("send");
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 30000) == 0) Fail("send timed out");
      continue;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The parent's end of one worker connection, with the worker's own codec.
class Connection {
 public:
  Connection() = default;
  // Makes the descriptor non-blocking, for the drain loop of Receive.
  explicit Connection(rt::Fd fd) : fd_(std::move(fd)) {
    const int flags = fcntl(fd_.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd_.Get(), F_SETFL, flags | O_NONBLOCK) < 0) FailErrno("fcntl");
  }

  int Get() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }
  void Close() { fd_.Reset(); }

  void Send(std::string_view code, std::string_view payload) {
    const rt::MemoryBlock message =
        rt::WorkerIPCSocket::CreateMessage(code, rt::String(payload, rt::TextEncoding::kNone));
    WriteAll(fd_.Get(), message.ToBytes().View());
  }

  // The next whole message, within `limit`. `firstBytes`, when given, gets
  // the time its first bytes were read.
  rt::String Receive(std::chrono::milliseconds limit = std::chrono::seconds(60),
                     Clock::time_point* firstBytes = nullptr) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      rt::WorkerIPCSocket::ParseMessages(inbox_, messages_);
      if (!messages_.empty()) {
        rt::String message = std::move(messages_.front());
        messages_.pop_front();
        return message;
      }
      pollfd p{fd_.Get(), POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) Fail("no message in time");
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) FailErrno("poll");
      if (ready <= 0) continue;
      // Drain what is there (the descriptor is non-blocking): large
      // messages arrive in many pieces.
      for (;;) {
        const ssize_t n = inbox_.ReadFrom(fd_.Get(), size_t{8} << 20);
        if (n == 0) Fail("the worker closed the connection");
        if (n < 0) break;
        if (firstBytes != nullptr && inbox_.Size() == static_cast<size_t>(n)) {
          *firstBytes = Clock::now();
        }
      }
    }
  }

 private:
  rt::Fd fd_;
  rt::Inbox inbox_;
  std::deque<rt::String> messages_;
};

// A worker started directly (no shell between) with the listener's path,
// connected and past its RQST.
struct StartedWorker {
  Child process;
  Connection connection;
};

inline StartedWorker StartWorker(const std::string& workerPath, Listener& listener) {
  StartedWorker w;
  w.process = Child(workerPath, {listener.Path()}, {});
  w.connection = Connection(listener.Accept());
  const rt::String request = w.connection.Receive(std::chrono::seconds(10));
  if (rt::WorkerIPCSocket::GetMessageType(request) != rt::wire::kJobRequested) {
    Fail("the worker's first message is not RQST");
  }
  return w;
}

// Ends a started worker the way a parent does: by closing the connection.
// Gives the wait status.
inline int EndWorker(StartedWorker& w) {
  w.connection.Close();
  return w.process.Wait(std::chrono::seconds(10));
}

// The whole of a small file such as one under /proc; "" when it cannot be
// read.
inline std::string ReadSmallFile(const std::string& path) {
  rt::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.Valid()) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return text;
  }
}

// The first line of /proc/PID/status that starts with `key` ("VmRSS:"), in
// kB; -1 when missing.
inline long StatusKb(pid_t pid, std::string_view key) {
  const std::string text = ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// utime + stime of /proc/PID/stat, in seconds.
inline double StatCpuSeconds(pid_t pid) {
  const std::string text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may hold spaces: count fields
  // from the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time that the scheduler counted for all the process's threads, in
// nanoseconds (the first field of each task's schedstat); finer than
// /proc/PID/stat's clock ticks.
inline long long SchedNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  long long total = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string text = ReadSmallFile(tasks + "/" + entry->d_name + "/schedstat");
    total += std::strtoll(text.c_str(), nullptr, 10);
  }
  closedir(dir);
  return total;
}

// The number of open descriptors of a process.
inline int FdCount(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Runs `body`, printing a failure on stderr and giving 1 when it raises.
template <typename Body>
int Guarded(const char* name, Body body) {
  // A closed connection must be an error of a write, never a death.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace bench
