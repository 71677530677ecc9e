// libFuzzer entry points for the ingestion checks (ingest_check.hpp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ingest_check.hpp"
#include "pool_setup.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tesselmark::fuzz::setup_pool("ingest fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // An internal fault or failed allocation thrown during the check comes back as fault text too,
  // so it aborts below like a broken invariant.
  const tesselmark::fuzz::Report report = tesselmark::fuzz::check(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!report.fault.empty()) {
    std::fprintf(stderr, "ingest fuzz fault: %s\n", report.fault.c_str());
    std::abort();
  }
  // Input that both runs reject alike also ends here.
  return 0;
}
