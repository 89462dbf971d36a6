// Many workers at once, each with a long run of jobs.

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/Parent.h"

namespace e2e {
namespace {

constexpr int kWorkers = 8;
constexpr int kJobsEach = 100;

// Every other job fails, so its verdict carries the output that names it.
std::string Job(int worker, int job) {
  const std::string echo = "echo w" + std::to_string(worker) + "-" + std::to_string(job);
  // The exit code runs from 1 to 7 and is never 0, so each odd job fails: job 3 of worker 2 is
  // "echo w2-3; exit 4".
  return job % 2 == 0 ? echo : echo + "; exit " + std::to_string(1 + job % 7);
}

// Job 3 of worker 2 must give "FAILED", a newline, "w2-3" and a newline; job 4 gives "SUCCESS"
// alone, without its output.
std::string Verdict(int worker, int job) {
  if (job % 2 == 0) return "SUCCESS";
  return "FAILED\nw" + std::to_string(worker) + "-" + std::to_string(job) + "\n";
}

// Members are destroyed in reverse order, so the connection closes before the Process destructor
// waits for its worker.
struct Peer {
  rt::Fd listening;
  std::unique_ptr<Process> process;
  std::unique_ptr<Connection> connection;
  bool requested = false;
  int completed = 0;
};

TEST(LoadTest, EightWorkersEachRunAHundredJobsInOrder) {
  TempDir dir;
  std::vector<Peer> peers(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    // The space makes SocketArgument do its work: "worker 0.sock" is passed as "worker//0.sock".
    const std::string path = dir.Path() + "/worker " + std::to_string(w) + ".sock";
    peers[w].listening = Listen(path);
    ASSERT_TRUE(peers[w].listening.Valid());
    peers[w].process =
        std::make_unique<Process>(ShellQuote(VINTREL_EXE) + " " + ShellQuote(SocketArgument(path)));
  }
  for (Peer& peer : peers) {
    pollfd item{peer.listening.Get(), POLLIN, 0};
    ASSERT_EQ(poll(&item, 1, 10000), 1) << "a worker did not connect";
    peer.connection = std::make_unique<Connection>(
        rt::Fd(accept4(peer.listening.Get(), nullptr, nullptr, SOCK_CLOEXEC)));
  }

  std::vector<std::string> wrong;
  int open = kWorkers;
  const auto deadline = Clock::now() + 120s;
  while (open > 0 && Clock::now() < deadline) {
    std::vector<pollfd> items;
    items.reserve(peers.size());
    // One item for each peer, in order, so that items[w] belongs to peers[w]. poll skips a
    // negative descriptor and leaves its revents at 0.
    for (const Peer& peer : peers) items.push_back({peer.connection->Fd(), POLLIN, 0});
    if (poll(items.data(), items.size(), 1000) <= 0) continue;
    for (int w = 0; w < kWorkers; ++w) {
      Peer& peer = peers[w];
      if (items[w].revents == 0 || peer.connection->Fd() < 0) continue;
      const bool alive = peer.connection->Pump();
      while (const auto message = peer.connection->Take()) {
        const int job = peer.completed;
        // The first message must be the request and counts no job. Job 0 goes out after it and job
        // 1 only after the verdict on job 0, so `completed` is also the number of the job being
        // answered.
        const std::string expected = peer.requested ? Frame("CPLT", Verdict(w, job)) : kRequest;
        if (*message != expected) wrong.push_back(Job(w, job) + " gave " + message->substr(16));
        if (peer.requested) ++peer.completed;
        peer.requested = true;
        if (peer.completed < kJobsEach) {
          peer.connection->Send(Frame("JRUN", Job(w, peer.completed)));
        } else {
          peer.connection->Close();
          --open;
          break;
        }
      }
      // Messages that came before the end were taken above, so the count is final. A peer already
      // closed there is left out, or `open` would drop twice for it.
      if (!alive && peer.connection->Fd() >= 0) {
        wrong.push_back("worker " + std::to_string(w) + " closed after " +
                        std::to_string(peer.completed) + " jobs");
        peer.connection->Close();
        --open;
      }
    }
  }
  EXPECT_EQ(open, 0) << "workers still busy at the deadline";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first: " << wrong.front();
  for (Peer& peer : peers) EXPECT_EQ(peer.process->WaitExit(), 255);
}

}  // namespace
}  // namespace e2e
