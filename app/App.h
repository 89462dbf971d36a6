// The console application: creates the one job handler, connects it to the
// parent application and turns the event loop until the connection ends;
// reports an exception that nobody caught to the parent.
#pragma once

#include <cstdint>
#include <memory>

#include "jobs/vintrel.h"
#include "platform/Array.h"
#include "platform/ConsoleApplication.h"
#include "platform/String.h"

namespace app {

class App : public rt::ConsoleApplication {
 public:
  static const rt::ClassRecord kRecord;
  const rt::ClassRecord& Record() const override { return kRecord; }

  // Does nothing; called once, before the version data are set.
  void Constructor() {}

  // Connects the job handler to the socket path in element 1 of `arguments`
  // and turns the event loop until the connection has ended; returns 0.
  int64_t Event_Run(const rt::Array<rt::String>& arguments);

  // Sends an ERRR carrying the most recent job's text and turns the event
  // loop until the parent's closing of the connection ends the process;
  // without a connection, quits with -1 at once.
  bool Event_UnhandledException(const rt::RuntimeException& error);

  // The one job handler: Nil until Run creates it.
  std::shared_ptr<jobs::vintrel> Worker1;

 private:
  // One turn of the event loop: one pass, then one yield.
  static void Turn();
};

}  // namespace app

// The registered console application object as an App.
std::shared_ptr<app::App> App();
