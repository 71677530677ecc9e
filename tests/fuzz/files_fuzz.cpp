// libFuzzer entry points for the tree-file checks (files_check.hpp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "files_check.hpp"
#include "pool_setup.hpp"

// libFuzzer calls this once before the first input, so the pool starts under the widened CPU mask;
// a pool that had already started would keep its size.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tesselmark::fuzz::setup_pool("files fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const tesselmark::fuzz::FilesReport report = tesselmark::fuzz::check_files(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!report.fault.empty()) {
    std::fprintf(stderr, "files fuzz fault: %s\n", report.fault.c_str());
    // The abort makes libFuzzer report a crash and keep the input.
    std::abort();
  }
  return 0;
}
