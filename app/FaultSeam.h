// A seam through which tests make the worker raise an exception at a chosen
// point of its start or of Run, to reach the unhandled-exception road from
// outside. It exists only in the test executable vintrel-faulty, which reads
// the point from its second argument; in the worker itself it compiles to
// nothing.
//
// Points: "start" (the runtime's own start, once it holds the command line
// and before the initializers), "connected" (the first turn after the
// connection is made), "after:TEXT" (the first turn after the job TEXT has
// ended), "during:TEXT" (the first turn while the job TEXT runs).
#pragma once

#include "worker/Worker.h"

namespace app {

struct FaultSeam {
#if defined(VINTREL_FAULT_SEAM)
  static void AtStart();
  static void AfterTurn(const rt::Worker& worker);
#else
  static void AtStart() {}
  static void AfterTurn(const rt::Worker& /*worker*/) {}
#endif
};

}  // namespace app
