// Idle cost: the CPU time a worker uses while it waits, in one of two ways.
//
//   idle_probe SECONDS COUNT WORKER REFERENCE
//   idle_probe --full-backlog SECONDS COUNT WORKER
//
// The first: the worker waits for a job after its RQST, against a program
// blocked in one poll over the same time. COUNT of each are started in turn
// and watched over the same window, so both sides see the same machine.
// Prints, as medians over the COUNT processes of each side, the CPU seconds
// of the window from /proc/PID/stat (utime + stime, in clock ticks) and from
// the scheduler's own count (/proc/PID/task/*/schedstat, in nanoseconds):
// "worker_cpu_s=A worker_sched_s=B reference_cpu_s=C reference_sched_s=D".
//
// --full-backlog: the worker cannot connect yet. The probe listens with a
// backlog of 0, fills it with one connection that it never accepts, then
// starts COUNT workers on that path, each of which waits for room. Their CPU
// over the window is measured the same way: "worker_cpu_s=A
// worker_sched_s=B". Then each worker is sent SIGTERM. One that has not ended
// within a grace (a worker blocked in connect may see the signal only once
// the connect ends) gets the listener closed under it, which refuses its
// connect, and one still running after that is killed: the line ends with
// how many ended each way, "ended_on_sigterm=T ended_on_close=C killed=K".

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"

namespace {

using std::chrono::milliseconds;

struct Watched {
  std::unique_ptr<bench::Listener> listener;
  bench::Child process;
  rt::Fd connection;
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

// The CPU seconds of one process over the window, from each source.
struct Cpu {
  double stat = 0;
  double sched = 0;
};

// The CPU that each of `pids` uses over `seconds`, all read at the start and
// at the end of one window.
std::vector<Cpu> Watch(const std::vector<pid_t>& pids, long seconds) {
  // Settle: whatever follows the start is not idling.
  std::this_thread::sleep_for(milliseconds(100));
  std::vector<double> statStart;
  std::vector<long long> schedStart;
  for (const pid_t pid : pids) {
    statStart.push_back(bench::StatCpuSeconds(pid));
    schedStart.push_back(bench::SchedNs(pid));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::vector<Cpu> used;
  for (size_t i = 0; i < pids.size(); ++i) {
    used.push_back({bench::StatCpuSeconds(pids[i]) - statStart[i],
                    static_cast<double>(bench::SchedNs(pids[i]) - schedStart[i]) / 1e9});
  }
  return used;
}

// The medians over `cpu[first, first + count)`.
Cpu MedianOf(const std::vector<Cpu>& cpu, size_t first, size_t count) {
  std::vector<double> stat;
  std::vector<double> sched;
  for (size_t i = first; i < first + count; ++i) {
    stat.push_back(cpu[i].stat);
    sched.push_back(cpu[i].sched);
  }
  return {bench::Median(stat), bench::Median(sched)};
}

int WaitingForJob(long seconds, long count, const std::string& worker,
                  const std::string& reference) {
  std::vector<Watched> workers;
  std::vector<Watched> references;
  for (long i = 0; i < count; ++i) {
    workers.push_back(Start(worker));
    references.push_back(Start(reference));
  }
  std::vector<pid_t> pids;
  for (const auto* side : {&workers, &references}) {
    for (const Watched& w : *side) pids.push_back(w.process.Pid());
  }
  const std::vector<Cpu> cpu = Watch(pids, seconds);
  for (auto* side : {&workers, &references}) {
    for (Watched& w : *side) {
      w.connection.Reset();
      w.process.Wait(std::chrono::seconds(10));
    }
  }
  const size_t n = static_cast<size_t>(count);
  const Cpu w = MedianOf(cpu, 0, n);
  const Cpu r = MedianOf(cpu, n, n);
  std::printf(
      "worker_cpu_s=%.4f worker_sched_s=%.7f reference_cpu_s=%.4f reference_sched_s=%.7f "
      "seconds=%ld count=%ld\n",
      w.stat, w.sched, r.stat, r.sched, seconds, count);
  return 0;
}

// A non-blocking connect to `path`; gives 0 and the socket in `out`, or the
// connect's errno.
int ConnectNonBlocking(const std::string& path, rt::Fd& out) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  rt::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) bench::FailErrno("socket");
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return errno;
  }
  out = std::move(fd);
  return 0;
}

// Reaps those of `workers` that end within `limit` in all; gives how many
// did.
long EndedWithin(std::vector<bench::Child>& workers, milliseconds limit) {
  const auto deadline = bench::Clock::now() + limit;
  long ended = 0;
  for (bench::Child& w : workers) {
    if (w.Pid() <= 0) continue;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - bench::Clock::now());
    if (w.WaitFor(std::max(left, milliseconds(0)))) ++ended;
  }
  return ended;
}

int WaitingForRoom(long seconds, long count, const std::string& worker) {
  bench::Listener listener(0);
  // With a backlog of 0, one connection waiting to be accepted fills it.
  rt::Fd filler;
  if (const int error = ConnectNonBlocking(listener.Path(), filler); error != 0) {
    bench::Fail(std::string("the connection that fills the backlog failed: ") +
                std::strerror(error));
  }
  {
    rt::Fd another;
    if (ConnectNonBlocking(listener.Path(), another) != EAGAIN) {
      bench::Fail("the listener still takes connections after one with a backlog of 0");
    }
  }
  // A worker's complaint once the listener is closed under it is expected;
  // its status tells whether it ended.
  rt::Fd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull.Valid()) bench::FailErrno("open(/dev/null)");
  bench::Child::Options options;
  options.outputFd = devNull.Get();
  std::vector<bench::Child> workers;
  std::vector<pid_t> pids;
  for (long i = 0; i < count; ++i) {
    workers.emplace_back(worker, std::vector<std::string>{listener.Path()}, options);
    pids.push_back(workers.back().Pid());
  }
  const std::vector<Cpu> cpu = Watch(pids, seconds);
  for (bench::Child& w : workers) {
    if (const std::optional<int> status = w.WaitFor(milliseconds(0))) {
      bench::Fail("a worker ended while it waited for room, with status " +
                  std::to_string(*status));
    }
  }
  for (const bench::Child& w : workers) kill(w.Pid(), SIGTERM);
  const long onSigterm = EndedWithin(workers, milliseconds(2000));
  listener.Close();
  filler.Reset();
  const long onClose = EndedWithin(workers, milliseconds(5000));
  // The rest are killed and reaped as they go.
  workers.clear();
  const Cpu w = MedianOf(cpu, 0, static_cast<size_t>(count));
  std::printf(
      "worker_cpu_s=%.4f worker_sched_s=%.7f seconds=%ld count=%ld ended_on_sigterm=%ld "
      "ended_on_close=%ld killed=%ld\n",
      w.stat, w.sched, seconds, count, onSigterm, onClose, count - onSigterm - onClose);
  return 0;
}

int Main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--full-backlog") {
    return WaitingForRoom(bench::ParseCount(argv[2], "SECONDS"),
                          bench::ParseCount(argv[3], "COUNT"), argv[4]);
  }
  if (argc == 5 && argv[1][0] != '-') {
    return WaitingForJob(bench::ParseCount(argv[1], "SECONDS"), bench::ParseCount(argv[2], "COUNT"),
                         argv[3], argv[4]);
  }
  std::fprintf(stderr,
               "usage: idle_probe SECONDS COUNT WORKER REFERENCE\n"
               "       idle_probe --full-backlog SECONDS COUNT WORKER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Guarded("idle_probe", [&] { return Main(argc, argv); });
}
