// The Scan & Find screen as the clerk feels it: from the scan key to the
// match cards painted, with a catalog of 1,000 items x 33 vectors whose
// details come live from a CSV file of 20,000 rows; and one hands-free tick.
// Offscreen; the cards, the clipboard and the typing share one lookup.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

#include "core/context/app_context.h"
#include "core/context/scan_session.h"
#include "scene/scene.h"
#include "support/random_catalog.h"
#include "ui/widgets/camera_widget.h"
#include "ui/screens/scanning_screen.h"

namespace fs = std::filesystem;
using namespace velmo;

namespace {

struct World {
  fs::path dir;
  std::unique_ptr<AppContext> ctx;
  std::unique_ptr<ScanningScreen> screen;
  cv::Mat part_frame;
  cv::Mat empty_frame;
  ItemId trained = 0;

  World() {
    dir = fs::temp_directory_path() / ("velmo-bench-screen-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    setenv("VELMOIDENTA_DATA_DIR", dir.c_str(), 1);

    // The live-lookup catalog: 20,000 rows, the scanned part's near the end.
    const fs::path csv = dir / "catalog.csv";
    {
      std::ofstream out(csv);
      out << "SKU,Name,Bin,Price,Supplier\n";
      for (int i = 0; i < 20000; ++i)
        out << "S" << i << ",Item " << i << ",B-" << (i % 400) << "," << (i % 97) << ".50,Supplier " << (i % 31)
            << "\n";
    }
    Settings s = Settings::load((dir / "config.json").string());
    s.source.kind = "csv";
    s.source.file_path = csv.string();
    s.source.map_name = "Name";
    s.source.map_sku = "SKU";
    s.scan_header_fields = {"Bin", "Price"};
    s.scan_name_fields = {"Supplier"};
    s.auto_trigger.enabled = true;
    ctx = std::make_unique<AppContext>(std::move(s), std::make_unique<Database>((dir / "db.sqlite3").string()));
    ctx->warm_up();
    ctx->capture_empty_reference(render({}));

    // 1,000 items x 33 vectors, their SKUs spread over the CSV's rows.
    Database& db = ctx->db();
    test::fill_random_catalog(db, 1000, 33, 19);
    scene::Part part;
    part.shape = scene::Shape::l_shape;
    part.length_mm = 70;
    part.width_mm = 45;
    part.color = {40, 60, 160};
    part.textured = true;
    part_frame = render({part});
    empty_frame = render({});
    trained = db.upsert_item("Item 19990", "S19990");
    ctx->train_item(trained, {render({part}, 5)});

    screen = std::make_unique<ScanningScreen>(*ctx);
    screen->resize(1280, 720);
    screen->show();
    screen->on_shown();
    screen->tick_timer().stop();
    QCoreApplication::processEvents();
  }
  ~World() {
    screen.reset();
    ctx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static cv::Mat render(std::vector<scene::Part> parts, std::uint64_t noise = 7) {
    scene::SceneSpec s;
    s.tilt_deg = 10;
    s.noise_seed = noise;
    s.parts = std::move(parts);
    return scene::render_scene(s).frame;
  }

  void show_frame(const cv::Mat& f) {
    for (int i = 0; i < ZONE_THROTTLE; ++i) screen->preview()->set_frame(f);
  }
};

World& world() {
  static World w;
  return w;
}

// Space on the screen -> pose, identification, live details, cards -> painted.
void BM_ScanKeyToCardsPainted(benchmark::State& st) {
  World& w = world();
  ScanningScreen& s = *w.screen;
  w.show_frame(w.part_frame);
  for (auto _ : st) {
    st.PauseTiming();
    s.new_scan();
    QCoreApplication::processEvents();  // the scan-history write of the last round
    s.preview()->set_frame(w.part_frame);  // a live camera delivers a new frame
    st.ResumeTiming();
    QTest::keyClick(&s, Qt::Key_Space);
    s.repaint();
  }
  if (s.cards().isEmpty() || !s.copy_target()) st.SkipWithError("the scan did not show a confident match");
}

// Where a scan's time goes: the live details of the four shown items (one
// read of the CSV file through one connector) ...
void BM_LiveDetailsOfOneScan(benchmark::State& st) {
  World& w = world();
  const std::vector<ItemId> ids = {w.trained, w.trained - 1, w.trained - 2, w.trained - 3};
  for (auto _ : st) benchmark::DoNotOptimize(w.ctx->item_panels(ids, true));
}

// ... and the identification itself (pose, embedding, size-first ranking),
// through a scan session as the screen makes it.
void BM_PoseAndIdentification(benchmark::State& st) {
  World& w = world();
  ScanSession session(*w.ctx);
  for (auto _ : st) {
    session.reset();
    benchmark::DoNotOptimize(session.capture(w.part_frame));
  }
}

// One hands-free sample: thumbnail of the latched zone, watcher, statuses, chip.
void BM_HandsFreeTick(benchmark::State& st) {
  World& w = world();
  ScanningScreen& s = *w.screen;
  w.show_frame(w.empty_frame);
  s._tick();
  for (auto _ : st) s._tick();
}

BENCHMARK(BM_ScanKeyToCardsPainted)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LiveDetailsOfOneScan)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PoseAndIdentification)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HandsFreeTick)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
