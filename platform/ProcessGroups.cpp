/*
 * Keeps one process-wide list of process groups and ends them by signal, either one given group or
 * a snapshot of the whole list. Both ways signal the group, let AwaitLeaders watch the pidfds for
 * a limited time, then kill what is left. Neither takes entries off the list; that is left to
 * Remove.
 */
#include "platform/ProcessGroups.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <vector>

namespace rt::processgroups {
namespace {

struct Group {
  pid_t pgid;
  int pidfd;
};

std::vector<Group>& Groups() {
  static std::vector<Group> groups;
  return groups;
}

constexpr int kQuitGraceMs = 200;

// Waits until each leader has exited or `graceMs` have passed.
void AwaitLeaders(const std::vector<Group>& groups, int graceMs) {
  // One deadline covers all leaders: three slow ones with graceMs 200 cost about 200 ms together,
  // not 600.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  std::vector<pollfd> fds;
  fds.reserve(groups.size());
  for (const Group& g : groups) fds.push_back({g.pidfd, POLLIN, 0});
  for (pollfd& p : fds) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return;
      const int n = poll(&p, 1, static_cast<int>(left));
      if (n >= 0 || errno != EINTR) break;
    }
  }
}

}  // namespace

void Add(pid_t pgid, int pidfd) {
  Groups().push_back({pgid, pidfd});
}

void Remove(pid_t pgid) {
  std::erase_if(Groups(), [pgid](const Group& g) { return g.pgid == pgid; });
}

void End(pid_t pgid, int pidfd, int graceMs) {
  kill(-pgid, SIGTERM);
  kill(-pgid, SIGCONT);
  AwaitLeaders({{pgid, pidfd}}, graceMs);
  // Sent even if the leader has exited, since other members of its group may live on.
  kill(-pgid, SIGKILL);
}

void EndAll() {
  const std::vector<Group> groups = Groups();
  if (groups.empty()) return;
  for (const Group& g : groups) {
    kill(-g.pgid, SIGTERM);
    kill(-g.pgid, SIGCONT);
  }
  AwaitLeaders(groups, kQuitGraceMs);
  for (const Group& g : groups) kill(-g.pgid, SIGKILL);
}

}  // namespace rt::processgroups
