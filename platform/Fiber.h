// Cooperative threads: fibers on the process's one OS thread.
//
// One fiber runs at a time; it holds the baton, the right to run program
// code, and only a switch passes it on. The main fiber is the OS thread's own
// stack; every other fiber has a stack of its own and hands the baton back to
// the main fiber whenever it yields, waits or ends. Because nothing ever runs
// in parallel, data shared between fibers needs no lock; it only must be
// consistent at each yield.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace rt {

using Clock = std::chrono::steady_clock;

class Fiber {
 public:
  explicit Fiber(size_t stackSize = size_t{256} * 1024);
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  // A fiber must not be destroyed while it runs or waits.
  ~Fiber();

  // Makes the fiber ready to run `body` from the top; it runs at the main
  // fiber's next yield. Requires !IsRunning(). `body` must not let an
  // exception escape.
  void Start(std::function<void()> body);
  // True from Start until `body` has returned.
  bool IsRunning() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True on the main fiber.
bool OnMainFiber();

// Passes the baton to the next fiber that is ready and returns once this
// fiber has it again. From the main fiber it runs each ready fiber once, in
// turn; from another fiber it returns to the main fiber. With nobody else
// ready it returns at once.
void YieldBaton();

// Waits until one of `items` is ready (revents set) or the deadline has
// passed; gives the number of ready items, 0 at the deadline. On the main
// fiber it polls directly; on another fiber it parks the fiber, whose wait
// the main fiber's event-loop pass then watches, and gives the baton up.
int WaitFor(std::span<pollfd> items, std::optional<Clock::time_point> deadline);

// For the event-loop pass: the waits of parked fibers.
namespace scheduler {
// True when a fiber is ready to run at the next yield.
bool AnyReady();
// Appends the descriptors that parked fibers wait for to `out` and gives the
// earliest of their deadlines.
std::optional<Clock::time_point> CollectWaits(std::vector<pollfd>& out);
// Given the poll results for exactly the items that CollectWaits appended,
// in the same order, marks the fibers whose wait is over as ready.
void CompleteWaits(std::span<const pollfd> polled, Clock::time_point now);
}  // namespace scheduler

}  // namespace rt
