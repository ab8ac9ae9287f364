// Holding off automatic garbage collection while a large result is made.
#pragma once

#include "py/python.h"

namespace pelrin::py {

// While alive, the collector does not start by itself. A result of many
// containers counts as many allocations, and every young collection they
// trigger walks the containers made so far (each older one all of them), which
// costs more than the result. The objects stay tracked unless the caller
// untracks them; the first allocation after this collects as usual. Only for
// code that holds the lock and runs no Python code.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

}  // namespace pelrin::py
