// The shell facility: runs one command line through the system shell and
// captures what it writes.
//
// Execute starts /bin/sh in a session and process group of its own, with
// stdin on /dev/null, stdout and stderr on one pipe (so Result holds both, in
// the order written), default signal dispositions, an empty signal mask and
// no descriptor of this process's but 0, 1 and 2. It returns when the shell
// has exited; output still in the pipe is read, but a background child that
// keeps the pipe open does not hold Execute back. While it waits, the calling
// fiber gives the baton up (Fiber.h), so the event loop keeps turning.
//
// TimeOut is in milliseconds on the monotonic clock; 0 or less waits without
// limit. A command still running at its time-out is ended with its whole
// process group: SIGTERM, then SIGKILL after a short grace. ExitCode then is
// what the shell reports for that end, never 0.
//
// ExitCode is the shell's exit status; a shell ended by signal N gives
// 128 + N, as shells report it for their own children.
//
// Captured output is bounded: past OutputLimit bytes, further output is read
// and thrown away, so the command runs on undisturbed, and Result ends with
// one line that says how many bytes were dropped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/Fd.h"
#include "platform/String.h"

namespace rt {

class Shell {
 public:
  static constexpr size_t kDefaultOutputLimit = size_t{256} << 20;

  Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  // Ends a command that is still running (only possible when Execute was
  // left by an exception) with its process group.
  ~Shell();

  int64_t TimeOut() const { return timeOut_; }
  void SetTimeOut(int64_t milliseconds) { timeOut_ = milliseconds; }

  // Runs `command` as one command line of /bin/sh, whole, whatever its
  // length and whatever its first character. Raises RuntimeException for a
  // text that contains a NUL byte (it cannot be one command line) and for a
  // command that cannot be started, with the system's error text.
  void Execute(const String& command);

  int64_t ExitCode() const { return exitCode_; }
  // The captured output of the last command; its bytes, no encoding.
  const String& Result() const { return result_; }

  // For tests: the cap on the captured output.
  void SetOutputLimit(size_t bytes) { outputLimit_ = bytes; }

 private:
  int64_t timeOut_ = 0;
  int64_t exitCode_ = 0;
  String result_;
  size_t outputLimit_ = kDefaultOutputLimit;

  // Ends the running command with its process group and reaps its shell;
  // does nothing when no command runs.
  void EndCommand() noexcept;
  // Waits for the shell to exit, reaps it and gives its exit code.
  int64_t Reap();
  // Drops the running command's registration, pid and pidfd.
  void Forget();

  // The running command's shell, from its start until it is reaped: its pid,
  // which is also its process group, and a pidfd that reports its exit.
  pid_t pid_ = -1;
  Fd pidfd_;
};

}  // namespace rt
