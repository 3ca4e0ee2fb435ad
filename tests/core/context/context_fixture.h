#pragma once
// A context over a fresh data folder: settings, database, training archive
// and reference all live in a temporary folder.
#include <gtest/gtest.h>

#include <memory>

#include "core/context/app_context.h"
#include "support/temp_dir.h"

namespace velmo::test {

struct ContextFixture : ::testing::Test {
  TempDir dir;
  EnvGuard data_dir{"VELMOIDENTA_DATA_DIR", dir.str()};
  std::unique_ptr<AppContext> ctx;

  void SetUp() override { reopen(); }
  void reopen() {
    ctx.reset();
    Settings s = Settings::load((dir / "config.json").string());
    ctx = std::make_unique<AppContext>(std::move(s), std::make_unique<Database>((dir / "velmoidenta.sqlite3").string()));
  }
};

}  // namespace velmo::test
