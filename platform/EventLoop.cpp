#include "platform/EventLoop.h"

#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

#include "platform/Fd.h"
#include "platform/Fiber.h"
#include "platform/Runtime.h"
#include "platform/RuntimeException.h"

namespace rt::eventloop {
namespace {

// A pass with nothing pending sleeps at most this long: long enough that an
// idle process stays asleep, and a bound all the same, so that the loop
// keeps turning whatever happens.
constexpr int kIdleWaitMs = 60 * 1000;

struct Loop {
  std::vector<Pollable*> objects;
  Fd signalFd;
  // Reused from pass to pass.
  std::vector<pollfd> fds;
  std::vector<Pollable*> polled;
  // Reused too: a pass is never entered from inside a pass, since handlers
  // run on the main fiber and an exception leaves the pass before anyone
  // turns the loop again.
  std::vector<std::pair<Pollable*, short>> ready;
};

Loop& L() {
  static Loop loop;
  return loop;
}

bool Registered(const Pollable* p) {
  const auto& v = L().objects;
  return std::find(v.begin(), v.end(), p) != v.end();
}

// Reads the termination signals that arrived and ends the process for them.
void HandleSignals() {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = read(L().signalFd.Get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) Quit(-1);
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

void Add(Pollable* p) {
  if (!Registered(p)) L().objects.push_back(p);
}

void Remove(Pollable* p) {
  std::erase(L().objects, p);
}

void Pass() {
  Loop& loop = L();
  loop.fds.clear();
  loop.polled.clear();
  bool pending = scheduler::AnyReady();
  std::optional<Clock::time_point> objectsDue;
  for (Pollable* p : loop.objects) {
    pending = pending || p->HasPendingEvent();
    if (const auto due = p->Deadline(); due && (!objectsDue || *due < *objectsDue)) {
      objectsDue = due;
    }
    const int fd = p->PollFd();
    if (fd < 0) continue;
    loop.fds.push_back({fd, p->PollEvents(), 0});
    loop.polled.push_back(p);
  }
  const size_t objectCount = loop.fds.size();
  if (loop.signalFd.Valid()) loop.fds.push_back({loop.signalFd.Get(), POLLIN, 0});
  const size_t waitsAt = loop.fds.size();
  auto deadline = scheduler::CollectWaits(loop.fds);
  if (objectsDue && (!deadline || *objectsDue < *deadline)) deadline = objectsDue;

  int timeout = pending ? 0 : kIdleWaitMs;
  if (!pending && deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(left, 0, kIdleWaitMs));
  }
  int n = poll(loop.fds.data(), loop.fds.size(), timeout);
  if (n < 0) {
    if (errno != EINTR) ThrowSystemError("poll", "event loop", errno);
    for (pollfd& p : loop.fds) p.revents = 0;
  }

  // Collect first, deliver second: a handler may remove objects or add
  // waits, so every delivery checks that its object is still registered.
  const Clock::time_point now = Clock::now();
  scheduler::CompleteWaits(std::span(loop.fds).subspan(waitsAt), now);
  if (loop.signalFd.Valid() && (loop.fds[objectCount].revents & POLLIN) != 0) HandleSignals();
  auto due = [now](const Pollable* p) {
    const auto at = p->Deadline();
    return p->HasPendingEvent() || (at && *at <= now);
  };
  std::vector<std::pair<Pollable*, short>>& ready = loop.ready;
  ready.clear();
  for (size_t i = 0; i < objectCount; ++i) {
    Pollable* p = loop.polled[i];
    if (loop.fds[i].revents != 0 || due(p)) ready.emplace_back(p, loop.fds[i].revents);
  }
  for (Pollable* p : loop.objects) {
    if (p->PollFd() < 0 && due(p)) ready.emplace_back(p, 0);
  }
  for (auto [p, revents] : ready) {
    if (Registered(p)) p->HandlePoll(revents);
  }
}

void BlockUntilWritable(int fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {L().signalFd.Get(), POLLIN, 0}};
    const int n = poll(fds, L().signalFd.Valid() ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("poll", "write", errno);
    }
    if (L().signalFd.Valid() && (fds[1].revents & POLLIN) != 0) HandleSignals();
    if (fds[0].revents != 0) return;
  }
}

void InstallSignalHandling() {
  std::signal(SIGPIPE, SIG_IGN);
  // A SIGCHLD ignored by whoever started the process would make the kernel
  // reap the commands' shells itself, and their exit codes would be lost.
  std::signal(SIGCHLD, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) ThrowSystemError("signalfd", "termination signals", errno);
  L().signalFd.Reset(fd);
}

}  // namespace rt::eventloop
