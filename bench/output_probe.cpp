// Large output: a job that prints BYTES zero bytes and exits 1. Measures the
// worker's memory for it (peak RSS, VmHWM, after the verdict, over its RSS
// while idle after the RQST, per byte of output) and the time from the job
// sent to the whole verdict received, against the same bytes through a shell
// pipeline into cat. A fresh worker for each round; the worker and the
// pipeline take turns (A B A B ...).
//
//   output_probe ROUNDS WORKER BYTES
//
// Prints medians: "verdict_ms first_bytes_ms reference_ms ratio idle_rss_kb hwm_kb
// after_rss_kb next_rss_kb memory_ratio" as key=value pairs; next_rss_kb is
// the RSS after one more job (`true`) that follows the large one.

#include <cstdio>
#include <vector>

#include "bench/BenchSupport.h"

namespace {

struct WorkerRound {
  double ms = 0;
  double firstMs = 0;  // to the first bytes of the verdict: the command's part
  long idleKb = 0;
  long hwmKb = 0;
  long afterKb = 0;
  long nextKb = 0;  // after one more job, `true`: is the output's memory given back?
};

WorkerRound RunWorker(const std::string& worker, long bytes) {
  bench::Listener listener;
  bench::StartedWorker w = bench::StartWorker(worker, listener);
  WorkerRound round;
  round.idleKb = bench::StatusKb(w.process.Pid(), "VmRSS:");
  const std::string job = "head -c " + std::to_string(bytes) + " /dev/zero; exit 1";
  w.connection.Send(rt::wire::kJobRun, job);
  const auto start = bench::Clock::now();
  bench::Clock::time_point firstBytes{};
  const rt::String message = w.connection.Receive(std::chrono::seconds(60), &firstBytes);
  round.ms = bench::SecondsSince(start) * 1e3;
  round.firstMs = std::chrono::duration<double, std::milli>(firstBytes - start).count();
  round.hwmKb = bench::StatusKb(w.process.Pid(), "VmHWM:");
  round.afterKb = bench::StatusKb(w.process.Pid(), "VmRSS:");
  const rt::String code = rt::WorkerIPCSocket::GetMessageType(message);
  if (code != rt::wire::kJobCompleted) {
    bench::Fail("the verdict is a " + code.ToStdString() + " message, not CPLT");
  }
  const std::string_view payload = rt::WorkerIPCSocket::GetMessageData(message).View();
  const std::string_view head = "FAILED\n";
  if (payload.size() != head.size() + static_cast<size_t>(bytes) || !payload.starts_with(head) ||
      payload.find_first_not_of('\0', head.size()) != std::string_view::npos) {
    bench::Fail("the verdict is not FAILED and the " + std::to_string(bytes) +
                " bytes of output (got " + std::to_string(payload.size()) + " bytes)");
  }
  w.connection.Send(rt::wire::kJobRun, "true");
  if (rt::WorkerIPCSocket::GetMessageData(w.connection.Receive()) != "SUCCESS") {
    bench::Fail("the job after the large one did not succeed");
  }
  round.nextKb = bench::StatusKb(w.process.Pid(), "VmRSS:");
  const int status = bench::EndWorker(w);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 255) {
    bench::Fail("the worker ended with status " + std::to_string(status));
  }
  return round;
}

double RunReference(long bytes) {
  const std::string pipeline =
      "sh -c 'head -c " + std::to_string(bytes) + " /dev/zero' | cat > /dev/null";
  const auto start = bench::Clock::now();
  bench::Child child("/bin/sh", {"-c", pipeline}, {});
  const int status = child.Wait(std::chrono::seconds(60));
  const double ms = bench::SecondsSince(start) * 1e3;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::Fail("the pipeline failed");
  return ms;
}

int Main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: output_probe ROUNDS WORKER BYTES\n");
    return 2;
  }
  const long rounds = bench::ParseCount(argv[1], "ROUNDS");
  const std::string worker = argv[2];
  const long bytes = bench::ParseCount(argv[3], "BYTES");
  std::vector<double> verdictMs, firstMs, referenceMs, ratios, idleKb, hwmKb, afterKb, nextKb,
      memory;
  for (long i = 0; i < rounds; ++i) {
    const WorkerRound w = RunWorker(worker, bytes);
    const double r = RunReference(bytes);
    verdictMs.push_back(w.ms);
    firstMs.push_back(w.firstMs);
    referenceMs.push_back(r);
    ratios.push_back(w.ms / r);
    idleKb.push_back(static_cast<double>(w.idleKb));
    hwmKb.push_back(static_cast<double>(w.hwmKb));
    afterKb.push_back(static_cast<double>(w.afterKb));
    nextKb.push_back(static_cast<double>(w.nextKb));
    memory.push_back(static_cast<double>(w.hwmKb - w.idleKb) * 1024.0 / static_cast<double>(bytes));
  }
  std::printf(
      "verdict_ms=%.2f first_bytes_ms=%.2f reference_ms=%.2f ratio=%.3f idle_rss_kb=%.0f "
      "hwm_kb=%.0f after_rss_kb=%.0f next_rss_kb=%.0f memory_ratio=%.3f rounds=%ld\n",
      bench::Median(verdictMs), bench::Median(firstMs), bench::Median(referenceMs),
      bench::Median(ratios), bench::Median(idleKb), bench::Median(hwmKb), bench::Median(afterKb),
      bench::Median(nextKb), bench::Median(memory), rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Guarded("output_probe", [&] { return Main(argc, argv); });
}
