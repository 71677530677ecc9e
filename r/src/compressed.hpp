// Tree files as they lie on disk: plain, or compressed with gzip, bzip2 or
// xz, told by their first bytes whatever their names say. A compressed
// file is inflated chunk by chunk on the reading thread, members of a
// multi-member file one after the other, while the pool parses the trees
// of the chunks before.
//
//   file ──> raw chunk (1 MiB) ──> decoder ──> the reader's buffer
//
// The Python package inflates through Python's own modules; R has no such
// streams to offer a C++ reader, so the three libraries R itself is built
// with do it here.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "files/source.hpp"

namespace tesselmark::r {

Result<std::unique_ptr<files::ByteSource>> open_tree_file(
    const std::string& path);

}  // namespace tesselmark::r
