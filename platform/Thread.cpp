#include "platform/Thread.h"

#include "platform/Runtime.h"

namespace rt {
namespace {
constexpr EventRecord kEvents[] = {{"Run", {}}};
}  // namespace

const ClassRecord Thread::kRecord = {"Thread", nullptr, {}, kEvents, {}, {}};

void Thread::Start() {
  // The thread object lives while its run does: the run holds a reference.
  std::shared_ptr<Object> self = shared_from_this();
  fiber_.Start([self] {
    try {
      const PlainEventHandler run = FindHandler<PlainEventHandler>(*self, "Run");
      if (run != nullptr) run(*self);
    } catch (...) {
      UnhandledException(std::current_exception());
      // A thread that died without reporting leaves its peer waiting;
      // ending the process tells the peer at once.
      Quit(-1);
    }
  });
}

}  // namespace rt
