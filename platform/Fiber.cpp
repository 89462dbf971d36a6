#include "platform/Fiber.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "platform/RuntimeException.h"

#if defined(VINTREL_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(VINTREL_TSAN)
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace rt {

namespace {

enum class State { kIdle, kReady, kRunning, kWaiting };

// The execution context of one fiber, the main fiber included.
struct Context {
  ucontext_t uc{};
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
  void* tsanFiber = nullptr;
};

}  // namespace

struct Fiber::Impl {
  Context context;
  void* stack = nullptr;
  size_t mappedSize = 0;
  State state = State::kIdle;
  std::function<void()> body;
  // The current wait, while state is kWaiting.
  std::span<pollfd> waitItems;
  std::optional<Clock::time_point> deadline;
  int waitResult = 0;
};

namespace {

struct Scheduler {
  Context mainContext;
  Fiber::Impl* current = nullptr;   // nullptr: the main fiber runs
  std::deque<Fiber::Impl*> fibers;  // every fiber that exists
};

Scheduler& Sched() {
  static Scheduler s;
  return s;
}

// Switches from `from` to `to`, telling the sanitizers about the change of
// stack. `fromEnds` says that `from` will never be resumed from this point.
void Switch(Context& from, Context& to, bool fromEnds) {
#if defined(VINTREL_ASAN)
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(fromEnds ? nullptr : &fakeStack, to.stackBottom, to.stackSize);
#else
  (void)fromEnds;
#endif
#if defined(VINTREL_TSAN)
  __tsan_switch_to_fiber(to.tsanFiber, 0);
#endif
  swapcontext(&from.uc, &to.uc);
#if defined(VINTREL_ASAN)
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
}

Fiber::Impl* startingFiber = nullptr;

void FiberEntry() {
  Fiber::Impl* self = startingFiber;
#if defined(VINTREL_ASAN)
  // Learn the main stack's bounds, so that switches back to it are told right.
  __sanitizer_finish_switch_fiber(nullptr, &Sched().mainContext.stackBottom,
                                  &Sched().mainContext.stackSize);
#endif
  self->body();
  // The body is released by the main fiber: it may hold the last reference
  // to the object that owns this fiber and its stack.
  self->state = State::kIdle;
  Sched().current = nullptr;
  Switch(self->context, Sched().mainContext, /*fromEnds=*/true);
  // An ended fiber is never resumed here: Start makes a new context.
  std::abort();
}

// Runs `f` until it hands the baton back to the main fiber.
void RunFromMain(Fiber::Impl* f) {
  Scheduler& s = Sched();
  f->state = State::kRunning;
  s.current = f;
  Switch(s.mainContext, f->context, false);
}

// Gives the baton from the current, non-main fiber back to the main fiber.
void ReturnToMain(State newState) {
  Scheduler& s = Sched();
  Fiber::Impl* self = s.current;
  self->state = newState;
  s.current = nullptr;
  Switch(self->context, s.mainContext, false);
}

}  // namespace

Fiber::Fiber(size_t stackSize) : impl_(std::make_unique<Impl>()) {
  constexpr size_t kGuard = 4096;
  impl_->mappedSize = stackSize + kGuard;
  void* p = mmap(nullptr, impl_->mappedSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) ThrowSystemError("mmap", "fiber stack", errno);
  // The lowest page stays inaccessible, so an overflow faults at once.
  mprotect(p, kGuard, PROT_NONE);
  impl_->stack = p;
  impl_->context.stackBottom = static_cast<char*>(p) + kGuard;
  impl_->context.stackSize = stackSize;
#if defined(VINTREL_TSAN)
  impl_->context.tsanFiber = __tsan_create_fiber(0);
#endif
  Sched().fibers.push_back(impl_.get());
}

Fiber::~Fiber() {
  auto& fibers = Sched().fibers;
  std::erase(fibers, impl_.get());
#if defined(VINTREL_TSAN)
  __tsan_destroy_fiber(impl_->context.tsanFiber);
#endif
  munmap(impl_->stack, impl_->mappedSize);
}

void Fiber::Start(std::function<void()> body) {
  if (IsRunning()) throw ThreadAlreadyRunningException("the thread is already running", 0);
  Impl& f = *impl_;
  f.body = std::move(body);
  getcontext(&f.context.uc);
  f.context.uc.uc_stack.ss_sp = const_cast<void*>(f.context.stackBottom);
  f.context.uc.uc_stack.ss_size = f.context.stackSize;
  f.context.uc.uc_link = nullptr;
  makecontext(&f.context.uc, FiberEntry, 0);
  f.state = State::kReady;
}

bool Fiber::IsRunning() const {
  return impl_->state != State::kIdle;
}

bool OnMainFiber() {
  return Sched().current == nullptr;
}

void YieldBaton() {
  Scheduler& s = Sched();
  if (s.current != nullptr) {
    ReturnToMain(State::kReady);
    return;
  }
#if defined(VINTREL_TSAN)
  if (s.mainContext.tsanFiber == nullptr) s.mainContext.tsanFiber = __tsan_get_current_fiber();
#endif
  // Take a snapshot: a fiber may be created or ended while the others run.
  for (size_t i = 0; i < s.fibers.size(); ++i) {
    Fiber::Impl* f = s.fibers[i];
    if (f->state != State::kReady) continue;
    startingFiber = f;
    RunFromMain(f);
    if (f->state == State::kIdle && f->body) {
      // Released after the fiber has left its stack, and outside `f`, which
      // the release may destroy.
      const std::function<void()> ended = std::move(f->body);
      f->body = nullptr;
    }
  }
}

int WaitFor(std::span<pollfd> items, std::optional<Clock::time_point> deadline) {
  Scheduler& s = Sched();
  if (s.current == nullptr) {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = left > 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 0;
      }
      const int n = poll(items.data(), items.size(), timeout);
      if (n >= 0) return n;
      if (errno != EINTR) ThrowSystemError("poll", "wait", errno);
    }
  }
  Fiber::Impl* self = s.current;
  for (pollfd& p : items) p.revents = 0;
  self->waitItems = items;
  self->deadline = deadline;
  self->waitResult = 0;
  ReturnToMain(State::kWaiting);
  self->waitItems = {};
  return self->waitResult;
}

namespace scheduler {

bool AnyReady() {
  for (const Fiber::Impl* f : Sched().fibers) {
    if (f->state == State::kReady) return true;
  }
  return false;
}

std::optional<Clock::time_point> CollectWaits(std::vector<pollfd>& out) {
  std::optional<Clock::time_point> earliest;
  for (const Fiber::Impl* f : Sched().fibers) {
    if (f->state != State::kWaiting) continue;
    out.insert(out.end(), f->waitItems.begin(), f->waitItems.end());
    if (f->deadline && (!earliest || *f->deadline < *earliest)) earliest = f->deadline;
  }
  return earliest;
}

void CompleteWaits(std::span<const pollfd> polled, Clock::time_point now) {
  size_t at = 0;
  for (Fiber::Impl* f : Sched().fibers) {
    if (f->state != State::kWaiting) continue;
    int ready = 0;
    for (pollfd& item : f->waitItems) {
      item.revents = at < polled.size() ? polled[at].revents : short{0};
      ++at;
      if (item.revents != 0) ++ready;
    }
    if (ready > 0 || (f->deadline && *f->deadline <= now)) {
      f->waitResult = ready;
      f->state = State::kReady;
    }
  }
}

}  // namespace scheduler

}  // namespace rt
