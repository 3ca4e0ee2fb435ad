#pragma once
#include <string>

namespace velmo {

// The program's version and the commit it was built from, e.g. "0.1.0 (a65e7c5)".
std::string version_text();

}  // namespace velmo
