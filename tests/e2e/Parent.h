// The parent's side of the end-to-end tests: a private folder, a listening
// Unix socket in it, the worker started through the system shell as a parent
// application starts it, and whole messages read and written with time
// limits, so that a test fails instead of hanging.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Fd.h"
#include "platform/IPCSocket.h"
#include "platform/String.h"

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous bounds for anything that should take a fraction of a second,
// sanitizers and a loaded machine included.
inline constexpr Clock::duration kTimeout = 10s;
// Generous bound for "ends within a second".
inline constexpr Clock::duration kPromptly = 3s;
// How long "nothing more arrives" is watched.
inline constexpr Clock::duration kQuiet = 300ms;

// One message as the wire carries it, built here byte by byte rather than
// with the worker's writer, so that the tests pin the format itself.
std::string Frame(std::string_view code, std::string_view payload);
// A message header that announces `length` bytes, whatever follows it.
std::string Header(std::string_view code, uint64_t length);
// The job request: "PMWK" "RQST" and a zero length.
inline const std::string kRequest = Frame("RQST", "");

// The argument that names `path` to the worker: each space written "//".
// The path must not hold "//" or "/ ", which the argument cannot carry.
std::string SocketArgument(const std::string& path);
std::string ShellQuote(std::string_view text);

// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Shell text that writes `value` into `path` whole (by a rename), so that a
// reader never sees half of it.
std::string Mark(const std::string& path, const std::string& value);
// The numbers a job wrote with Mark; empty when none come within `timeout`.
std::vector<pid_t> AwaitPids(const std::string& path, Clock::duration timeout = kTimeout);

// The value of a line of /proc/PID/status, such as "SigIgn" or "VmHWM"; ""
// when there is none.
std::string StatusField(pid_t pid, std::string_view field);

// Waits up to `timeout` until the process is gone: no such process, or one
// that has ended and is only waiting to be reaped by whoever adopted it.
bool WaitGone(pid_t pid, Clock::duration timeout);

// One row of the process table.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t session = 0;
  char state = '?';
};
// Every process, zombies included, as /proc shows it now.
std::vector<ProcessEntry> ProcessTable();
// The state letter of `pid` (R, S, T, Z, ...); '\0' when it is gone.
char ProcessState(pid_t pid);
// The descriptor numbers open in `pid`; empty once it is gone.
std::vector<int> Descriptors(pid_t pid);

// What a worker leaves on the machine. Made once the worker is connected and
// idle, it takes the worker's descriptors as the baseline; NoteJobs, called
// while jobs run, records their sessions (each job is a session of its own).
// Clean() then holds when no process of a noted session is alive and, while
// the worker runs, the worker has no child (a zombie child is one it did not
// reap) and holds exactly its baseline descriptors. A zombie whose parent is
// not the worker has ended; reaping it is its adopter's business.
class LeftBehind {
 public:
  explicit LeftBehind(pid_t worker);
  // Records the sessions of the worker's children now; gives how many.
  size_t NoteJobs();
  // Waits until the job's shell has started, then notes it; false when no
  // job starts within `timeout`.
  bool AwaitJob(Clock::duration timeout = kTimeout);
  // "" when nothing is left behind within `timeout`, else what is left.
  std::string Clean(Clock::duration timeout = kTimeout) const;

 private:
  std::string Leftovers() const;

  pid_t worker_;
  std::vector<int> baseline_;
  std::vector<pid_t> sessions_;
};

// A private folder (mode 0700) under /tmp, removed with its contents.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A listening socket bound at `path`, with a queue of `backlog` connections
// not yet accepted; an invalid Fd (and a test failure) when it cannot be
// made.
rt::Fd Listen(const std::string& path, int backlog = 8);
// A socket bound at `path` that does not listen.
rt::Fd BindOnly(const std::string& path);

// The parent's end of one connection.
class Connection {
 public:
  explicit Connection(rt::Fd fd);

  int Fd() const { return fd_.Get(); }
  // The peer's process id, from its credentials.
  pid_t PeerPid() const;

  // Reads what has arrived without waiting; false once the peer has closed.
  bool Pump();
  // The next whole message already read, if any.
  std::optional<std::string> Take();
  // The next whole message, waiting up to `timeout`; nullopt when none
  // comes in time or the connection ends first.
  std::optional<std::string> Next(Clock::duration timeout = kTimeout);
  // True when no byte arrives and the connection stays open for `wait`.
  bool Quiet(Clock::duration wait = kQuiet);
  // Every byte received so far.
  const std::string& Transcript() const { return transcript_; }

  // Writes `bytes` whole; false when the connection has ended.
  bool Send(std::string_view bytes);
  // Writes `bytes` one at a time with a pause after each.
  bool SendBytewise(std::string_view bytes, Clock::duration pause = 2ms);
  void Close() { fd_.Reset(); }

  // Reads exactly `count` bytes with at most `perCall` of them in one recv
  // call, into the transcript and the messages; false when the connection
  // ends first or no byte arrives for `timeout`.
  bool Receive(size_t count, size_t perCall, Clock::duration timeout = kTimeout);

 private:
  // Waits until the socket is readable or `deadline`; true when readable.
  bool WaitReadable(Clock::time_point deadline) const;

  rt::Fd fd_;
  rt::Inbox inbox_;
  std::deque<rt::String> messages_;
  std::string transcript_;
  bool closed_ = false;
};

// A process started as `/bin/sh -c COMMAND`, in a process group of its own.
// A process still running at destruction gets SIGTERM, so that a worker ends
// its jobs, then SIGKILL for the whole group.
class Process {
 public:
  explicit Process(const std::string& command);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The shell's process id: the program's own when the command starts with
  // `exec`.
  pid_t Pid() const { return pid_; }
  // Readable once the process has ended.
  int ExitFd() const { return exitFd_.Get(); }
  // The exit code once the process ends within `timeout`; a process ended
  // by signal N gives 1000 + N, which no exit code can be.
  std::optional<int> WaitExit(Clock::duration timeout = kTimeout);
  // True while it has not ended.
  bool Running();

 private:
  pid_t pid_ = -1;
  rt::Fd exitFd_;
  std::optional<int> exit_;
};

// How a test starts its executable.
struct StartOptions {
  // The executable; the worker by default.
  std::string exe = VINTREL_EXE;
  // Arguments after the socket argument.
  std::vector<std::string> extra;
  // Shell text run before the executable, such as "ulimit -n 5; ".
  std::string prelude;
};

// A test that plays the parent of one worker.
class WorkerTest : public ::testing::Test {
 public:
  // Listens at `relative` inside the folder (making the folders on the way)
  // and starts the executable through /bin/sh with the socket argument.
  void ListenAndStart(const std::string& relative = "worker.sock",
                      const StartOptions& options = {});
  // Starts the executable with `argument` as is; nothing listens for it.
  void StartWith(const std::string& argument, const StartOptions& options = {});
  // The worker's connection, or nullptr when none comes within `timeout` or
  // the worker ends without one.
  std::unique_ptr<Connection> Accept(Clock::duration timeout = kTimeout);
  // After a report the worker stays, sending nothing, until the parent
  // closes; then it quits with -1 at once.
  void ExpectStaysUntilClosed(Connection& connection);
  // Sends one JRUN and gives the next message.
  static std::optional<std::string> Run(Connection& connection, std::string_view job);
  // Makes `relative` and the folders on its way inside the folder.
  std::string MakeFolders(const std::string& relative);
  // A file in the folder for the worker's stderr, for a prelude such as
  // "exec 2>" + ShellQuote(StderrPath()) + "; ".
  std::string StderrPath() const { return dir.Path() + "/worker.stderr"; }
  // What the worker wrote there, without a sanitizer's own lines.
  std::string WorkerSaid() const;

  TempDir dir;
  rt::Fd listening;
  std::unique_ptr<Process> worker;
};

}  // namespace e2e
