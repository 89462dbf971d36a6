// Start-up time: from starting a program (posix_spawn, directly, with the
// socket path as its argument) to its first 16 bytes arriving on the
// listening socket. The worker's first 16 bytes are its RQST; the reference
// program connects and writes 16 bytes with nothing else to do. The two are
// started in turn (A B A B ...), after one unmeasured start of each.
//
//   startup_probe ROUNDS WORKER REFERENCE
//
// Prints "worker_ms=M reference_ms=R ratio=X rounds=N": the medians of each
// side and of the ratios of the pairs.

#include <array>
#include <cstdio>
#include <vector>

#include "bench/BenchSupport.h"

namespace {

// One start of `program`: milliseconds to its 16 bytes; checks that they are
// a request header and that the program ends with `expectedExit` once the
// connection is closed.
double StartOnce(const std::string& program, int expectedExit) {
  bench::Listener listener;
  const auto start = bench::Clock::now();
  bench::Child child(program, {listener.Path()}, {});
  rt::Fd connection = listener.Accept();
  std::array<char, rt::wire::kHeaderSize> header{};
  bench::ReadExactly(connection.Get(), header.data(), header.size());
  const double ms = bench::SecondsSince(start) * 1e3;
  const std::string_view got(header.data(), header.size());
  if (got.substr(0, 8) != "PMWKRQST" || rt::wire::GetUint64LE(header.data() + 8) != 0) {
    bench::Fail(program + " sent something other than an RQST header");
  }
  connection.Reset();
  const int status = child.Wait(std::chrono::seconds(10));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expectedExit) {
    bench::Fail(program + " ended with status " + std::to_string(status));
  }
  return ms;
}

int Main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: startup_probe ROUNDS WORKER REFERENCE\n");
    return 2;
  }
  const long rounds = bench::ParseCount(argv[1], "ROUNDS");
  const std::string worker = argv[2];
  const std::string reference = argv[3];
  // The worker ends with 255 when its connection closes.
  constexpr int kWorkerExit = 255;
  StartOnce(worker, kWorkerExit);
  StartOnce(reference, 0);
  std::vector<double> workerMs;
  std::vector<double> referenceMs;
  for (long i = 0; i < rounds; ++i) {
    workerMs.push_back(StartOnce(worker, kWorkerExit));
    referenceMs.push_back(StartOnce(reference, 0));
  }
  std::vector<double> ratios;
  for (size_t i = 0; i < workerMs.size(); ++i) ratios.push_back(workerMs[i] / referenceMs[i]);
  std::printf("worker_ms=%.4f reference_ms=%.4f ratio=%.3f rounds=%ld\n", bench::Median(workerMs),
              bench::Median(referenceMs), bench::Median(ratios), rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Guarded("startup_probe", [&] { return Main(argc, argv); });
}
