// Start-up time: from starting a program (posix_spawn, directly, with the
// socket path as its argument) to its first 16 bytes arriving on the
// listening socket. The worker's first 16 bytes are its RQST; a reference
// program connects and writes 16 bytes with nothing else to do. With a second
// reference (the same program linked another way, say), each round starts all
// three. The programs are started in turn (A B A B ..., or A B C A B C ...),
// after one unmeasured start of each.
//
//   startup_probe ROUNDS WORKER REFERENCE [SECOND]
//
// Prints "worker_ms=M reference_ms=R ratio=X rounds=N": the medians of each
// side and of the ratios of the worker's start to the reference's start of
// the same round. With SECOND, "second_ms=S second_ratio=Y" follow the ratio,
// measured the same way against the second reference.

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
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: startup_probe ROUNDS WORKER REFERENCE [SECOND]\n");
    return 2;
  }
  const long rounds = bench::ParseCount(argv[1], "ROUNDS");
  const std::string worker = argv[2];
  // The references, in the order each round starts them after the worker.
  std::vector<std::string> references(argv + 3, argv + argc);
  // The worker ends with 255 when its connection closes.
  constexpr int kWorkerExit = 255;
  StartOnce(worker, kWorkerExit);
  for (const std::string& reference : references) StartOnce(reference, 0);
  std::vector<double> workerMs;
  std::vector<std::vector<double>> referenceMs(references.size());
  std::vector<std::vector<double>> ratios(references.size());
  for (long i = 0; i < rounds; ++i) {
    workerMs.push_back(StartOnce(worker, kWorkerExit));
    for (size_t r = 0; r < references.size(); ++r) {
      referenceMs[r].push_back(StartOnce(references[r], 0));
      ratios[r].push_back(workerMs.back() / referenceMs[r].back());
    }
  }
  std::printf("worker_ms=%.4f reference_ms=%.4f ratio=%.3f", bench::Median(workerMs),
              bench::Median(referenceMs[0]), bench::Median(ratios[0]));
  if (references.size() > 1) {
    std::printf(" second_ms=%.4f second_ratio=%.3f", bench::Median(referenceMs[1]),
                bench::Median(ratios[1]));
  }
  std::printf(" rounds=%ld\n", rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Guarded("startup_probe", [&] { return Main(argc, argv); });
}
