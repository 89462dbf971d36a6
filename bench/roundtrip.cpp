// The round trip between two processes over a Unix stream socket: one side
// sends 16 bytes (a message header) and waits for 23 bytes back (a header
// and "SUCCESS"), the size of a job's request and verdict. It is the least
// that handing one job to a worker can add to running it.
//
//   roundtrip COUNT
//
// Prints "us_per_roundtrip=U seconds=S count=N".

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "bench/BenchSupport.h"

namespace {

constexpr size_t kRequest = 16;
constexpr size_t kAnswer = 23;

// The answering side: reads a request, writes an answer, until the end.
[[noreturn]] void Answer(const std::string& path) {
  int status = 0;
  try {
    rt::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
      bench::FailErrno("connect");
    }
    std::array<char, kRequest> request{};
    std::array<char, kAnswer> answer{};
    answer.fill('a');
    for (;;) {
      size_t got = 0;
      while (got < kRequest) {
        const ssize_t n = read(fd.Get(), request.data() + got, kRequest - got);
        if (n == 0) _exit(0);
        if (n < 0) {
          if (errno == EINTR) continue;
          bench::FailErrno("read");
        }
        got += static_cast<size_t>(n);
      }
      bench::WriteAll(fd.Get(), std::string_view(answer.data(), answer.size()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "roundtrip (answerer): %s\n", e.what());
    status = 1;
  }
  _exit(status);
}

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: roundtrip COUNT\n");
    return 2;
  }
  const long count = bench::ParseCount(argv[1], "COUNT");
  bench::Listener listener;
  const pid_t pid = fork();
  if (pid < 0) bench::FailErrno("fork");
  if (pid == 0) Answer(listener.Path());
  rt::Fd fd = listener.Accept();
  std::array<char, kRequest> request{};
  request.fill('r');
  std::array<char, kAnswer> answer{};
  const auto start = bench::Clock::now();
  for (long i = 0; i < count; ++i) {
    bench::WriteAll(fd.Get(), std::string_view(request.data(), request.size()));
    bench::ReadExactly(fd.Get(), answer.data(), answer.size());
  }
  const double seconds = bench::SecondsSince(start);
  fd.Reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::printf("us_per_roundtrip=%.3f seconds=%.6f count=%ld\n",
              seconds * 1e6 / static_cast<double>(count), seconds, count);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Guarded("roundtrip", [&] { return Main(argc, argv); });
}
