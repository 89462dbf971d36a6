// The trial parent, run as a user runs it: its verdicts, its summary, its
// exit status, and nothing left behind in its temporary folder.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/Parent.h"
#include "worker/Worker.h"

namespace e2e {
namespace {

struct TrialRun {
  std::optional<int> exit;
  std::string out;
  std::string err;
  // What is left in the folder given to it as TMPDIR.
  std::vector<std::string> leftovers;
};

// Runs the trial parent with `arguments` (and `input` on its stdin), with the
// worker it finds beside itself.
TrialRun RunTrialParent(const std::vector<std::string>& arguments, const std::string& input = "") {
  TempDir dir;
  const std::string tmp = dir.Path() + "/tmp";
  EXPECT_EQ(mkdir(tmp.c_str(), 0700), 0);
  std::ofstream(dir.Path() + "/in") << input;
  std::string command = "TMPDIR=" + ShellQuote(tmp) + " exec " + ShellQuote(TRIAL_PARENT_EXE);
  for (const std::string& a : arguments) {
    command += ' ';
    command += ShellQuote(a);
  }
  command += " <" + ShellQuote(dir.Path() + "/in") + " >" + ShellQuote(dir.Path() + "/out") +
             " 2>" + ShellQuote(dir.Path() + "/err");
  TrialRun run;
  {
    Process process(command);
    run.exit = process.WaitExit(60s);
  }
  run.out = ReadFile(dir.Path() + "/out");
  run.err = ReadFile(dir.Path() + "/err");
  if (DIR* d = opendir(tmp.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") run.leftovers.push_back(name);
    }
    closedir(d);
  }
  return run;
}

struct TrialCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string input;
  int exit;
  // Lines that the output holds, each once.
  std::vector<std::string> lines;
};

void PrintTo(const TrialCase& c, std::ostream* out) {
  *out << c.name;
}

class TrialParentTest : public ::testing::TestWithParam<TrialCase> {};

// How many times `lines`, one or more whole lines, stand in `out`.
int CountLines(const std::string& out, const std::string& lines) {
  int count = 0;
  for (size_t at = out.find(lines); at != std::string::npos; at = out.find(lines, at + 1)) {
    const size_t end = at + lines.size();
    if ((at == 0 || out[at - 1] == '\n') && end < out.size() && out[end] == '\n') ++count;
  }
  return count;
}

// The pool the trial parent starts by default for `jobs` jobs: the worker's
// own rule, but never more workers than jobs.
std::string DefaultPool(int64_t jobs) {
  return std::to_string(std::min(std::make_shared<rt::Worker>()->MaxControllerCount(), jobs));
}

TEST_P(TrialParentTest, PrintsEachVerdictAndExitsWithTheOutcome) {
  const TrialCase& c = GetParam();
  const TrialRun run = RunTrialParent(c.arguments, c.input);
  EXPECT_EQ(run.exit, c.exit) << run.out << run.err;
  for (const std::string& line : c.lines) {
    EXPECT_EQ(CountLines(run.out, line), 1) << line << "\nin:\n" << run.out << run.err;
  }
  EXPECT_TRUE(run.leftovers.empty()) << run.leftovers.front();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TrialParentTest,
    ::testing::Values(
        TrialCase{
            "AllSucceed",
            {"true", "echo hello", "uname -s", "test -d /", "exit 0"},
            "",
            0,
            {"[1] true -> SUCCESS", "[2] echo hello -> SUCCESS", "[3] uname -s -> SUCCESS",
             "[4] test -d / -> SUCCESS", "[5] exit 0 -> SUCCESS",
             "summary: 5 jobs, 5 succeeded, 0 failed, " + DefaultPool(5) + " workers started"}},
        TrialCase{"OneFails",
                  {"--workers", "2", "--", "true", "printf 'x\\ny\\n'; exit 3", "echo ok"},
                  "",
                  1,
                  {"[1] true -> SUCCESS", "[2] printf 'x\\ny\\n'; exit 3 -> FAILED\n    x\n    y",
                   "[3] echo ok -> SUCCESS",
                   "summary: 3 jobs, 2 succeeded, 1 failed, 2 workers started"}},
        TrialCase{"JobsFromStdin",
                  {"--workers", "1"},
                  "echo a\n\nexit 2\n",
                  1,
                  {"[1] echo a -> SUCCESS", "[2] exit 2 -> FAILED",
                   "summary: 2 jobs, 1 succeeded, 1 failed, 1 workers started"}},
        // The job kills its worker; the next job gets a new one.
        TrialCase{"WorkerDiesDuringAJob",
                  {"--workers", "1", "kill -KILL $PPID", "echo after"},
                  "",
                  1,
                  {"[1] kill -KILL $PPID -> worker ended without a verdict (killed by signal 9)",
                   "[2] echo after -> SUCCESS",
                   "summary: 2 jobs, 1 succeeded, 1 failed, 2 workers started"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(TrialParentPoolTest, ThreeWorkersShareThirtyJobs) {
  std::vector<std::string> arguments = {"--workers", "3"};
  std::vector<std::string> lines;
  for (int i = 1; i <= 30; ++i) {
    const std::string job = "echo job" + std::to_string(i) + (i % 5 == 0 ? "; exit 1" : "");
    arguments.push_back(job);
    std::string line = "[";
    line += std::to_string(i);
    line += "] ";
    line += job;
    line += i % 5 == 0 ? " -> FAILED\n    job" + std::to_string(i) : std::string(" -> SUCCESS");
    lines.push_back(line);
  }
  const TrialRun run = RunTrialParent(arguments);
  EXPECT_EQ(run.exit, 1) << run.err;
  for (const std::string& line : lines) EXPECT_EQ(CountLines(run.out, line), 1) << line;
  EXPECT_EQ(CountLines(run.out, "summary: 30 jobs, 24 succeeded, 6 failed, 3 workers started"), 1)
      << run.out;
  EXPECT_TRUE(run.leftovers.empty());
}

}  // namespace
}  // namespace e2e
