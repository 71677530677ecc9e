// libFuzzer entry point for the binary-form checks (unpickle_check.hpp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "unpickle_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const tesselmark::fuzz::UnpickleReport report =
      tesselmark::fuzz::check_unpickle(std::span(data, size));
  // A refusal in the expected sentence leaves the fault empty, so damaged input passes quietly and
  // only a failed check reaches the abort.
  if (!report.fault.empty()) {
    std::fprintf(stderr, "unpickle fuzz fault: %s\n", report.fault.c_str());
    std::abort();
  }
  return 0;
}
