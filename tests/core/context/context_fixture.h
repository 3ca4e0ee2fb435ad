#pragma once
// A context over a fresh data folder: settings, database, training archive
// and reference all live in a temporary folder.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "core/context/app_context.h"
#include "support/temp_dir.h"

namespace velmo::test {

// A stand-in for the network: one-hot at the frame's mean level of the first
// channel, so each solid grey frame is its own unit vector (the same level is
// a duplicate, different levels are unrelated).
struct LevelEmbedder : Embedder {
  Vector embed(const cv::Mat& rgb) const override {
    Vector v(EMBED_DIM, 0.f);
    v[static_cast<size_t>(std::lround(cv::mean(rgb)[0])) % EMBED_DIM] = 1.f;
    return v;
  }
  std::string backend_name() const override { return "LevelEmbedder"; }
};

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
