// Idle cost: the CPU time a worker uses while it waits for a job after its
// RQST, against a program blocked in one poll over the same time. COUNT of
// each are started in turn and watched over the same window, so both sides
// see the same machine.
//
//   idle_probe SECONDS COUNT WORKER REFERENCE
//
// Prints, as medians over the COUNT processes of each side, the CPU seconds
// of the window from /proc/PID/stat (utime + stime, in clock ticks) and from
// the scheduler's own count (/proc/PID/task/*/schedstat, in nanoseconds):
// "worker_cpu_s=A worker_sched_s=B reference_cpu_s=C reference_sched_s=D".

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"

namespace {

struct Watched {
  std::unique_ptr<bench::Listener> listener;
  bench::Child process;
  rt::Fd connection;
  double statStart = 0;
  long long schedStart = 0;
};

Watched Start(const std::string& program) {
  Watched w;
  w.listener = std::make_unique<bench::Listener>();
  w.process = bench::Child(program, {w.listener->Path()}, {});
  w.connection = w.listener->Accept();
  std::array<char, rt::wire::kHeaderSize> header{};
  bench::ReadExactly(w.connection.Get(), header.data(), header.size());
  if (std::string_view(header.data(), 8) != "PMWKRQST") {
    bench::Fail(program + " sent something other than an RQST header");
  }
  return w;
}

int Main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: idle_probe SECONDS COUNT WORKER REFERENCE\n");
    return 2;
  }
  const long seconds = bench::ParseCount(argv[1], "SECONDS");
  const long count = bench::ParseCount(argv[2], "COUNT");
  std::vector<Watched> workers;
  std::vector<Watched> references;
  for (long i = 0; i < count; ++i) {
    workers.push_back(Start(argv[3]));
    references.push_back(Start(argv[4]));
  }
  // Settle: whatever follows the request at start-up is not idling.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto* side : {&workers, &references}) {
    for (Watched& w : *side) {
      w.statStart = bench::StatCpuSeconds(w.process.Pid());
      w.schedStart = bench::SchedNs(w.process.Pid());
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::array<std::vector<double>, 2> stat;
  std::array<std::vector<double>, 2> sched;
  int index = 0;
  for (auto* side : {&workers, &references}) {
    for (Watched& w : *side) {
      stat[index].push_back(bench::StatCpuSeconds(w.process.Pid()) - w.statStart);
      sched[index].push_back(static_cast<double>(bench::SchedNs(w.process.Pid()) - w.schedStart) /
                             1e9);
    }
    ++index;
  }
  for (auto* side : {&workers, &references}) {
    for (Watched& w : *side) {
      w.connection.Reset();
      w.process.Wait(std::chrono::seconds(10));
    }
  }
  std::printf(
      "worker_cpu_s=%.4f worker_sched_s=%.7f reference_cpu_s=%.4f reference_sched_s=%.7f "
      "seconds=%ld count=%ld\n",
      bench::Median(stat[0]), bench::Median(sched[0]), bench::Median(stat[1]),
      bench::Median(sched[1]), seconds, count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Guarded("idle_probe", [&] { return Main(argc, argv); });
}
