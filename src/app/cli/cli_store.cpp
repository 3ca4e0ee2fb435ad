#include "app/cli/cli.h"

namespace velmo::cli {

void register_store_commands(Registry& r) { (void)r; }

}  // namespace velmo::cli
