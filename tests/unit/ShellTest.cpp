// The command runner: exit codes, the road of long texts, descriptors and
// signals of the child, time-outs, the output cap, and that every child is
// reaped whatever happens.
#include "platform/Shell.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/RuntimeException.h"
#include "worker/WireFormat.h"

namespace rt {
namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

struct Outcome {
  int64_t code;
  std::string output;
};

// Runs one text in a Shell of its own and copies the results out before that Shell ends. Tests
// about time-outs or the output cap pass their own limits; the others leave the time at 0 and wait
// for the command to end by itself.
Outcome RunCommand(const std::string& text, int64_t timeOutMs = 0,
                   size_t limit = Shell::kDefaultOutputLimit) {
  Shell shell;
  shell.SetTimeOut(timeOutMs);
  shell.SetOutputLimit(limit);
  shell.Execute(String(Bytes::Copy(text)));
  return {shell.ExitCode(), shell.Result().ToStdString()};
}

// A text of exactly `total` bytes: `head`, a comment that fills it up, and
// `tail` on the line after the comment.
std::string Padded(const std::string& head, const std::string& tail, size_t total = 200000) {
  // For a total of 131072 with an 11-byte head and a 16-byte tail, fill is 131043. The default
  // total of 200000 lies well past the longest single argument, so a padded text takes the road
  // for long texts. Total must cover head, tail and two more bytes, or the subtraction wraps.
  const size_t fill = total - head.size() - tail.size() - 2;
  return head + "#" + std::string(fill, 'x') + "\n" + tail;
}

// With WNOHANG, waitpid gives 0 while a child still runs and a pid for a zombie, which it also
// reaps. ECHILD means the process has no children at all, so a child left by an earlier test in
// the same process fails this too.
bool NoChildLeft() {
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// True once `pid` has exited (a zombie waiting for its new parent counts),
// checked for at most five seconds.
bool Ends(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    // The processes checked here can be children of the shell rather than of this process, so
    // waitpid cannot ask about them and /proc is read instead. No file means the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter follows the command name in parentheses. The name may itself contain ')',
    // hence the search from the end; a zombie reads ") Z".
    const size_t end = line.rfind(')');
    if (end != std::string::npos && line.compare(end, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The signal state of the worker: the termination signals blocked, SIGPIPE
// ignored.
class WorkerSignals {
 public:
  // Blocked signals and ignored ones both pass through fork and exec, so a command would inherit
  // this state unless the Shell resets it for the child.
  WorkerSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, &oldMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe_);
  }
  WorkerSignals(const WorkerSignals&) = delete;
  WorkerSignals& operator=(const WorkerSignals&) = delete;
  ~WorkerSignals() {
    sigaction(SIGPIPE, &oldPipe_, nullptr);
    // Puts the saved mask back as a whole, so a signal that was blocked before this object existed
    // stays blocked.
    sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
  }

 private:
  sigset_t oldMask_{};
  struct sigaction oldPipe_ {};
};

struct StatusCase {
  std::string name;
  std::string text;
  int64_t code;
  std::string output;
};
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

// The child gets default dispositions and an empty mask, whatever the
// calling process blocks or ignores.
TEST_P(StatusTest, ExitCodeAndOutput) {
  const WorkerSignals signals;
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = RunCommand(GetParam().text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(outcome.code, GetParam().code);
  EXPECT_EQ(outcome.output, GetParam().output);
}

// A death by signal is reported as 128 plus its number: 137 for SIGKILL (9), 143 for SIGTERM (15),
// 130 for SIGINT (2). Were a signal still blocked in the child, "survived" would appear and the
// code would be 0. In the pipe case the code is that of head, the last command of the pipeline.
INSTANTIATE_TEST_SUITE_P(
    ShellTest, StatusTest,
    ::testing::Values(StatusCase{"Zero", "exit 0", 0, ""},
                      StatusCase{"ExitStatus", "echo a; exit 3", 3, "a\n"},
                      StatusCase{"KilledBySigkill", "kill -9 $$", 137, ""},
                      StatusCase{"TermIsNotBlocked", "kill -TERM $$; echo survived", 143, ""},
                      StatusCase{"IntIsNotBlocked", "kill -INT $$; echo survived", 130, ""},
                      StatusCase{"PipeIsNotIgnored", "sh -c 'yes; echo \"yes=$?\" >&2' | head -n 1",
                                 0, "y\nyes=141\n"}),
    [](const auto& c) { return c.param.name; });

struct LongTextCase {
  std::string name;
  std::string text;
  int64_t code;
  Matcher<const std::string&> output;
};
void PrintTo(const LongTextCase& c, std::ostream* os) {
  *os << c.name;
}

class LongTextTest : public ::testing::TestWithParam<LongTextCase> {};

// Texts of an argument's size and beyond run whole, as -c would run them.
TEST_P(LongTextTest, RunsWhole) {
  const Outcome outcome = RunCommand(GetParam().text);
  EXPECT_EQ(outcome.code, GetParam().code);
  EXPECT_THAT(outcome.output, GetParam().output);
}

// Linux takes at most 131072 bytes for one argument, closing NUL included, so 131071 is the
// longest text that fits and 131072 is one too long. In SyntaxError "a" is printed before the
// error is met, as with -c. TrailingNewlinesKept ends in a backslash and line break; with the
// break stripped, echo would print the backslash. NoTraceOfTheBootstrap wants no arguments, the
// usual $0 and a clean $?, so the way a long text is loaded must not show.
INSTANTIATE_TEST_SUITE_P(
    ShellTest, LongTextTest,
    ::testing::Values(
        LongTextCase{"LargestArgument", Padded("echo start\n", "echo end; exit 5", 131071), 5,
                     Eq("start\nend\n")},
        LongTextCase{"OneByteTooLong", Padded("echo start\n", "echo end; exit 5", 131072), 5,
                     Eq("start\nend\n")},
        LongTextCase{"ExitInside", Padded("echo a; exit 7\n", "echo never"), 7, Eq("a\n")},
        LongTextCase{"SyntaxError", Padded("echo a\n", "if then"), 2,
                     AllOf(StartsWith("a\n"), HasSubstr("Syntax error"))},
        LongTextCase{"TrailingNewlinesKept", Padded("", "echo end \\\n"), 0, Eq("end\n")},
        LongTextCase{"HereDocument", Padded("", "cat <<E\nx\n\n\nE\n\n\n"), 0, Eq("x\n\n\n")},
        LongTextCase{"LeadingDash", "-x #" + std::string(200000, 'x'), 127,
                     HasSubstr("-x: not found")},
        LongTextCase{"NoTraceOfTheBootstrap", Padded("", "echo \"$#:$0:$?\""), 0,
                     Eq("0:/bin/sh:0\n")},
        LongTextCase{"BytesThatAreNotUtf8", Padded("", "printf '%s' '\x81\x88\xff\xc3'"), 0,
                     Eq("\x81\x88\xff\xc3")},
        LongTextCase{"OneLongWord", "printf %s '" + std::string(200000, 'w') + "'; exit 1", 1,
                     Eq(std::string(200000, 'w'))}),
    [](const auto& c) { return c.param.name; });

TEST(ShellTest, TextWithANulRaisesInvalidArgument) {
  Shell shell;
  try {
    // The explicit length of 8 keeps the NUL and the "b" behind it; without it the string would
    // stop at "echo a". The try block, rather than EXPECT_THROW, gives access to the message.
    shell.Execute(String(Bytes::Copy(std::string("echo a\0b", 8))));
    ADD_FAILURE() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_THAT(e.Message(), HasSubstr("NUL"));
  }
}

// Only 0, 1 and 2 reach the shell, on either road, even a descriptor that
// this process holds without close-on-exec; stdin is /dev/null.
TEST(ShellTest, CommandSeesOnlyItsStandardDescriptors) {
  const int inherited = open("/dev/null", O_RDONLY);  // on purpose without O_CLOEXEC
  // A number below 3 would mean that a standard descriptor is closed here, and a leak of it would
  // hide among the expected 0, 1 and 2.
  ASSERT_GE(inherited, 3);
  // $$ is the shell's pid, so the listing shows the shell's descriptors and not the ones that ls
  // opens for itself.
  const std::string text = "readlink /proc/$$/fd/0; ls -1 /proc/$$/fd";
  for (const std::string& t : {text, Padded("", text)}) {
    const Outcome outcome = RunCommand(t);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.output, "/dev/null\n0\n1\n2\n");
  }
  close(inherited);
}

TEST(ShellTest, RunsFromAProcessWhoseStandardDescriptorsAreClosed) {
  std::array<int, 3> saved{};
  // The copies go to 10 and above, out of the way of 0 to 2, and are close-on-exec so that the
  // commands do not inherit them.
  for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const std::string text = "printf out; printf err >&2; readlink /proc/$$/fd/0; ls /proc/$$/fd";
  std::vector<Outcome> outcomes;
  for (int fd = 0; fd < 3; ++fd) close(fd);
  // New descriptors take the lowest free numbers, so those the Shell opens now can land on 0, 1 or
  // 2, the very numbers the child needs for its own. The outcomes are only collected here; the
  // checks wait until stdout and stderr are back, or a failure could not be printed.
  for (const std::string& t : {text, Padded("", text)}) outcomes.push_back(RunCommand(t));
  for (int fd = 0; fd < 3; ++fd) dup2(saved[fd], fd);
  for (const int fd : saved) close(fd);
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.output, "outerr/dev/null\n0\n1\n2\n");
  }
}

struct TimeOutCase {
  std::string name;
  // Prints, first, the pid of a process of the group that must be ended.
  std::string text;
  // The code reported after the time-out: the shell's death by signal, or 124 if it manages to
  // exit with 0.
  int64_t code;
  // Printed by a member of the group during the grace after SIGTERM.
  std::string inGrace;
};
void PrintTo(const TimeOutCase& c, std::ostream* os) {
  *os << c.name;
}

class TimeOutTest : public ::testing::TestWithParam<TimeOutCase> {};

// Lets a command run into a 300 ms limit and checks two processes: the one whose pid was printed,
// through Ends, and the shell itself, through NoChildLeft. The ten-second bound lies far below the
// 30 seconds that the commands would sleep.
TEST_P(TimeOutTest, EndsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = RunCommand(GetParam().text, 300);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(outcome.code, GetParam().code);
  EXPECT_THAT(outcome.output, HasSubstr(GetParam().inGrace));
  pid_t pid = 0;
  std::istringstream(outcome.output) >> pid;
  // Without a pid the test stops here, since /proc has no entry for 0 and Ends would report
  // success for nothing.
  ASSERT_GT(pid, 0) << outcome.output;
  EXPECT_TRUE(Ends(pid));
  EXPECT_TRUE(NoChildLeft());
}

// SIGTERM comes first and gives 143; a shell that ignores it falls to SIGKILL after the grace and
// gives 137. An ignored signal stays ignored in children, so "trap ''" covers the sleeps started
// after it. In MemberHeardDuringTheGrace the member is therefore started before the outer trap, as
// a shell cannot trap a signal that was ignored when it started. MemberOutlivingTheShell keeps 143
// from the shell although its subshell has to be killed later.
INSTANTIATE_TEST_SUITE_P(
    ShellTest, TimeOutTest,
    ::testing::Values(
        TimeOutCase{"Sigterm", "echo $$; sleep 30", 143, ""},
        TimeOutCase{"SigkillWhenTermIsIgnored", "trap '' TERM; echo $$; sleep 30", 137, ""},
        TimeOutCase{"BackgroundMember", "sleep 30 & echo $!; sleep 30", 143, ""},
        TimeOutCase{"BackgroundMemberIgnoringTerm", "trap '' TERM; sleep 30 & echo $!; sleep 30",
                    137, ""},
        TimeOutCase{"MemberOutlivingTheShell", "(trap '' TERM; sleep 30) & echo $!; sleep 30", 143,
                    ""},
        TimeOutCase{"MemberHeardDuringTheGrace",
                    "sh -c 'trap \"echo member-term; exit\" TERM; while :; do sleep 0.05; done' & "
                    "echo $!; trap '' TERM; sleep 30",
                    137, "member-term\n"},
        TimeOutCase{"ShellReportingZeroStillFails", "trap 'exit 0' TERM; sleep 30 & echo $!; wait",
                    124, ""}),
    [](const auto& c) { return c.param.name; });

struct CapCase {
  size_t limit;
  size_t produced;
};
// Gives names such as Keep1000Of5000, made of letters and digits because googletest allows no
// other punctuation in them.
std::string CapName(const CapCase& c) {
  return "Keep" + std::to_string(c.limit) + "Of" + std::to_string(c.produced);
}
void PrintTo(const CapCase& c, std::ostream* os) {
  *os << CapName(c);
}

class OutputCapTest : public ::testing::TestWithParam<CapCase> {};

// Output past the cap is read and dropped, the command runs on to its end,
// and one line says how much was dropped.
TEST_P(OutputCapTest, DropsTheExcessAndSaysHowMuch) {
  // Produces the wanted number of x's by translating NUL bytes. Exit code 2 comes from the last
  // command, so seeing it proves that the pipeline was neither stopped nor blocked at the cap.
  const auto [limit, produced] = GetParam();
  const Outcome outcome = RunCommand(
      "head -c " + std::to_string(produced) + " /dev/zero | tr '\\0' x; exit 2", 0, limit);
  EXPECT_EQ(outcome.code, 2);
  const size_t kept = std::min(limit, produced);
  std::string expected(kept, 'x');
  // Output exactly at the cap, 5000 of 5000, gets no notice. With 1000 of 5000 the result is 1000
  // x's and then the line about 4000 dropped bytes; with a cap of 0 the notice stands alone.
  if (produced > limit) {
    expected += "\n[vintrel: " + std::to_string(produced - limit) + " bytes of output dropped]\n";
  }
  EXPECT_EQ(outcome.output, expected);
}

INSTANTIATE_TEST_SUITE_P(ShellTest, OutputCapTest,
                         ::testing::Values(CapCase{0, 1000}, CapCase{1000, 5000},
                                           CapCase{5000, 5000}, CapCase{100000, 1000000}),
                         [](const auto& c) { return CapName(c.param); });

// Megabytes of output come back byte for byte, with room in front for the
// verdict and a message header, which then cost no copy.
TEST(ShellTest, LargeOutputIsExactAndTakesItsPrefixesInPlace) {
  std::ostringstream expected;
  for (int i = 1; i <= 300000; ++i) expected << i << '\n';
  // The numbers and their line breaks come to 1988895 bytes, so the output has to grow past one
  // mebibyte.
  ASSERT_GT(expected.str().size(), size_t{1} << 20);
  Shell shell;
  shell.Execute("seq 1 300000; exit 1");
  EXPECT_EQ(shell.ExitCode(), 1);
  const Bytes output = shell.Result().ToBytes();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of nearly 2 MB.
  EXPECT_TRUE(output.View() == expected.str());
  const Bytes verdict = Bytes::Join("FAILED\n", output);
  const Bytes message = Bytes::Join(std::string(wire::kHeaderSize, 'H'), verdict);
  // Equal storage shows that both joins wrote their prefix into the room in front of the output
  // instead of copying it. The 7 in the size check is the length of "FAILED\n".
  EXPECT_EQ(message.StorageRef(), output.StorageRef());
  EXPECT_EQ(message.Size(), wire::kHeaderSize + 7 + expected.str().size());
}

// Signals that reach the worker, with handlers that interrupt its calls,
// change nothing about the job.
TEST(ShellTest, SignalsToTheCallerDoNotDisturbTheJob) {
  // Static because a lambda used as a signal handler cannot capture, and volatile sig_atomic_t
  // because that is a type a handler may write to.
  static volatile sig_atomic_t seen = 0;
  struct sigaction count {};
  // Lacking SA_RESTART, a blocking call that the signal interrupts can fail with EINTR, and the
  // Shell has to carry on from there.
  count.sa_handler = [](int) { seen = seen + 1; };  // without SA_RESTART on purpose
  struct sigaction oldChld {};
  struct sigaction oldWinch {};
  sigaction(SIGCHLD, &count, &oldChld);
  sigaction(SIGWINCH, &count, &oldWinch);
  // $PPID is this test process, which the command also stops and continues. The sleeps keep equal
  // signals apart, since pending ones of the same kind merge into one.
  const std::string text =
      "echo a; kill -CHLD $PPID; sleep 0.05; kill -WINCH $PPID; kill -STOP $PPID; "
      "kill -CONT $PPID; sleep 0.05; kill -WINCH $PPID; kill -CHLD $PPID; echo b; exit 3";
  const Outcome outcome = RunCommand(text);
  sigaction(SIGCHLD, &oldChld, nullptr);
  sigaction(SIGWINCH, &oldWinch, nullptr);
  // The command sends four counted signals, two SIGCHLD and two SIGWINCH. The shell's own exit can
  // raise SIGCHLD too, so the count is a lower bound.
  EXPECT_GE(seen, 4);
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.output, "a\nb\n");
}

// One check at the end is enough for all 51 runs, because an unreaped child stays a zombie until
// someone waits for it. The runs cover success, failure, death by signal, a background process, a
// long text and a time-out.
TEST(ShellTest, EveryChildIsReaped) {
  for (int i = 0; i < 10; ++i) {
    for (const char* text : {"true", "exit 3", "kill -9 $$", "sleep 5 & echo bg"}) RunCommand(text);
    RunCommand(Padded("", "exit 4"));
  }
  RunCommand("sleep 30", 50);
  EXPECT_TRUE(NoChildLeft());
}

// Leaves exactly `free` descriptor numbers usable and restores the limit.
class DescriptorLimit {
 public:
  // Walks up from 0, counting closed numbers, and stops at the one after the wanted count; that
  // number becomes the limit, which is one above the highest usable descriptor. With 0 to 4 open
  // and free = 2, it passes 5 and 6 and stops at 7.
  explicit DescriptorLimit(int free) {
    getrlimit(RLIMIT_NOFILE, &old_);
    int fd = 0;
    for (int found = 0;; ++fd) {
      if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && found++ == free) break;
    }
    rlimit tight = old_;
    // Lowers the soft limit alone, so the destructor may raise it again without privileges.
    tight.rlim_cur = static_cast<rlim_t>(fd);
    setrlimit(RLIMIT_NOFILE, &tight);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

struct StartFailureCase {
  std::string name;
  int freeDescriptors;
  std::string text;
  std::string call;
};
void PrintTo(const StartFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class StartFailureTest : public ::testing::TestWithParam<StartFailureCase> {};

// A command that cannot be started raises with the system's error text and
// leaves no child behind.
TEST_P(StartFailureTest, RaisesAndLeavesNoChild) {
#if defined(VINTREL_ASAN)
  GTEST_SKIP() << "the undefined-behaviour checks need descriptors of their own";
#endif
  std::string message;
  {
    // The limit ends with this block, before the checks below run. If nothing is raised, message
    // stays empty and the match fails.
    const DescriptorLimit limit(GetParam().freeDescriptors);
    try {
      RunCommand(GetParam().text);
    } catch (const IOException& e) {
      message = e.Message();
    }
  }
  EXPECT_THAT(message, AllOf(HasSubstr(GetParam().call), HasSubstr("Too many open files")));
  EXPECT_TRUE(NoChildLeft());
}

// pipe2 needs two numbers, so with none free it fails itself, and with two free it uses them up
// and the next call for a descriptor fails. That is pidfd_open for a short text and memfd_create
// for a long one. pidfd_open takes the pid of an existing process, so in that case a child has
// already been started and must be reaped.
INSTANTIATE_TEST_SUITE_P(ShellTest, StartFailureTest,
                         ::testing::Values(StartFailureCase{"NoPipe", 0, "true", "pipe2"},
                                           StartFailureCase{"NoPidfd", 2, "true", "pidfd_open"},
                                           StartFailureCase{"NoTextFile", 2, Padded("", "true"),
                                                            "memfd_create"}),
                         [](const auto& c) { return c.param.name; });

size_t VirtualSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line gives the size in kB, hence the factor; stoul skips the blanks in front and stops
    // at the unit.
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// Execute left by an exception while the command runs: the Shell's end
// takes the command's whole group down and reaps its shell.
TEST(ShellTest, CommandLeftByAnExceptionIsEndedWithItsGroup) {
#if defined(VINTREL_ASAN) || defined(VINTREL_TSAN)
  GTEST_SKIP() << "the sanitizers need address space that a limit would take away";
#endif
  std::string dir = (std::filesystem::temp_directory_path() / "vintrel-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string pidFile = dir + "/pid";
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  rlimit tight = old;
  // Leaves 64 MiB of address space beyond what is in use, which the collected output of head is to
  // outgrow.
  tight.rlim_cur = static_cast<rlim_t>(VirtualSize() + (size_t{64} << 20));
  bool outOfMemory = false;
  {
    Shell shell;
    setrlimit(RLIMIT_AS, &tight);
    try {
      // The background sleep belongs to the command's group, and its pid is on disk before exec
      // turns the shell into head. That gives the test a member to look for besides the direct
      // child.
      shell.Execute(
          String("sleep 30 & echo $! >'" + pidFile + "'; exec head -c 1000000000 /dev/zero"));
    } catch (const OutOfMemoryException&) {
      outOfMemory = true;
    }
    // Restored while the Shell still exists, so its destructor, which runs at the closing brace,
    // and the checks after it have memory again.
    setrlimit(RLIMIT_AS, &old);
  }
  EXPECT_TRUE(outOfMemory);
  EXPECT_TRUE(NoChildLeft());
  pid_t member = 0;
  std::ifstream(pidFile) >> member;
  // Removed before the fatal check below, which could otherwise leave the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_GT(member, 0);
  EXPECT_TRUE(Ends(member));
}

}  // namespace
}  // namespace rt
