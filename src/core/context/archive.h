#pragma once
// The training archive's folders of items that are gone, on any database
// connection: the context's flows and a background sync on a connection of
// its own share the same rules (see archive.cpp).
#include <functional>
#include <string>
#include <vector>

#include "core/store/db.h"

namespace velmo {

// Told the name of a writing flow's step as it is reached (a test seam).
using StepHook = std::function<void(const char*)>;

// Archive folders whose item the catalog, as `db` sees it, no longer holds.
std::vector<std::string> archive_orphans(Database& db);
// Removes the folders, telling `step` "removing" after the first entry.
void remove_archive_folders(const std::vector<std::string>& folders, const StepHook& step = {});
// Removes the folders of gone items a killed or failed removal left; inside
// a write transaction only. Never fails.
void sweep_archive(Database& db, const StepHook& step = {});

}  // namespace velmo
