/*
 * Joins the version and commit macros, with fallbacks for undefined ones, leaving out the brackets
 * when the commit is empty.
 */
#include "app/version.h"

#if __has_include("velmo_commit.h")
#include "velmo_commit.h"
#endif

#ifndef VELMO_VERSION
#define VELMO_VERSION "unknown"
#endif
#ifndef VELMO_COMMIT
#define VELMO_COMMIT ""
#endif

namespace velmo {

std::string version_text() {
  std::string commit = VELMO_COMMIT;
  return std::string(VELMO_VERSION) + (commit.empty() ? "" : " (" + commit + ")");
}

}  // namespace velmo
