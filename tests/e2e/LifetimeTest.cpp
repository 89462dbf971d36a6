// How long a worker lives: until its connection ends, however it ends, and
// no CPU spent while it waits for a job.

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/Parent.h"

namespace e2e {
namespace {

enum class Moment { kIdle, kAfterJobs, kDuringJob };

void PrintTo(Moment moment, std::ostream* out) {
  *out << static_cast<int>(moment);
}

class ParentClosesTest : public WorkerTest, public ::testing::WithParamInterface<Moment> {};

TEST_P(ParentClosesTest, WorkerQuitsWithMinusOneAtOnce) {
  ListenAndStart();
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Next(), kRequest);
  LeftBehind left(connection->PeerPid());
  std::vector<pid_t> jobPids;
  switch (GetParam()) {
    case Moment::kIdle:
      break;
    case Moment::kAfterJobs:
      EXPECT_EQ(Run(*connection, "true"), Frame("CPLT", "SUCCESS"));
      EXPECT_EQ(Run(*connection, "exit 3"), Frame("CPLT", "FAILED\n"));
      break;
    case Moment::kDuringJob: {
      const std::string pids = dir.Path() + "/pids";
      ASSERT_TRUE(connection->Send(
          Frame("JRUN", "sleep 30 & " + Mark(pids, "$$ $!") + "; wait; echo done")));
      jobPids = AwaitPids(pids);
      ASSERT_EQ(jobPids.size(), 2U) << "the job did not start";
      EXPECT_EQ(left.NoteJobs(), 1U);
      break;
    }
  }
  const auto start = Clock::now();
  connection->Close();
  EXPECT_EQ(worker->WaitExit(), 255);
  EXPECT_LT(Clock::now() - start, kPromptly);
  for (const pid_t pid : jobPids) EXPECT_TRUE(WaitGone(pid, kPromptly)) << "job process " << pid;
  EXPECT_EQ(left.Clean(), "");
}

INSTANTIATE_TEST_SUITE_P(Moments, ParentClosesTest,
                         ::testing::Values(Moment::kIdle, Moment::kAfterJobs, Moment::kDuringJob),
                         [](const auto& test) {
                           switch (test.param) {
                             case Moment::kIdle:
                               return "Idle";
                             case Moment::kAfterJobs:
                               return "AfterJobs";
                             case Moment::kDuringJob:
                               return "DuringJob";
                           }
                           return "";
                         });

class TerminationSignalTest : public WorkerTest, public ::testing::WithParamInterface<int> {};

// Told to end while a job runs, the worker ends the job's whole process
// group and quits with -1; it leaves nothing running behind it.
TEST_P(TerminationSignalTest, EndsTheRunningJobAndQuitsWithMinusOne) {
  ListenAndStart();
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Next(), kRequest);
  const std::string pids = dir.Path() + "/pids";
  ASSERT_TRUE(connection->Send(
      Frame("JRUN", "trap '' TERM; sleep 30 & " + Mark(pids, "$$ $!") + "; wait; echo done")));
  const std::vector<pid_t> jobPids = AwaitPids(pids);
  ASSERT_EQ(jobPids.size(), 2U) << "the job did not start";
  ASSERT_EQ(kill(connection->PeerPid(), GetParam()), 0);
  EXPECT_EQ(worker->WaitExit(), 255);
  for (const pid_t pid : jobPids) EXPECT_TRUE(WaitGone(pid, kPromptly)) << "job process " << pid;
  // Nothing but the request was sent: the job got no verdict.
  EXPECT_FALSE(connection->Next(500ms));
  EXPECT_EQ(connection->Transcript(), kRequest);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

using LifetimeTest = WorkerTest;

// The connection is held by a child process alone, which then dies without
// closing anything itself.
TEST_F(LifetimeTest, WorkerQuitsWhenTheParentIsKilled) {
  ListenAndStart();
  auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Next(), kRequest);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Ends on its own should the test not kill it.
    alarm(30);
    for (;;) pause();
  }
  connection->Close();
  EXPECT_TRUE(worker->Running());
  const auto start = Clock::now();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(worker->WaitExit(), 255);
  EXPECT_LT(Clock::now() - start, kPromptly);
}

// The CPU time, in seconds, that `pid` has used.
double CpuSeconds(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (text.rfind(')') == std::string::npos) return -1;
  // The fields after the command name, which may hold spaces: state is
  // field 3, utime 14 and stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string v; fields >> v;) values.push_back(v);
  if (values.size() < 13) return -1;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(std::stoll(values[11]) + std::stoll(values[12])) / ticks;
}

TEST_F(LifetimeTest, IdleWorkerUsesNoCpu) {
  ListenAndStart();
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Next(), kRequest);
  const pid_t pid = connection->PeerPid();
  ASSERT_GT(pid, 0);
  const double before = CpuSeconds(pid);
  EXPECT_TRUE(connection->Quiet(3s));
  const double used = CpuSeconds(pid) - before;
  std::cout << "CPU seconds of a worker idle for 3 s after its request: " << used << "\n";
  RecordProperty("IdleCpuSeconds", std::to_string(used));
  EXPECT_GE(before, 0);
  EXPECT_LT(used, 0.1);
}

}  // namespace
}  // namespace e2e
