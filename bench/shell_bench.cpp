// The cost of a job through the job handler against a plain posix_spawn
// loop: per job for a command that does nothing, and time, throughput and
// peak memory for a command that prints 100,000,000 bytes.
//
//   shell_bench                  runs everything and prints a table
//   shell_bench --rss SIDE       (internal) runs the large job once on SIDE,
//                                "jobrun" or "plain", and prints the growth
//                                of the peak resident set in bytes
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/vintrel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 20;
constexpr int kJobsPerRound = 100;
constexpr int kLargeRuns = 5;
constexpr size_t kLargeSize = 100'000'000;
constexpr char kLargeCommand[] = "head -c 100000000 /dev/zero; exit 1";

void Fail(const char* what) {
  std::fprintf(stderr, "shell_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// The plain way: /bin/sh -c COMMAND, stdin on /dev/null, stdout and stderr
// on one pipe, read to its end, then waitpid. Each read is handed to
// `consume`.
template <class Consume>
int PlainRun(const std::string& command, Consume&& consume) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::string text = command;
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), text.data(), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (error != 0) {
    errno = error;
    Fail("posix_spawn");
  }
  std::vector<char> buffer(size_t{64} << 10);
  for (;;) {
    const ssize_t n = read(fds[0], buffer.data(), buffer.size());
    if (n > 0) {
      consume(buffer.data(), static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void PlainTrue() {
  PlainRun("true", [](const char*, size_t) {});
}

size_t PlainLarge() {
  std::vector<char> output;
  PlainRun(kLargeCommand, [&](const char* p, size_t n) { output.insert(output.end(), p, p + n); });
  return output.size();
}

size_t JobRunLarge(jobs::vintrel& handler) {
  const rt::String verdict = handler.Event_JobRun(rt::String(kLargeCommand));
  return verdict.ByteLength();
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The peak resident set of this process so far, in bytes.
size_t PeakRss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

int RssMode(std::string_view side) {
  const auto handler = std::make_shared<jobs::vintrel>();
  // Warm up first, so that the growth is the job's alone.
  handler->Event_JobRun("exit 1");
  PlainTrue();
  const size_t before = PeakRss();
  const size_t size = side == "jobrun" ? JobRunLarge(*handler) : PlainLarge();
  const size_t after = PeakRss();
  if (size < kLargeSize) return 1;
  std::printf("%zu\n", after - before);
  return 0;
}

// Runs this program with `--rss side` in a fresh process, whose peak
// resident set starts low, and gives the growth it reports.
double RssGrowth(const char* self, const char* side) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--rss"), const_cast<char*>(side),
                  nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (error != 0) {
    errno = error;
    Fail("posix_spawn self");
  }
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(fds[0]);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  size_t growth = 0;
  if (!(std::istringstream(out) >> growth)) {
    throw std::runtime_error("no figure from the --rss run");
  }
  return static_cast<double>(growth) / static_cast<double>(kLargeSize);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--rss") return RssMode(argv[2]);
  const auto handler = std::make_shared<jobs::vintrel>();

  // (1) Per job, for a command that does nothing; the sides take turns
  // going first, round by round.
  std::vector<double> jobRunUs;
  std::vector<double> plainUs;
  auto timeJobRun = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kJobsPerRound; ++i) {
      if (handler->Event_JobRun("true") != jobs::vintrel::kSuccess) {
        std::fprintf(stderr, "shell_bench: \"true\" did not succeed\n");
        std::exit(1);
      }
    }
    jobRunUs.push_back(Seconds(Clock::now() - start) * 1e6 / kJobsPerRound);
  };
  auto timePlain = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kJobsPerRound; ++i) PlainTrue();
    plainUs.push_back(Seconds(Clock::now() - start) * 1e6 / kJobsPerRound);
  };
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      timeJobRun();
      timePlain();
    } else {
      timePlain();
      timeJobRun();
    }
  }

  // (2) 100,000,000 bytes of output.
  std::vector<double> jobRunS;
  std::vector<double> plainS;
  for (int run = 0; run < kLargeRuns; ++run) {
    auto start = Clock::now();
    if (JobRunLarge(*handler) != kLargeSize + 7) throw std::runtime_error("JobRun lost bytes");
    jobRunS.push_back(Seconds(Clock::now() - start));
    start = Clock::now();
    if (PlainLarge() != kLargeSize) throw std::runtime_error("the plain loop lost bytes");
    plainS.push_back(Seconds(Clock::now() - start));
  }
  const double jobRunRss = RssGrowth("/proc/self/exe", "jobrun");
  const double plainRss = RssGrowth("/proc/self/exe", "plain");

  const double jobUs = Median(jobRunUs);
  const double plainJobUs = Median(plainUs);
  const double largeS = Median(jobRunS);
  const double plainLargeS = Median(plainS);
  const double mb = static_cast<double>(kLargeSize) / 1e6;
  std::printf("%d jobs per side, in %d rounds; %d runs per side of 100,000,000 bytes\n\n",
              kRounds * kJobsPerRound, kRounds, kLargeRuns);
  std::printf("%-34s %12s %12s %8s\n", "", "JobRun", "plain loop", "ratio");
  std::printf("%-34s %12.1f %12.1f %8.3f\n", "\"true\": per job, median (us)", jobUs, plainJobUs,
              jobUs / plainJobUs);
  std::printf("%-34s %12.1f %12.1f %8.3f\n", "100 MB output: time, median (ms)", largeS * 1e3,
              plainLargeS * 1e3, largeS / plainLargeS);
  std::printf("%-34s %12.0f %12.0f %8.3f\n", "100 MB output: throughput (MB/s)", mb / largeS,
              mb / plainLargeS, plainLargeS / largeS);
  std::printf("%-34s %12.3f %12.3f %8.3f\n", "100 MB output: peak RSS / output", jobRunRss,
              plainRss, jobRunRss / plainRss);
  return 0;
}
