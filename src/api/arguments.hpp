// The six arguments every pairwise function takes, converted to native
// values in parameter order. The first conversion that fails raises, with a
// note naming the parameter, and nothing after it is looked at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/common.hpp"
#include "snapshot/translate.hpp"

namespace tesselmark::api {

struct PairwiseArgs {
  std::vector<std::string> names;
  PyObject* newick_iter = nullptr;  // borrowed from the call
  std::vector<snapshot::TranslateMap> translate_maps;
  std::vector<std::uint64_t> map_indices;
  bool rooted = false;
  PyObject* progress = nullptr;  // borrowed from the call; null when absent
};

// Binds and converts a pairwise call's arguments. False with an exception
// set on failure.
bool bind_pairwise_args(const char* function_name, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames, PairwiseArgs& out);

}  // namespace tesselmark::api
