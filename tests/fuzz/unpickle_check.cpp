/*
 * Bytes that deserialize are serialized back, compared with the input and put through the same
 * round once more, and the first check that fails sets the fault text.
 */
#include "unpickle_check.hpp"

#include <string_view>

#include "sets/serialize.hpp"

namespace tesselmark::fuzz {

namespace {

// The span borrows the string's storage, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

UnpickleReport check_unpickle(std::span<const std::uint8_t> bytes) {
  UnpickleReport report;
  auto set = sets::deserialize(bytes);
  if (!set) {
    constexpr std::string_view SENTENCE = "not a tree set's binary form: ";
    if (!set.error().text.starts_with(SENTENCE)) {
      report.fault = "refused with another sentence: " + set.error().text;
    }
    return report;
  }
  report.accepted = true;
  const std::string written = sets::serialize(*set.value());
  const std::string_view given(reinterpret_cast<const char*>(bytes.data()),
                               bytes.size());
  if (written != given) {
    report.fault = "accepted bytes are not the form the set writes back";
    return report;
  }
  // The written form equals the given bytes by now, so this reads the same content from another
  // buffer; a different outcome means the result depends on more than the bytes.
  auto again = sets::deserialize(bytes_of(written));
  if (!again) {
    report.fault = "the written form is refused: " + again.error().text;
  } else if (sets::serialize(*again.value()) != written) {
    report.fault = "reading the written form again gives another set";
  }
  return report;
}

}  // namespace tesselmark::fuzz
