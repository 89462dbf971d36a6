// The event-loop pass: one poll over everything the process waits for, then
// the delivery of what is pending, on the main fiber.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace rt {

// An object whose descriptor the event loop watches, such as a socket. Its
// events are delivered only from inside a pass, on the main fiber.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // The descriptor to watch and the poll events wanted; -1 watches nothing.
  virtual int PollFd() const = 0;
  virtual short PollEvents() const = 0;
  // True when the object has an event to deliver without waiting, for
  // example a failure found outside a pass; the pass then does not sleep.
  virtual bool HasPendingEvent() const { return false; }
  // A time by which the object wants HandlePoll called whatever its
  // descriptor does, for work that no descriptor announces (such as trying
  // again later); the pass sleeps no longer than that.
  virtual std::optional<std::chrono::steady_clock::time_point> Deadline() const {
    return std::nullopt;
  }
  // Delivers the object's events; `revents` is what poll reported (0 when the
  // pass comes for a pending event only).
  virtual void HandlePoll(short revents) = 0;
};

namespace eventloop {

// Adds or removes an object to watch; removal may happen during a pass.
void Add(Pollable* p);
void Remove(Pollable* p);

// One pass: polls the registered objects, the waits of parked fibers and the
// termination signals, then delivers what is pending and returns. It sleeps
// only when nothing is pending: until something happens, until the earliest
// deadline of a parked fiber or a watched object, or at most an idle minute, so that an idle
// process uses no CPU and its loop still turns.
void Pass();

// Blocks the whole process until `fd` is writable; used by writers that must
// finish a message before they give the baton up. A termination signal that
// arrives meanwhile ends the process.
void BlockUntilWritable(int fd);

// Takes SIGTERM, SIGINT and SIGHUP out of default delivery and into the
// pass, where they end the process with code -1; ignores SIGPIPE, so that a
// write to a closed connection is an error and not a death; restores the
// default SIGCHLD, which the commands' exit codes depend on. Called once at
// start-up.
void InstallSignalHandling();

}  // namespace eventloop
}  // namespace rt
