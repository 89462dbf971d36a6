// Soak: COUNT jobs `echo I` (a distinct I each) through one worker, one
// after another. Every verdict must be SUCCESS. The worker's RSS and its
// number of open descriptors are read after the first WARM jobs and at the
// end; between them they should not move.
//
//   soak_probe [--flat] COUNT WARM WORKER [COMMAND]
//
// With COMMAND, every job is that text instead (for a look at the worker's
// CPU per job, which is printed too).
// Prints "jobs ok bad seconds rss_warm_kb rss_end_kb fds_warm fds_end" as
// key=value pairs and the RSS at each tenth of the run; exits 1 when a
// verdict was wrong, and with --flat also when the RSS moved by more than
// kFlatKb or the number of descriptors moved at all.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchSupport.h"

namespace {

// What "flat" allows the RSS to move by: allocator noise, not growth per
// job (10,000 jobs that each kept 32 bytes would exceed it).
constexpr long kFlatKb = 256;

int Main(int argc, char** argv) {
  const bool flat = argc > 1 && std::string_view(argv[1]) == "--flat";
  if (flat) {
    --argc;
    ++argv;
  }
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: soak_probe [--flat] COUNT WARM WORKER [COMMAND]\n");
    return 2;
  }
  const long count = bench::ParseCount(argv[1], "COUNT");
  const long warm = std::min(bench::ParseCount(argv[2], "WARM"), count);
  bench::Listener listener;
  bench::StartedWorker w = bench::StartWorker(argv[3], listener);
  const pid_t pid = w.process.Pid();
  long ok = 0;
  long bad = 0;
  long rssWarm = 0;
  int fdsWarm = 0;
  std::string firstBad;
  std::vector<long> trend;
  const auto start = bench::Clock::now();
  for (long i = 1; i <= count; ++i) {
    w.connection.Send(rt::wire::kJobRun,
                      argc == 5 ? std::string(argv[4]) : "echo " + std::to_string(i));
    const rt::String message = w.connection.Receive(std::chrono::seconds(30));
    if (rt::WorkerIPCSocket::GetMessageType(message) == rt::wire::kJobCompleted &&
        rt::WorkerIPCSocket::GetMessageData(message) == "SUCCESS") {
      ++ok;
    } else {
      ++bad;
      if (firstBad.empty()) {
        firstBad = "job " + std::to_string(i) + ": " + std::string(message.View().substr(0, 200));
      }
      // A worker that answered ERRR expects the parent to end it.
      if (rt::WorkerIPCSocket::GetMessageType(message) == rt::wire::kError) break;
    }
    if (i == warm) {
      rssWarm = bench::StatusKb(pid, "VmRSS:");
      fdsWarm = bench::FdCount(pid);
    }
    if (i % std::max(count / 10, 1L) == 0) trend.push_back(bench::StatusKb(pid, "VmRSS:"));
  }
  const double seconds = bench::SecondsSince(start);
  const double cpuUsPerJob =
      static_cast<double>(bench::SchedNs(pid)) / 1e3 / static_cast<double>(count);
  const long rssEnd = bench::StatusKb(pid, "VmRSS:");
  const int fdsEnd = bench::FdCount(pid);
  const int status = bench::EndWorker(w);
  std::printf(
      "jobs=%ld ok=%ld bad=%ld seconds=%.3f rss_warm_kb=%ld rss_end_kb=%ld fds_warm=%d "
      "fds_end=%d cpu_us_per_job=%.1f exit=%d\n",
      count, ok, bad, seconds, rssWarm, rssEnd, fdsWarm, fdsEnd, cpuUsPerJob,
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::printf("rss_trend_kb=");
  for (size_t i = 0; i < trend.size(); ++i) std::printf("%s%ld", i == 0 ? "" : ",", trend[i]);
  std::printf("\n");
  if (!firstBad.empty())
    std::fprintf(stderr, "soak_probe: first wrong verdict: %s\n", firstBad.c_str());
  if (bad != 0) return 1;
  if (flat && (std::labs(rssEnd - rssWarm) > kFlatKb || fdsEnd != fdsWarm)) {
    std::fprintf(stderr, "soak_probe: not flat: RSS %ld -> %ld KiB, descriptors %d -> %d\n",
                 rssWarm, rssEnd, fdsWarm, fdsEnd);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Guarded("soak_probe", [&] { return Main(argc, argv); });
}
