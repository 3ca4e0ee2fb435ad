#pragma once
// The catalog sync on a database connection the caller chooses: the context
// syncs on its own connection; a background job opens one of its own on its
// worker, so no connection is shared between threads.
#include "core/context/app_context.h"
#include "core/context/archive.h"

namespace velmo {

// Reads the source's items and writes them into the catalog in one
// transaction (replace: wiping the old items first). A source that fails, or
// lists no items, changes nothing and gives its reason as source_error. The
// built-in catalog has no source: its active items come back as they are.
// Raises MappingRequired when the source's columns cannot be mapped.
RefreshResult sync_catalog(const SourceConfig& source, Database& db, bool replace, const StepHook& step = {});
// The same on a connection of its own to `catalog` (a background job's).
RefreshResult sync_catalog(const SourceConfig& source, const CatalogPath& catalog, bool replace,
                           const StepHook& step = {});

}  // namespace velmo
