/*
 * Formats a failed check's condition and location into a thrown InternalFault.
 */
#include "common/fault.hpp"

#include <string>

namespace tesselmark {

void raise_fault(const char* what, const char* file, int line) {
  // The leading std::string makes each + concatenate.
  throw InternalFault(std::string("internal fault: ") + what + " (" + file +
                      ":" + std::to_string(line) + ")");
}

}  // namespace tesselmark
