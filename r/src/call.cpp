#include "call.hpp"

namespace tesselmark::r {

namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

}  // namespace

bool InterruptWatcher::poll() {
  // R_CheckUserInterrupt jumps when an interrupt is pending; inside
  // R_ToplevelExec the jump ends here instead, as FALSE.
  return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

void stop(const Error& error) { stop(error.text); }

void stop(const std::string& message) {
  throw Rcpp::exception(message.c_str(), false);
}

}  // namespace tesselmark::r
