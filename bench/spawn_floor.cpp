// The floor of running shell commands: what starting `/bin/sh -c COMMAND`
// costs with nothing else around it. Each run is one posix_spawn with stdin
// on /dev/null and stdout and stderr on one pipe, the pipe read to its end,
// and the shell waited for, one after another; the runs are split over
// LANES processes that work side by side.
//
//   spawn_floor [-j LANES] [-c COMMAND] COUNT
//
// Prints "seconds=S jobs=N failed=F cpu_us_per_job=C" and exits 1 when a run
// failed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"

namespace {

// One run of the command; true when it exited with 0.
bool RunOnce(char* const* argv) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) < 0) bench::FailErrno("pipe2");
  rt::Fd readEnd(pipeFds[0]);
  rt::Fd writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    bench::FailErrno("posix_spawn(/bin/sh)");
  }
  writeEnd.Reset();
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(readEnd.Get(), buffer, sizeof buffer);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno != EINTR) bench::FailErrno("read");
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) bench::FailErrno("waitpid");
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `count` times one after another; gives the number that failed.
long RunLane(long count, const std::string& command) {
  std::string sh = "sh";
  std::string dashC = "-c";
  std::string text = command;
  char* argv[] = {sh.data(), dashC.data(), text.data(), nullptr};
  long failed = 0;
  for (long i = 0; i < count; ++i) failed += RunOnce(argv) ? 0 : 1;
  return failed;
}

int Main(int argc, char** argv) {
  long lanes = 1;
  std::string command = "true";
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "-j") {
      lanes = bench::ParseCount(argv[i + 1], "LANES");
    } else if (option == "-c") {
      command = argv[i + 1];
    } else {
      break;
    }
  }
  if (i + 1 != argc) {
    std::fprintf(stderr, "usage: spawn_floor [-j LANES] [-c COMMAND] COUNT\n");
    return 2;
  }
  const long count = bench::ParseCount(argv[i], "COUNT");
  lanes = std::min(lanes, count);

  const auto start = bench::Clock::now();
  long failed = 0;
  if (lanes == 1) {
    failed = RunLane(count, command);
  } else {
    // Each lane is a process of its own, as each worker is; a lane reports
    // its failures through its exit status (capped, it is only a flag).
    std::vector<pid_t> pids;
    for (long lane = 0; lane < lanes; ++lane) {
      const long share = count / lanes + (lane < count % lanes ? 1 : 0);
      const pid_t pid = fork();
      if (pid < 0) bench::FailErrno("fork");
      if (pid == 0) {
        long laneFailed = 1;
        try {
          laneFailed = RunLane(share, command);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "spawn_floor: %s\n", e.what());
        }
        _exit(static_cast<int>(std::min(laneFailed, 100L)));
      }
      pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) bench::FailErrno("waitpid");
      }
      failed += WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
  }
  const double seconds = bench::SecondsSince(start);
  // This process's own CPU per run (the lanes' when there are several).
  rusage self{};
  getrusage(lanes == 1 ? RUSAGE_SELF : RUSAGE_CHILDREN, &self);
  const double cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                     static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  std::printf("seconds=%.6f jobs=%ld failed=%ld cpu_us_per_job=%.1f\n", seconds, count, failed,
              cpu * 1e6 / static_cast<double>(count));
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Guarded("spawn_floor", [&] { return Main(argc, argv); });
}
