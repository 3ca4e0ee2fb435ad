#pragma once
#include <memory>

#include "core/store/sources/base.h"
#include "core/util/settings.h"

namespace velmo {

// A new connector for the configured source kind ("csv", "sql", "api", "tallio").
// Any other kind, "builtin" included, throws std::invalid_argument
// "unknown source kind: '<kind>'". Credentials are decrypted here.
std::unique_ptr<DataSource> build_source(const SourceConfig& config);

}  // namespace velmo
