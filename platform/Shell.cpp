#include "platform/Shell.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Fiber.h"
#include "platform/ProcessGroups.h"
#include "platform/RuntimeException.h"

namespace rt {
namespace {

constexpr char kShellPath[] = "/bin/sh";

// Room kept in front of the output for the verdict and a message header.
constexpr size_t kHeadroom = 64;
// The most one read takes; a pipe holds 64 KiB by default.
constexpr size_t kReadChunk = size_t{64} << 10;
// The buffer grows only when less room than this is left, so that a small
// output never grows it.
constexpr size_t kMinRoom = size_t{4} << 10;
// Past this much output the pipe is made larger, so that a command that
// writes a lot is woken, and its output read, in fewer and larger pieces.
constexpr size_t kLargeOutput = size_t{1} << 20;
constexpr int kLargePipe = 1 << 20;
// Reads per wake-up before the loop waits again, so that a command that
// writes without pause cannot keep the baton or outrun its time-out.
constexpr int kReadsPerWake = 16;
// Linux's limit on one argument string, its NUL included (MAX_ARG_STRLEN).
constexpr size_t kMaxArgumentBytes = size_t{32} * 4096;
// Time-outs beyond this (about 35 years) are taken as this, so that the
// deadline stays within the clock's range.
constexpr int64_t kLongestTimeOutMs = int64_t{1} << 40;
// Between SIGTERM and SIGKILL at a time-out.
constexpr int kGraceMs = 1000;

// Runs a command text that is too long for an argument, from fd 3. The
// shell reads the text whole into $1; the "." echoed after a read that
// succeeded keeps the command substitution from stripping the text's
// trailing newlines, and its absence shows that the read failed. The text is
// then evaluated after `exec` has closed fd 3 for good (a redirection of eval
// would keep a saved copy open in the shell) and the positional parameters
// are emptied, so the command sees what `-c TEXT` would show it. Only the
// shell's error messages differ: they name "eval".
constexpr char kLongTextBootstrap[] =
    "set -- \"$(/bin/cat <&3 && echo .)\"; [ \"${1%.}\" != \"$1\" ] || exit 127; "
    "eval \"exec 3<&-; set --; ${1%.}\"";

// Moves `fd` to a number of at least `lowest`; the new one is close-on-exec
// as well.
Fd AtLeast(Fd fd, int lowest) {
  if (fd.Get() >= lowest) return fd;
  const int moved = fcntl(fd.Get(), F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) ThrowSystemError("fcntl", "F_DUPFD_CLOEXEC", errno);
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

// The pipe for the command's stdout and stderr. Its ends are moved above 2
// when this process runs with 0, 1 or 2 closed, so that the child's open of
// /dev/null on 0 cannot take an end away and its dup2 onto 1 and 2 always
// copies (dup2 of a descriptor onto itself leaves it close-on-exec on older
// C libraries). Only the read end is non-blocking: the command's writes must
// block when the pipe is full.
Pipe MakeOutputPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) ThrowSystemError("pipe2", "command output", errno);
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  p.read = AtLeast(std::move(p.read), 3);
  p.write = AtLeast(std::move(p.write), 3);
  const int flags = fcntl(p.read.Get(), F_GETFL);
  if (flags < 0 || fcntl(p.read.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    ThrowSystemError("fcntl", "O_NONBLOCK", errno);
  }
  return p;
}

// A sealed memory file holding `text` at offset 0. It goes to fd 3 of the
// child, so it must not sit on 3 or below here.
Fd MakeCommandFile(std::string_view text) {
  Fd file(memfd_create("vintrel-command", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file.Valid()) ThrowSystemError("memfd_create", "command text", errno);
  file = AtLeast(std::move(file), 4);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        pwrite(file.Get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("pwrite", "command text", errno);
    }
    done += static_cast<size_t>(n);
  }
  // Sealed, so that the text the shell reads is the one given, whoever else
  // holds the descriptor.
  if (fcntl(file.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    ThrowSystemError("fcntl", "F_ADD_SEALS", errno);
  }
  return file;
}

void Check(int error, const char* call) {
  if (error != 0) ThrowSystemError(call, "command start", error);
}

class SpawnAttributes {
 public:
  SpawnAttributes() { Check(posix_spawnattr_init(&attr_), "posix_spawnattr_init"); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* Get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

class FileActions {
 public:
  FileActions() {
    Check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Starts /bin/sh for `text`: with -c when the text fits in one argument,
// else through the bootstrap and a memory file on fd 3. Gives the error
// number of posix_spawn through `error` (0 on success).
pid_t Spawn(std::string_view text, int output, bool viaFile, int& error) {
  // Own session and process group, so that the whole command can be ended
  // at once; every signal at its default and none blocked, whatever this
  // process ignores or blocks for itself (SIGPIPE, the termination signals).
  SpawnAttributes attr;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  Check(posix_spawnattr_setflags(attr.Get(),
                                 static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETSIGMASK)),
        "posix_spawnattr_setflags");
  Check(posix_spawnattr_setsigdefault(attr.Get(), &all), "posix_spawnattr_setsigdefault");
  Check(posix_spawnattr_setsigmask(attr.Get(), &none), "posix_spawnattr_setsigmask");

  Fd file;
  if (viaFile) file = MakeCommandFile(text);
  FileActions actions;
  Check(posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0),
        "posix_spawn_file_actions_addopen");
  Check(posix_spawn_file_actions_adddup2(actions.Get(), output, 1),
        "posix_spawn_file_actions_adddup2");
  Check(posix_spawn_file_actions_adddup2(actions.Get(), output, 2),
        "posix_spawn_file_actions_adddup2");
  if (viaFile) {
    Check(posix_spawn_file_actions_adddup2(actions.Get(), file.Get(), 3),
          "posix_spawn_file_actions_adddup2");
  }
  // Also closes what this process inherited without close-on-exec.
  Check(posix_spawn_file_actions_addclosefrom_np(actions.Get(), viaFile ? 4 : 3),
        "posix_spawn_file_actions_addclosefrom_np");

  std::string argument;
  std::array<char*, 5> argv{};
  argv[0] = const_cast<char*>(kShellPath);
  argv[1] = const_cast<char*>("-c");
  if (viaFile) {
    argv[2] = const_cast<char*>(kLongTextBootstrap);
  } else {
    // "--" makes a text that begins with "-" or "+" a command, not options.
    argument.assign(text);
    argv[2] = const_cast<char*>("--");
    argv[3] = argument.data();
  }
  pid_t pid = -1;
  error = posix_spawn(&pid, kShellPath, actions.Get(), attr.Get(), argv.data(), environ);
  return pid;
}

// Kills the group of a child that has no pidfd and reaps it.
void Abandon(pid_t pid) {
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The captured output: one Storage that the pipe is read into directly, up
// to the limit; past it, reads land in the room after the claimed range and
// are only counted.
class Capture {
 public:
  explicit Capture(size_t limit)
      : storage_(Storage::Create(std::min(limit, kReadChunk), kHeadroom)), limit_(limit) {}

  // Reads from `fd` until it has nothing more for now. False at the end of
  // the stream.
  bool ReadAvailable(int fd) {
    for (int i = 0; i < kReadsPerWake; ++i) {
      const ssize_t n = ReadOnce(fd, pipeGrown_ ? size_t{kLargePipe} : kReadChunk);
      if (n == 0) return false;
      if (n < 0) return true;
    }
    return true;
  }

  // Reads what the pipe holds now, and no more: a background child that
  // keeps writing must not hold the caller.
  void Drain(int fd) {
    int pending = 0;
    while (ioctl(fd, FIONREAD, &pending) != 0) {
      if (errno != EINTR) ThrowSystemError("ioctl", "FIONREAD", errno);
    }
    auto left = static_cast<size_t>(std::max(pending, 0));
    while (left > 0) {
      const ssize_t n = ReadOnce(fd, left);
      if (n <= 0) return;
      left -= std::min(left, static_cast<size_t>(n));
    }
  }

  // The output, followed by the line that reports dropped bytes, if any.
  String Finish() {
    if (dropped_ > 0) {
      const std::string notice =
          "\n[vintrel: " + std::to_string(dropped_) + " bytes of output dropped]\n";
      storage_->EnsureRoom(notice.size());
      std::memcpy(storage_->Data() + storage_->Back(), notice.data(), notice.size());
      storage_->CommitBack(notice.size());
    }
    const size_t size = storage_->Back() - storage_->Front();
    return String(Bytes(storage_, storage_->Front(), size));
  }

 private:
  // One read of at most `most` bytes: the count, 0 at the end of the
  // stream, -1 when the pipe is empty.
  ssize_t ReadOnce(int fd, size_t most) {
    const size_t kept = storage_->Back() - storage_->Front();
    const bool keep = kept < limit_;
    if (!pipeGrown_ && kept >= kLargeOutput) {
      // Best effort: the pipe keeps its size where the system refuses.
      fcntl(fd, F_SETPIPE_SZ, kLargePipe);
      pipeGrown_ = true;
    }
    if (keep) {
      if (storage_->Capacity() - storage_->Back() < kMinRoom) {
        storage_->EnsureRoom(std::min(kReadChunk, limit_ - kept));
      }
    } else {
      storage_->EnsureRoom(kReadChunk);
    }
    size_t want = std::min(most, storage_->Capacity() - storage_->Back());
    if (keep) want = std::min(want, limit_ - kept);
    for (;;) {
      const ssize_t n = read(fd, storage_->Data() + storage_->Back(), want);
      if (n > 0) {
        if (keep) {
          storage_->CommitBack(static_cast<size_t>(n));
        } else {
          dropped_ += static_cast<uint64_t>(n);
        }
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return -1;
      ThrowSystemError("read", "command output", errno);
    }
  }

  std::shared_ptr<Storage> storage_;
  size_t limit_;
  uint64_t dropped_ = 0;
  bool pipeGrown_ = false;
};

}  // namespace

Shell::~Shell() {
  EndCommand();
}

void Shell::Execute(const String& command) {
  const std::string_view text = command.View();
  if (const size_t at = text.find('\0'); at != std::string_view::npos) {
    throw InvalidArgumentException("the command text holds a NUL byte at offset " +
                                       std::to_string(at) +
                                       "; a shell command line cannot contain one",
                                   EINVAL);
  }
  // A command that an earlier Execute left running when it failed.
  EndCommand();

  Pipe out = MakeOutputPipe();
  Capture capture(outputLimit_);
  int error = 0;
  pid_t pid = -1;
  if (text.size() < kMaxArgumentBytes) pid = Spawn(text, out.write.Get(), false, error);
  // The environment shares the argument space; a text that fits an argument
  // may still not fit with it.
  if (text.size() >= kMaxArgumentBytes || error == E2BIG) {
    pid = Spawn(text, out.write.Get(), true, error);
  }
  if (error != 0) ThrowSystemError("posix_spawn", kShellPath, error);
  // The child is ours alone until reaped, so its pid cannot be reused under
  // the pidfd.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    Abandon(pid);
    ThrowSystemError("pidfd_open", kShellPath, e);
  }
  pid_ = pid;
  pidfd_.Reset(pidfd);
  processgroups::Add(pid_, pidfd_.Get());
  out.write.Reset();

  std::optional<Clock::time_point> deadline;
  if (timeOut_ > 0) {
    deadline = Clock::now() + std::chrono::milliseconds(std::min(timeOut_, kLongestTimeOutMs));
  }
  enum class Ending { kNone, kTerminated, kKilled };
  Ending ending = Ending::kNone;
  std::array<pollfd, 2> items{{{out.read.Get(), POLLIN, 0}, {pidfd_.Get(), POLLIN, 0}}};
  for (;;) {
    WaitFor(items, deadline);
    // At the end of the stream every writer has closed the pipe; it is not
    // watched any longer.
    if (items[0].revents != 0 && !capture.ReadAvailable(items[0].fd)) items[0].fd = -1;
    if (items[1].revents != 0) break;
    if (deadline && Clock::now() >= *deadline) {
      if (ending == Ending::kNone) {
        // SIGCONT, so that stopped members see the SIGTERM.
        kill(-pid_, SIGTERM);
        kill(-pid_, SIGCONT);
        ending = Ending::kTerminated;
        deadline = Clock::now() + std::chrono::milliseconds(kGraceMs);
      } else {
        kill(-pid_, SIGKILL);
        ending = Ending::kKilled;
        deadline.reset();
      }
    }
  }
  // Members of an ended command's group that outlived its shell go too; the
  // unreaped shell keeps the group's number from being reused meanwhile.
  if (ending != Ending::kNone) kill(-pid_, SIGKILL);
  int64_t code = Reap();
  if (items[0].fd >= 0) capture.Drain(items[0].fd);
  if (ending != Ending::kNone && code == 0) code = 124;
  result_ = capture.Finish();
  exitCode_ = code;
}

int64_t Shell::Reap() {
  siginfo_t info{};
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    Forget();
    ThrowSystemError("waitid", kShellPath, e);
  }
  Forget();
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + int64_t{info.si_status};
}

void Shell::Forget() {
  processgroups::Remove(pid_);
  pid_ = -1;
  pidfd_.Reset();
}

void Shell::EndCommand() noexcept {
  if (pid_ < 0) return;
  processgroups::End(pid_, pidfd_.Get(), kGraceMs);
  siginfo_t info{};
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED) != 0 && errno == EINTR) {
  }
  Forget();
}

}  // namespace rt
