#pragma once
#include <ostream>

namespace velmo {
// Headless check that the embedding model loads and works. Prints progress
// lines to out; returns 0 when every check passes, 1 otherwise. Never throws.
int _selftest(std::ostream& out);
}  // namespace velmo
