// The checks behind the tree-file fuzz target; see files_check.hpp.
#include "files_check.hpp"

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/fault.hpp"
#include "files/read.hpp"
#include "ingest_check.hpp"

namespace tesselmark::fuzz {

namespace {

using files::FileTrees;

// Bytes from a string, at most `step` per read (0: as many as asked).
class StepSource final : public files::ByteSource {
 public:
  // Keeps only a view, so the bytes must outlive the source.
  StepSource(std::string_view bytes, std::size_t step)
      : bytes_(bytes), step_(step) {}
  Result<std::size_t> read(char* into, std::size_t capacity) override {
    std::size_t n = std::min(capacity, bytes_.size() - at_);
    if (step_ != 0) n = std::min(n, step_);
    // The view of an empty file may hold a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (n > 0) std::memcpy(into, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// The files are views into the fuzz input, so a FileSet must not outlive the bytes it was decoded
// from.
struct FileSet {
  files::FileOptions options;
  std::uint64_t seed = 0;
  std::vector<std::string_view> files;
};

// The first line holds flags and the rest is files split at 0x1E. Every byte string decodes to
// something: an unknown flag changes only the seed, and without a newline there is one empty file.
FileSet decode_files(std::string_view bytes) {
  FileSet input;
  const std::size_t end = bytes.find('\n');
  const std::string_view flags = bytes.substr(0, end);
  std::uint64_t h = 0xcbf29ce484222325ULL;
  std::uint64_t burnin = 0;
  bool fraction = false;
  for (char c : flags) {
    input.options.read.rooted |= c == 'r';
    input.options.read.weighted |= c == 'w';
    input.options.read.with_snapshots |= c == 's';
    // Repeated flags add up, so "bbb" burns in three trees. An 'f' anywhere in the line replaces
    // that count with a share of one half.
    burnin += c == 'b';
    fraction |= c == 'f';
    input.options.thin += c == 't';
    if (c == 'c') input.options.leaves.rule = snapshot::LeafChoice::Rule::COMMON;
    // Hashes the flags alone, so an input replays with the same seed. The cast keeps bytes above
    // 0x7f from being sign-extended where char is signed.
    h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  input.seed = h;
  input.options.burnin =
      fraction ? files::Burnin::share(0.5) : files::Burnin::trees(burnin);
  // Without this test npos + 1 would wrap to 0 and the flags would be read again as trees.
  std::string_view rest = end == std::string_view::npos ? std::string_view()
                                                        : bytes.substr(end + 1);
  for (;;) {
    const std::size_t cut = rest.find('\x1e');
    // The last file allowed takes all that is left, further separators included.
    if (cut == std::string_view::npos || input.files.size() + 1 == MAX_FILES) {
      input.files.push_back(rest);
      break;
    }
    input.files.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  return input;
}

Result<FileTrees> read_all(const FileSet& input, std::size_t step) {
  std::vector<files::FileInput> in;
  for (std::size_t k = 0; k < input.files.size(); ++k) {
    files::FileInput f;
    f.stem = "f";
    f.stem += std::to_string(k);
    f.display = f.stem + ".t";
    // Holds the view and the step by value, so each call starts a fresh source at the first byte.
    f.open = [bytes = input.files[k],
              step]() -> Result<std::unique_ptr<files::ByteSource>> {
      return std::unique_ptr<files::ByteSource>(
          std::make_unique<StepSource>(bytes, step));
    };
    in.push_back(std::move(f));
  }
  return files::read(in, input.options);
}

std::uint64_t lines_in(std::string_view bytes) {
  return 1 + static_cast<std::uint64_t>(
                 std::count(bytes.begin(), bytes.end(), '\n'));
}

// An error names a file ("f1.t: ..."), or a file and a line in it
// ("f1.t:7: ..."); the options' own errors name none.
std::string error_fault(const FileSet& input, const std::string& text) {
  if (text.starts_with("thin must") || text.starts_with("a fractional"))
    return "an option error for valid options: " + text;
  // Too few taxa in common is the trees' fault, not one file's.
  if (input.options.leaves.rule == snapshot::LeafChoice::Rule::COMMON &&
      text.starts_with("the ") && text.find(" in common; at least ") !=
                                      std::string::npos)
    return {};
  if (text.size() < 5 || text[0] != 'f' || text.substr(2, 2) != ".t")
    return "the error names no file: " + text;
  // The name has one digit for the index, so MAX_FILES must not exceed 10. A character below '0'
  // wraps to a huge number and fails the range check that follows.
  const std::size_t file = static_cast<std::size_t>(text[1] - '0');
  if (file >= input.files.size()) return "the error names no input: " + text;
  if (text[4] == ':' && text.size() > 5 && text[5] == ' ') return {};
  std::uint64_t line = 0;
  std::size_t i = 5;
  // In "f1.t:7: ..." this starts at index 5, reads 7 and stops at 6, where a ':' must follow. At
  // most 20 digits are taken.
  while (i < text.size() && i < 25 && text[i] >= '0' && text[i] <= '9')
    line = line * 10 + static_cast<std::uint64_t>(text[i++] - '0');
  if (text[4] != ':' || i == 5 || i >= text.size() || text[i] != ':')
    return "the error has no place: " + text;
  if (line == 0 || line > lines_in(input.files[file]))
    return "the error's line is not in its file: " + text;
  return {};
}

// The ':' before a line number has no blank after it, so the first ": " ends the place in both
// forms of message.
bool names_a_tree(const std::string& text) {
  const std::size_t colon = text.find(": ");
  return colon != std::string::npos &&
         text.compare(colon + 2, 6, "tree '") == 0;
}

// Reads the same input twice, once with unlimited reads and once in short reads on a single
// thread. Neither the read size nor the thread count may change the outcome.
FilesReport run_both(const FileSet& input) {
  FilesReport report;
  Result<FileTrees> whole = read_all(input, 0);
  // Gives 1 to 13 bytes and never 0, which would mean unlimited reads; a seed of 26 gives 1.
  const std::size_t step = 1 + static_cast<std::size_t>(input.seed % 13);
  Result<FileTrees> bytes = [&] {
    // The limit lasts as long as this object, so the lambda confines it to the second read.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    return read_all(input, step);
  }();

  if (whole.ok() != bytes.ok()) {
    report.fault = std::string("whole reads ") +
                   (whole.ok() ? "accept" : "refuse") + ", short reads " +
                   (bytes.ok() ? "accept" : "refuse") + ": " +
                   (whole.ok() ? bytes.error().text : whole.error().text);
    return report;
  }
  if (!whole.ok()) {
    const std::string& a = whole.error().text;
    const std::string& b = bytes.error().text;
    report.fault = error_fault(input, a);
    if (report.fault.empty()) report.fault = error_fault(input, b);
    // Which failing tree of a batch is reported may vary; nothing else.
    if (report.fault.empty() && a != b && !(names_a_tree(a) && names_a_tree(b)))
      report.fault = "two reads, two errors: " + a + " / " + b;
    return report;
  }
  report.accepted = true;
  const FileTrees& x = whole.value();
  const FileTrees& y = bytes.value();
  report.trees = x.names.size();
  const snapshot::ReadOptions& o = input.options.read;
  report.fault =
      set_fault(x.set, x.names.size(), o.rooted, o.weighted, o.with_snapshots);
  if (!report.fault.empty()) return report;
  // Must come before the loop, which indexes files and lines by tree number.
  if (x.files.size() != x.names.size() || x.lines.size() != x.names.size()) {
    report.fault = "names, files and lines do not pair up";
    return report;
  }
  for (std::size_t t = 0; t < x.names.size(); ++t) {
    // The file index is checked first because lines_in then uses it. Trees may share a line, so
    // within a file the lines need only not decrease, and they may start over in the next file.
    if (x.files[t] >= input.files.size() ||
        (t > 0 && x.files[t] < x.files[t - 1]) || x.lines[t] == 0 ||
        x.lines[t] > lines_in(input.files[x.files[t]]) ||
        (t > 0 && x.files[t] == x.files[t - 1] &&
         x.lines[t] < x.lines[t - 1])) {
      report.fault = "tree " + std::to_string(t) + " has no place in order";
      return report;
    }
  }
  // The first result has passed its own checks by now, so the second needs only to equal it.
  std::string diff = difference(x.set, y.set);
  if (diff.empty() &&
      (x.names != y.names || x.files != y.files || x.lines != y.lines))
    diff = "names, files or lines differ";
  if (!diff.empty()) report.fault = "whole and short reads disagree: " + diff;
  return report;
}

}  // namespace

// A refused input comes back as a Result inside run_both; the two exceptions caught here are
// turned into faults, so the report still reaches the caller.
FilesReport check_files(std::string_view bytes) {
  const FileSet input = decode_files(bytes);
  try {
    return run_both(input);
  } catch (const InternalFault& e) {
    return FilesReport{std::string("internal fault: ") + e.what()};
  } catch (const std::bad_alloc&) {
    return FilesReport{"out of memory"};
  }
}

}  // namespace tesselmark::fuzz
