// Large job text: a JRUN of MIB MiB, a shell comment filling all but the
// last line, which is `exit 3`. Measures the time from the last byte sent to
// the verdict, which must be FAILED with no output, against the shell
// running the same text from a file. A fresh worker for each round; the
// worker and the shell take turns.
//
//   jobtext_probe ROUNDS WORKER MIB
//
// Prints medians "verdict_ms=V reference_ms=R ratio=X mib=M" and exits 3
// when the worker does not run the text (an ERRR, or another verdict).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "bench/BenchSupport.h"

namespace {

constexpr int kNotRun = 3;

struct NotRun : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double RunWorker(const std::string& worker, const std::string& text) {
  bench::Listener listener;
  bench::StartedWorker w = bench::StartWorker(worker, listener);
  w.connection.Send(rt::wire::kJobRun, text);
  const auto start = bench::Clock::now();
  const rt::String message = w.connection.Receive(std::chrono::seconds(60));
  const double ms = bench::SecondsSince(start) * 1e3;
  const rt::String code = rt::WorkerIPCSocket::GetMessageType(message);
  const rt::String payload = rt::WorkerIPCSocket::GetMessageData(message);
  if (code != rt::wire::kJobCompleted || payload != "FAILED\n") {
    std::string got = code.ToStdString();
    if (code == rt::wire::kError)
      got += " naming a text of " + std::to_string(payload.ByteLength()) + " bytes";
    if (code == rt::wire::kJobCompleted) {
      got += " \"" + std::string(payload.View().substr(0, 200)) + "\"";
    }
    throw NotRun("the worker did not run the text: it answered " + got);
  }
  bench::EndWorker(w);
  return ms;
}

double RunReference(const std::string& file) {
  const auto start = bench::Clock::now();
  bench::Child child("/bin/sh", {file}, {});
  const int status = child.Wait(std::chrono::seconds(60));
  const double ms = bench::SecondsSince(start) * 1e3;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 3) bench::Fail("the shell did not exit 3");
  return ms;
}

int Main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: jobtext_probe ROUNDS WORKER MIB\n");
    return 2;
  }
  const long rounds = bench::ParseCount(argv[1], "ROUNDS");
  const std::string worker = argv[2];
  const long mib = bench::ParseCount(argv[3], "MIB");
  const std::string tail = "\nexit 3";
  const size_t size = static_cast<size_t>(mib) << 20;
  std::string text = "#";
  text.append(size - 1 - tail.size(), 'x');
  text += tail;

  // The reference's copy of the text, in a folder of its own.
  bench::Listener folder;  // only for its private folder
  const std::string file = folder.Path() + ".sh";
  {
    rt::Fd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.Valid()) bench::FailErrno("open(" + file + ")");
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = write(fd.Get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) bench::FailErrno("write");
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  struct Unlink {
    std::string path;
    ~Unlink() { unlink(path.c_str()); }
  } unlinkFile{file};

  std::vector<double> verdictMs, referenceMs, ratios;
  try {
    for (long i = 0; i < rounds; ++i) {
      const double w = RunWorker(worker, text);
      const double r = RunReference(file);
      verdictMs.push_back(w);
      referenceMs.push_back(r);
      ratios.push_back(w / r);
    }
  } catch (const NotRun& e) {
    std::printf("not_run=1\n");
    std::fprintf(stderr, "jobtext_probe: %s\n", e.what());
    return kNotRun;
  }
  std::printf("verdict_ms=%.2f reference_ms=%.2f ratio=%.3f mib=%ld rounds=%ld\n",
              bench::Median(verdictMs), bench::Median(referenceMs), bench::Median(ratios), mib,
              rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Guarded("jobtext_probe", [&] { return Main(argc, argv); });
}
