// The job handler's verdicts for real command lines, run through /bin/sh.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "jobs/vintrel.h"
#include "platform/EventLoop.h"
#include "platform/Fiber.h"
#include "platform/RuntimeException.h"

namespace jobs {
namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

// Runs one command line through a new handler and gives back its verdict text. The text goes in by
// length through Bytes::Copy, so cases can carry bytes that are not UTF-8, and even a NUL.
std::string JobRun(const std::string& text) {
  const auto handler = std::make_shared<vintrel>();
  return handler->Event_JobRun(rt::String(rt::Bytes::Copy(text))).ToStdString();
}

// A text of exactly `total` bytes: `head`, a comment that fills it up, and
// `tail` on the line after the comment.
std::string Padded(const std::string& head, const std::string& tail, size_t total) {
  // The 2 stands for the '#' and the line break. For the 300000-byte case, head has 11 bytes and
  // tail 16, so fill is 299971. Total must be at least head + tail + 2, or the unsigned
  // subtraction wraps. A non-empty head must end in a line break for the '#' to open a comment
  // line.
  const size_t fill = total - head.size() - tail.size() - 2;
  return head + "#" + std::string(fill, 'x') + "\n" + tail;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string; the
    // finished name is read back from it.
    std::string pattern = (std::filesystem::temp_directory_path() / "vintrel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct VerdictCase {
  std::string name;
  std::string text;
  Matcher<const std::string&> verdict;
};
void PrintTo(const VerdictCase& c, std::ostream* os) {
  *os << c.name;
}

// The exit code decides between SUCCESS and FAILED but is not part of the verdict, and output is
// shown for failures alone. Blank text is a valid command that exits 0, while empty text is
// refused with a message of its own.
std::vector<VerdictCase> VerdictCases() {
  return {
      {"ExitZeroGivesSuccessAlone", "echo hello", Eq("SUCCESS")},
      {"FailureCarriesTheOutput", "printf 'a\\n'; exit 3", Eq("FAILED\na\n")},
      {"FailureWithoutOutput", "exit 1", Eq("FAILED\n")},
      {"StderrInWriteOrder", "echo 1; echo 2 >&2; echo 3; echo 4 >&2; exit 1",
       Eq("FAILED\n1\n2\n3\n4\n")},
      {"BlankText", " \t  ", Eq("SUCCESS")},
      {"MultiLineTextRunsWhole", "echo a\necho b\nexit 4\necho never", Eq("FAILED\na\nb\n")},
      {"BytesThatAreNotUtf8PassBothWays", "printf '%s' '\xC3\x28\xFF'; printf '\\200\\n'; exit 1",
       Eq("FAILED\n\xC3\x28\xFF\x80\n")},
      {"KilledBySignal", "echo before; kill -9 $$; echo after", Eq("FAILED\nbefore\n")},
      {"EmptyText", "", Eq("FAILED - no job data")},
      {"LeadingDashIsACommand", "-x", AllOf(StartsWith("FAILED\n"), HasSubstr("-x: not found"))},
      {"LeadingPlusIsACommand", "+x", AllOf(StartsWith("FAILED\n"), HasSubstr("+x: not found"))},
      {"StdinIsAtEndOfFile", "cat; read line || echo eof; exit 1", Eq("FAILED\neof\n")},
      {"TextLongerThanAnArgumentRunsWhole", Padded("echo start\n", "echo end; exit 5", 300000),
       Eq("FAILED\nstart\nend\n")},
  };
}

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, Verdict) {
  EXPECT_THAT(JobRun(GetParam().text), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(JobRunTest, VerdictTest, ::testing::ValuesIn(VerdictCases()),
                         [](const auto& c) { return c.param.name; });

TEST(JobRunTest, TextWithANulRaisesAndRunsNothing) {
  const TempDir dir;
  const std::string marker = dir.Path() + "/ran";
  // The NUL is added as a counted string, since a literal would end at it. The touch stands before
  // the NUL, so running even the part up to it would leave the marker behind.
  const std::string text = "touch '" + marker + "'" + std::string(1, '\0') + "; echo rest";
  EXPECT_THROW(JobRun(text), rt::RuntimeException);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The worker ignores SIGPIPE for itself; a command must still die of it.
TEST(JobRunTest, PipelineEndsAtOnceWhenItsReaderQuits) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  const auto start = std::chrono::steady_clock::now();
  // The inner shell reports on stderr because its stdout is the pipe that head has closed. 141 is
  // 128 + 13, death by SIGPIPE; an inherited SIG_IGN would survive exec and let yes end with a
  // write error instead.
  const std::string verdict = JobRun("sh -c 'yes; echo \"yes=$?\" >&2' | head -n 1; exit 1");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(verdict, "FAILED\ny\nyes=141\n");
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(JobRunTest, BackgroundChildHoldingThePipeDoesNotDelayTheVerdict) {
  const auto start = std::chrono::steady_clock::now();
  const std::string verdict = JobRun("sleep 5 & echo started; exit 1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(verdict, "FAILED\nstarted\n");
}

// The command waits for a file that only the main fiber creates, and only
// once the job's fiber has handed the baton back.
TEST(JobRunTest, OnAFiberTheBatonIsGivenUpWhileTheCommandRuns) {
  const TempDir dir;
  const std::string flag = dir.Path() + "/flag";
  // The loop gives up after 500 turns of 0.01 seconds, so a missing flag ends in a plain
  // "FAILED\n" and not in a hang.
  const std::string text = "i=0; while [ ! -e '" + flag + "' ] && [ $i -lt 500 ]; do sleep 0.01; " +
                           "i=$((i+1)); done; [ -e '" + flag + "' ] && echo saw flag; exit 1";
  const auto handler = std::make_shared<vintrel>();
  std::string verdict;
  rt::Fiber fiber;
  fiber.Start([&] {
    try {
      verdict = handler->Event_JobRun(rt::String(text)).ToStdString();
    } catch (const std::exception& e) {
      verdict = e.what();
    }
  });
  bool flagMade = false;
  // The first yield starts the job, and control returns here once it has given the baton up. A job
  // that kept the baton while waiting would never let the flag be made, and "saw flag" would be
  // missing.
  while (fiber.IsRunning()) {
    rt::YieldBaton();
    if (!flagMade) {
      const int fd = open(flag.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      if (fd >= 0) close(fd);
      flagMade = true;
    }
    if (fiber.IsRunning()) rt::eventloop::Pass();
  }
  EXPECT_EQ(verdict, "FAILED\nsaw flag\n");
}

}  // namespace
}  // namespace jobs
