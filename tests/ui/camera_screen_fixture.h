#pragma once
// Shared by the tests of the two camera screens (Scan & Find, Item Training):
// rendered tray frames, one context per test binary reset before each test,
// screenshots, and a second process's hold on the catalog database.
#include <sqlite3.h>

#include <QDir>
#include <QImage>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/context/app_context.h"
#include "core/store/db.h"
#include "scene/labels.h"
#include "scene/scene.h"
#include "ui/dialogs/dialogs.h"
#include "support/foreign_writer.h"

namespace velmo::test {

inline cv::Mat tray(std::vector<scene::Part> parts = {}, std::uint64_t noise_seed = 7,
                    std::vector<int> covered = {}) {
  scene::SceneSpec spec;
  spec.parts = std::move(parts);
  spec.noise_seed = noise_seed;
  spec.covered_markers = std::move(covered);
  return scene::render_scene(spec).frame;
}

// A DataMatrix of 14 mm (read at 1280 x 720 down to about 9 mm), `x_mm`
// from the centre of the face along its length.
inline scene::CodeLabel data_matrix(const std::string& text, double x_mm = 0) {
  scene::CodeLabel l;
  l.format = "DataMatrix";
  l.text = text;
  l.width_mm = 14;
  l.x_mm = x_mm;
  return l;
}

// The part alone on the tray, its face carrying the labels.
inline cv::Mat labelled(const scene::Part& part, const std::vector<scene::CodeLabel>& labels,
                        std::uint64_t noise_seed = 7) {
  scene::SceneSpec spec;
  spec.noise_seed = noise_seed;
  return scene::render_labelled_part(spec, part, labels).frame;
}

// One context (and so one embedder) for the whole binary, because loading
// the model is the slow part; warmed up and with the empty tray captured.
inline std::unique_ptr<AppContext> camera_test_context(const QTemporaryDir& data) {
  Settings s;
  s.file_path = data.filePath(QStringLiteral("config.json")).toStdString();
  auto ctx = std::make_unique<AppContext>(
      s, std::make_unique<Database>(data.filePath(QStringLiteral("velmo.sqlite3")).toStdString()));
  ctx->warm_up();
  if (!ctx->capture_empty_reference(tray()).first) return nullptr;
  return ctx;
}

// Before each test: default settings (same file), an empty catalog and
// archive, no pose buffer or cached panels, no dialog hooks.
inline void fresh_camera_test_context(AppContext& ctx) {
  const std::string file = ctx.settings.file_path;
  ctx.settings = Settings{};
  ctx.settings.file_path = file;
  ctx.db().clear_all();
  ctx.clear_all_images();
  ctx.clear_scan_buffer();
  ctx.clear_panels();
  dialogs::set_message_hook({});
  dialogs::set_exec_hook({});
}

inline void save_shot(const QImage& img, const QString& name) {
  QDir().mkpath(QStringLiteral(VELMO_SHOT_DIR));
  QVERIFY(img.save(QStringLiteral(VELMO_SHOT_DIR "/%1.png").arg(name)));
}

}  // namespace velmo::test
