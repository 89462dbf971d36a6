#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Started without its socket path, the worker has nobody to report to: it
// writes nothing at all and quits with -1 at once.
TEST(NoArgumentTest, QuitsWithMinusOneAtOnceAndWritesNothing) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    execl(VINTREL_EXE, VINTREL_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buffer[256];
  ssize_t total = 0;
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) total += n;
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(total, 0);
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

}  // namespace
