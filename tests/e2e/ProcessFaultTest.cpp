// Faults around the worker's process and its jobs: a worker started without
// its standard descriptors, signals that reach the worker while a job runs,
// a worker told to end during a job, jobs that outlast their time-out by
// ignoring SIGTERM or by stopping, and a job whose output passes the capture
// cap. Each case checks that the verdicts that were due arrive whole and in
// order, and that nothing is left behind: no process of a job, no child of
// the worker, no descriptor beyond the worker's own.

#include <sys/ioctl.h>
#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/Parent.h"

namespace e2e {
namespace {

// The worker's time-out for a job, and the grace between SIGTERM and SIGKILL.
constexpr Clock::duration kJobTimeOut = 20s;
constexpr Clock::duration kGrace = 1s;
// The cap on a verdict's captured output.
constexpr uint64_t kCap = uint64_t{256} << 20;

// A piece of the bytes a test expects: `text`, or `count` copies of `fill`.
struct Piece {
  std::string text;
  uint64_t count = 0;
  char fill = '\0';
};

// Whether `actual` is exactly the pieces one after another; on a mismatch it
// says where, without printing what may be hundreds of megabytes.
::testing::AssertionResult Matches(std::string_view actual, const std::vector<Piece>& pieces) {
  uint64_t total = 0;
  for (const Piece& p : pieces) total += p.text.size() + p.count;
  if (actual.size() != total) {
    return ::testing::AssertionFailure()
           << "got " << actual.size() << " bytes, expected " << total
           << "; the first bytes: " << ::testing::PrintToString(std::string(actual.substr(0, 80)));
  }
  size_t at = 0;
  for (const Piece& p : pieces) {
    const size_t length = p.text.empty() ? static_cast<size_t>(p.count) : p.text.size();
    const std::string_view got = actual.substr(at, length);
    size_t bad = 0;
    if (p.text.empty()) {
      bad = static_cast<size_t>(
          std::find_if(got.begin(), got.end(), [&](char c) { return c != p.fill; }) - got.begin());
    } else {
      bad = static_cast<size_t>(std::mismatch(got.begin(), got.end(), p.text.begin()).first -
                                got.begin());
    }
    if (bad < length) {
      const size_t from = at + bad - std::min<size_t>(bad, 20);
      return ::testing::AssertionFailure()
             << "bytes differ at offset " << at + bad << " of " << total << "; from offset " << from
             << " got " << ::testing::PrintToString(std::string(actual.substr(from, 60)));
    }
    at += length;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Matches(std::string_view actual, const std::string& expected) {
  return Matches(actual, {Piece{expected}});
}

bool AwaitState(pid_t pid, char state, Clock::duration timeout = kTimeout) {
  const auto deadline = Clock::now() + timeout;
  while (ProcessState(pid) != state) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

bool Ignores(pid_t pid, int signal) {
  const std::string mask = StatusField(pid, "SigIgn");
  return !mask.empty() && ((std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1U) != 0;
}

// A memory figure of /proc/PID/status ("VmHWM", "VmRSS") in bytes.
uint64_t MemoryBytes(pid_t pid, std::string_view field) {
  const std::string value = StatusField(pid, field);
  return value.empty() ? 0 : std::stoull(value) * 1024;
}

std::string Mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// One connected worker whose request has arrived, what it leaves behind, and
// the transcript that its parent expects.
class ProcessFaultTest : public WorkerTest {
 protected:
  void Connect(const StartOptions& options = {}) {
    ListenAndStart("worker.sock", options);
    connection = Accept();
    ASSERT_TRUE(connection) << "the worker did not connect";
    ASSERT_EQ(connection->Next(), kRequest);
    pid = connection->PeerPid();
    ASSERT_GT(pid, 0);
    left.emplace(pid);
    expected = kRequest;
  }

  // Runs `job` and expects `verdict` as its reply.
  void Expect(const std::string& job, const std::string& verdict) {
    SCOPED_TRACE(job.substr(0, 60));
    const auto reply = Run(*connection, job);
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_TRUE(Matches(*reply, Frame("CPLT", verdict)));
    expected += Frame("CPLT", verdict);
  }

  // An ordinary job, before or after the fault.
  void ExpectOrdinaryJob(const std::string& mark) {
    Expect("echo " + mark + "; echo " + mark + " >&2; exit 1",
           "FAILED\n" + mark + "\n" + mark + "\n");
  }

  std::string Path(const std::string& name) const { return dir.Path() + "/" + name; }

  std::unique_ptr<Connection> connection;
  pid_t pid = -1;
  std::optional<LeftBehind> left;
  std::string expected;
};

// ---------------------------------------------------------------------------
// A worker started with standard descriptors closed: whatever it puts on
// those numbers, none of it may reach a job or take its output.

struct ClosedCase {
  const char* name;
  // Shell redirections that close the descriptors.
  std::string close;
  std::vector<int> closed;
};
void PrintTo(const ClosedCase& c, std::ostream* out) {
  *out << c.name;
}

class ClosedStandardDescriptorsTest : public ProcessFaultTest,
                                      public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedStandardDescriptorsTest, JobsStillHaveTheirOwnStreams) {
  // A child lists the descriptors of the shell that then becomes the worker
  // by `exec`, which keeps its process and its descriptor table. The child
  // redirects its own output: the shell would open a redirection's file for
  // a command on its own descriptors.
  const std::string listing = Path("listing");
  StartOptions options;
  options.prelude = "exec " + GetParam().close +
                    "; sh -c 'exec >\"$1\"; echo $PPID; ls /proc/$PPID/fd' sh " +
                    ShellQuote(listing) + "; exec ";
  ASSERT_NO_FATAL_FAILURE(Connect(options));
  std::istringstream started(ReadFile(listing));
  pid_t shell = 0;
  started >> shell;
  EXPECT_EQ(shell, pid) << "the worker is not the shell that closed its descriptors";
  std::vector<int> open;
  for (int fd = 0; started >> fd;) open.push_back(fd);
  for (const int fd : {0, 1, 2}) {
    const bool closed = std::find(GetParam().closed.begin(), GetParam().closed.end(), fd) !=
                        GetParam().closed.end();
    EXPECT_EQ(std::find(open.begin(), open.end(), fd) == open.end(), closed)
        << "descriptor " << fd << " when the worker started";
  }

  ExpectOrdinaryJob("before");
  Expect("printf o1; printf e1 >&2; printf o2; printf e2 >&2; echo; echo tail >&2; exit 3",
         "FAILED\no1e1o2e2\ntail\n");
  Expect("echo hidden; echo hidden >&2; true", "SUCCESS");
  // stdin is /dev/null and at its end at once; stdout and stderr are one
  // pipe, and the shell holds nothing else.
  Expect(
      "readlink /proc/$$/fd/0; read line; echo \"read=$?\"; "
      "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && echo one-pipe; "
      "ls /proc/$$/fd; exit 1",
      "FAILED\n/dev/null\nread=1\none-pipe\n0\n1\n2\n");
  ExpectOrdinaryJob("after");
  EXPECT_EQ(left->Clean(), "");
  ExpectStaysUntilClosed(*connection);
  EXPECT_TRUE(Matches(connection->Transcript(), expected));
}

INSTANTIATE_TEST_SUITE_P(ProcessFault, ClosedStandardDescriptorsTest,
                         ::testing::Values(ClosedCase{"AllThree", "0<&- 1>&- 2>&-", {0, 1, 2}},
                                           ClosedCase{"OutputAndErrors", "1>&- 2>&-", {1, 2}},
                                           ClosedCase{"Input", "0<&-", {0}}),
                         [](const auto& c) { return std::string(c.param.name); });

// ---------------------------------------------------------------------------
// Signals that reach the worker while a job runs change nothing about the
// job's verdict.

// Runs about a second and writes a megabyte or so on both streams, in turns,
// then fails.
constexpr int kRounds = 24;
std::string BusyJob() {
  return "i=0; while [ $i -lt " + std::to_string(kRounds) +
         " ]; do i=$((i+1)); echo \"out $i\"; seq 1 5000; echo \"err $i\" >&2; seq 5001 10000 >&2; "
         "sleep 0.05; done; exit 5";
}

std::string BusyJobVerdict() {
  std::string verdict = "FAILED\n";
  for (int i = 1; i <= kRounds; ++i) {
    verdict += "out " + std::to_string(i) + "\n";
    for (int n = 1; n <= 5000; ++n) verdict += std::to_string(n) + "\n";
    verdict += "err " + std::to_string(i) + "\n";
    for (int n = 5001; n <= 10000; ++n) verdict += std::to_string(n) + "\n";
  }
  return verdict;
}

struct SignalCase {
  const char* name;
  // SIGSTOP is followed by SIGCONT once the worker is seen stopped.
  int signal;
};
void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.name;
}

class SignalsDuringAJobTest : public ProcessFaultTest,
                              public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalsDuringAJobTest, VerdictIsTheUndisturbedOne) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string verdict = BusyJobVerdict();
  ASSERT_GT(verdict.size(), size_t{1} << 20);
  // Undisturbed first.
  ASSERT_NO_FATAL_FAILURE(Expect(BusyJob(), verdict));

  const int signal = GetParam().signal;
  ASSERT_TRUE(connection->Send(Frame("JRUN", BusyJob())));
  ASSERT_TRUE(left->AwaitJob());
  int sent = 0;
  int stops = 0;
  std::optional<std::string> reply;
  const auto deadline = Clock::now() + kTimeout;
  while (!reply && Clock::now() < deadline) {
    ASSERT_EQ(kill(pid, signal), 0);
    ++sent;
    if (signal == SIGSTOP) {
      // A SIGCONT sent while the stop is still pending would cancel it.
      if (AwaitState(pid, 'T', 1s)) ++stops;
      ASSERT_EQ(kill(pid, SIGCONT), 0);
    }
    reply = connection->Next(1ms);
  }
  kill(pid, SIGCONT);
  std::cout << sent << " times " << sigabbrev_np(signal) << " during the job";
  if (signal == SIGSTOP) std::cout << ", stopped " << stops << " times";
  std::cout << "\n";
  EXPECT_GE(sent, 100);
  if (signal == SIGSTOP) {
    EXPECT_GE(stops, 100);
  }
  ASSERT_TRUE(reply) << "no verdict";
  EXPECT_TRUE(Matches(*reply, Frame("CPLT", verdict)));
  expected += Frame("CPLT", verdict);

  ExpectOrdinaryJob("after");
  EXPECT_EQ(left->Clean(), "");
  ExpectStaysUntilClosed(*connection);
  EXPECT_TRUE(Matches(connection->Transcript(), expected));
}

INSTANTIATE_TEST_SUITE_P(ProcessFault, SignalsDuringAJobTest,
                         ::testing::Values(SignalCase{"Sigchld", SIGCHLD},
                                           SignalCase{"Sigwinch", SIGWINCH},
                                           SignalCase{"SigstopSigcont", SIGSTOP}),
                         [](const auto& c) { return std::string(c.param.name); });

// ---------------------------------------------------------------------------
// SIGTERM to the worker while a job is under way: the worker quits with -1 at
// once, and the job's processes go with it, however they take SIGTERM.

enum class Stage {
  // A background grandchild that ignores SIGTERM is running.
  kGrandchild,
  // The job's shell has stopped itself.
  kStopped,
  // The job is over and its verdict waits for a parent that does not read.
  kVerdictUnread,
};

struct TermCase {
  const char* name;
  Stage stage;
};
void PrintTo(const TermCase& c, std::ostream* out) {
  *out << c.name;
}

class TermDuringAJobTest : public ProcessFaultTest,
                           public ::testing::WithParamInterface<TermCase> {};

// More than the socket holds, so that the worker is still sending.
constexpr uint64_t kUnreadOutput = uint64_t{64} << 20;

TEST_P(TermDuringAJobTest, WorkerQuitsAtOnceAndTheJobGoes) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ExpectOrdinaryJob("before");
  const std::string pids = Path("pids");
  std::vector<pid_t> job;
  switch (GetParam().stage) {
    case Stage::kGrandchild:
      ASSERT_TRUE(connection->Send(Frame("JRUN", "(trap '' TERM; sleep 60 & " + Mark(pids, "$!") +
                                                     "; wait) & sleep 60; echo never")));
      job = AwaitPids(pids);
      ASSERT_EQ(job.size(), 1U) << "the grandchild did not start";
      EXPECT_TRUE(Ignores(job[0], SIGTERM));
      EXPECT_EQ(left->NoteJobs(), 1U);
      break;
    case Stage::kStopped:
      ASSERT_TRUE(connection->Send(
          Frame("JRUN", "echo before; " + Mark(pids, "$$") + "; kill -STOP $$; echo never")));
      job = AwaitPids(pids);
      ASSERT_EQ(job.size(), 1U) << "the job did not start";
      EXPECT_TRUE(AwaitState(job[0], 'T'));
      EXPECT_EQ(left->NoteJobs(), 1U);
      break;
    case Stage::kVerdictUnread: {
      ASSERT_TRUE(connection->Send(
          Frame("JRUN", "head -c " + std::to_string(kUnreadOutput) + " /dev/zero; exit 1")));
      ASSERT_TRUE(left->AwaitJob());
      // The job's shell is reaped and the bytes that have arrived stay put.
      const auto deadline = Clock::now() + kTimeout;
      int queued = -1;
      for (int before = -2; Clock::now() < deadline; before = queued) {
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(ioctl(connection->Fd(), FIONREAD, &queued), 0);
        if (left->NoteJobs() == 0 && queued > 0 && queued == before) break;
      }
      EXPECT_EQ(left->NoteJobs(), 0U);
      EXPECT_GT(queued, 0);
      EXPECT_EQ(ProcessState(pid), 'S');
      break;
    }
  }
  const auto start = Clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(worker->WaitExit(), 255);
  EXPECT_LT(Clock::now() - start, kPromptly);
  for (const pid_t p : job) EXPECT_TRUE(WaitGone(p, kPromptly)) << "job process " << p;
  EXPECT_EQ(left->Clean(), "");
  // The connection ends with the worker: everything it sent is read.
  while (connection->Next()) {
  }
  if (GetParam().stage != Stage::kVerdictUnread) {
    EXPECT_TRUE(Matches(connection->Transcript(), expected));
    return;
  }
  // The verdict was cut off where the worker ended, and it is nothing else.
  const std::string_view got = connection->Transcript();
  const std::string head = expected + Header("CPLT", 7 + kUnreadOutput) + "FAILED\n";
  ASSERT_GT(got.size(), head.size());
  EXPECT_LT(got.size(), head.size() + kUnreadOutput);
  EXPECT_TRUE(Matches(got, {Piece{head}, Piece{"", got.size() - head.size(), '\0'}}));
}

INSTANTIATE_TEST_SUITE_P(ProcessFault, TermDuringAJobTest,
                         ::testing::Values(TermCase{"GrandchildIgnoringTerm", Stage::kGrandchild},
                                           TermCase{"JobStopped", Stage::kStopped},
                                           TermCase{"VerdictUnread", Stage::kVerdictUnread}),
                         [](const auto& c) { return std::string(c.param.name); });

// ---------------------------------------------------------------------------
// Jobs that outlast their time-out, by ignoring SIGTERM or by stopping: the
// verdict still comes after the time-out and its grace, with the output
// written before, and the job leaves nothing behind. Each case waits out the
// whole time-out.

enum class Premise {
  // Every process that Mark named ignores SIGTERM.
  kIgnoresTerm,
  // The process that Mark named has stopped.
  kStopped,
};

struct OutlastCase {
  const char* name;
  // Shell text; PIDS stands for the path that Mark writes, a path that needs
  // no quoting.
  std::string job;
  Premise premise;
  std::string output;
};
void PrintTo(const OutlastCase& c, std::ostream* out) {
  *out << c.name;
}

class OutlastsTimeOutTest : public ProcessFaultTest,
                            public ::testing::WithParamInterface<OutlastCase> {};

TEST_P(OutlastsTimeOutTest, VerdictComesAfterTheTimeOutAndNothingIsLeft) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ExpectOrdinaryJob("before");
  const std::string pids = Path("pids");
  std::string job = GetParam().job;
  for (size_t at; (at = job.find("PIDS")) != std::string::npos;) {
    job.replace(at, 4, pids);
  }
  const auto start = Clock::now();
  ASSERT_TRUE(connection->Send(Frame("JRUN", job)));
  ASSERT_TRUE(left->AwaitJob());
  const std::vector<pid_t> marked = AwaitPids(pids);
  ASSERT_FALSE(marked.empty()) << "the job did not start";
  for (const pid_t p : marked) {
    if (GetParam().premise == Premise::kIgnoresTerm) {
      EXPECT_TRUE(Ignores(p, SIGTERM)) << "process " << p;
    } else {
      EXPECT_TRUE(AwaitState(p, 'T')) << "process " << p;
    }
  }
  const auto reply = connection->Next(kJobTimeOut + kGrace + kTimeout);
  const auto took = Clock::now() - start;
  std::cout << "verdict after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  ASSERT_TRUE(reply) << "no verdict";
  EXPECT_TRUE(Matches(*reply, Frame("CPLT", "FAILED\n" + GetParam().output)));
  expected += Frame("CPLT", "FAILED\n" + GetParam().output);
  EXPECT_GE(took, kJobTimeOut);
  EXPECT_LT(took, kJobTimeOut + kGrace + kPromptly);
  for (const pid_t p : marked) EXPECT_TRUE(WaitGone(p, kPromptly)) << "job process " << p;
  EXPECT_EQ(left->Clean(), "");
  ExpectOrdinaryJob("after");
  EXPECT_EQ(left->Clean(), "");
  ExpectStaysUntilClosed(*connection);
  EXPECT_TRUE(Matches(connection->Transcript(), expected));
}

INSTANTIATE_TEST_SUITE_P(
    ProcessFault, OutlastsTimeOutTest,
    ::testing::Values(
        // The background child inherits the ignored SIGTERM: both need SIGKILL.
        OutlastCase{"IgnoresTermWithABackgroundChild",
                    "trap '' TERM; echo before; echo err >&2; sleep 60 & " + Mark("PIDS", "$$ $!") +
                        "; sleep 60; echo after",
                    Premise::kIgnoresTerm, "before\nerr\n"},
        OutlastCase{
            "StopsItself",
            "echo before; echo err >&2; " + Mark("PIDS", "$$") + "; kill -STOP $$; echo after",
            Premise::kStopped, "before\nerr\n"},
        // The shell waits for its stopped child all the same.
        OutlastCase{"ChildStops",
                    "echo before; sh -c 'echo child >&2; echo $$ > \"$1.new\" && mv \"$1.new\" "
                    "\"$1\"; kill -STOP $$; echo child-after' sh PIDS; echo after",
                    Premise::kStopped, "before\nchild\n"}),
    [](const auto& c) { return std::string(c.param.name); });

// ---------------------------------------------------------------------------
// A job that writes more than the cap: the worker keeps the cap's worth, reads
// and drops the rest, says exactly how much it dropped, and its memory is the
// cap's and not the output's.

// What the worker's memory may grow by for each byte it keeps. The thread
// sanitizer's shadow memory costs several bytes for each byte of the capture
// (about 7, measured: some 1.8 GiB for the cap), whatever the output.
#if defined(VINTREL_TSAN)
constexpr uint64_t kMemoryPerKeptByte = 8;
#else
constexpr uint64_t kMemoryPerKeptByte = 1;
#endif
// Beyond the capture: the drop buffer, huge-page rounding and the like.
constexpr uint64_t kMemoryMargin = uint64_t{16} << 20;

struct CapCase {
  const char* name;
  uint64_t output;
};
void PrintTo(const CapCase& c, std::ostream* out) {
  *out << c.name;
}

class OutputCapTest : public ProcessFaultTest, public ::testing::WithParamInterface<CapCase> {};

// Without the thread sanitizer, keeping even the smaller output whole would
// pass the bound: 300,000,000 bytes are 30 MiB more than the cap, and the
// larger output is almost four times the cap.
TEST_P(OutputCapTest, DropsThePastTheCapAndStaysBounded) {
  const uint64_t output = GetParam().output;
  ASSERT_GT(output, kCap + kMemoryMargin);
  ASSERT_NO_FATAL_FAILURE(Connect());
  ExpectOrdinaryJob("before");
  const uint64_t baseRss = MemoryBytes(pid, "VmRSS");
  const uint64_t baseHwm = MemoryBytes(pid, "VmHWM");
  ASSERT_GT(baseRss, 0U);

  // Numbered lines first, so that order shows; a marker that the cap cuts in
  // the middle, written to stderr; zeros for the rest, written fast.
  std::string numbers;
  for (int n = 1; n <= 100000; ++n) numbers += std::to_string(n) + "\n";
  const std::string marker = "0123456789ABCDEF";
  const uint64_t before = kCap - numbers.size() - marker.size() / 2;
  const uint64_t after = output - kCap - marker.size() / 2;
  const std::string job = "seq 1 100000; head -c " + std::to_string(before) +
                          " /dev/zero; printf " + marker + " >&2; head -c " +
                          std::to_string(after) + " /dev/zero; exit 1";
  const std::string notice =
      "\n[vintrel: " + std::to_string(output - kCap) + " bytes of output dropped]\n";
  const uint64_t length = 7 + kCap + notice.size();
  const std::vector<Piece> frame = {Piece{Header("CPLT", length) + "FAILED\n" + numbers},
                                    Piece{"", before, '\0'},
                                    Piece{marker.substr(0, marker.size() / 2) + notice}};

  const auto start = Clock::now();
  ASSERT_TRUE(connection->Send(Frame("JRUN", job)));
  ASSERT_TRUE(left->AwaitJob());
  uint64_t peakRss = 0;
  std::optional<std::string> reply;
  for (const auto deadline = start + 120s; !reply && Clock::now() < deadline;) {
    reply = connection->Next(20ms);
    peakRss = std::max(peakRss, MemoryBytes(pid, "VmRSS"));
  }
  const auto took = Clock::now() - start;
  ASSERT_TRUE(reply) << "no verdict";
  const uint64_t hwm = MemoryBytes(pid, "VmHWM");
  EXPECT_EQ(reply->size(), 16 + length);
  EXPECT_TRUE(reply->starts_with(Header("CPLT", length) + "FAILED\n1\n2\n3\n"));
  EXPECT_TRUE(reply->ends_with(std::string(16, '\0') + "01234567" + notice));
  EXPECT_TRUE(Matches(*reply, frame));
  reply.reset();
  const std::string first = expected;
  expected.clear();
  ExpectOrdinaryJob("after");
  const uint64_t afterRss = MemoryBytes(pid, "VmRSS");
  std::cout << Mebibytes(output) << " of output in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms; the worker's RSS " << Mebibytes(baseRss) << " before, at most "
            << Mebibytes(peakRss) << " seen during the job, " << Mebibytes(afterRss)
            << " after; VmHWM " << Mebibytes(baseHwm) << " -> " << Mebibytes(hwm) << "\n";
  // Seen while the capture was held, so that the figures are of the job.
  EXPECT_GE(peakRss, baseRss + kCap / 2);
  EXPECT_LE(hwm, baseHwm + kMemoryPerKeptByte * kCap + kMemoryMargin);
  // The capture is given back once its verdict is sent.
  EXPECT_LE(afterRss + kCap, hwm + kMemoryMargin);
  EXPECT_EQ(left->Clean(), "");
  ExpectStaysUntilClosed(*connection);
  std::vector<Piece> transcript = {Piece{first}};
  transcript.insert(transcript.end(), frame.begin(), frame.end());
  transcript.push_back(Piece{expected});
  EXPECT_TRUE(Matches(connection->Transcript(), transcript));
}

INSTANTIATE_TEST_SUITE_P(ProcessFault, OutputCapTest,
                         ::testing::Values(CapCase{"ThreeHundredMillionBytes", 300000000},
                                           CapCase{"OneBillionBytes", 1000000000}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace e2e
