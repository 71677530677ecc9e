// Internal faults: states that consistent input can never produce. They are
// thrown as `InternalFault` and surface in Python as the panic exception,
// never as a wrong result. Input errors are `Error` values, not faults.
#pragma once

#include <stdexcept>
#include <string>

namespace tesselmark {

class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn, gnu::noinline, gnu::cold]] void raise_fault(const char* what,
                                                       const char* file,
                                                       int line);

}  // namespace tesselmark

// Always on: guards whose failure would otherwise index out of bounds.
#define TM_CHECK(cond)                                          \
  do {                                                          \
    if (!(cond)) [[unlikely]]                                   \
      ::tesselmark::raise_fault(#cond, __FILE__, __LINE__);     \
  } while (0)

// Debug builds only: invariants that cost time on hot paths.
#ifdef TESSELMARK_DEBUG_CHECKS
#define TM_DEBUG_CHECK(cond) TM_CHECK(cond)
#else
#define TM_DEBUG_CHECK(cond) \
  do {                       \
  } while (0)
#endif
