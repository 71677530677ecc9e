// The pool of a libFuzzer run, shared by the fuzz targets.
#pragma once

namespace tesselmark::fuzz {

// Starts the pool with two threads that take turns on the run's CPUs, and
// says on stderr whether two run at once; `name` heads the line.
void setup_pool(const char* name);

}  // namespace tesselmark::fuzz
