// Item Training as the operator feels it: saving one capture through the
// screen's Training & Save (segment, 32 variants, embed, duplicate test
// against a catalog of 200 items x 33 vectors, store, archive), offscreen.
// Each round saves a fresh photograph onto its own item, as a new angle.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "core/context/app_context.h"
#include "scene/scene.h"
#include "support/random_catalog.h"
#include "ui/dialogs/dialogs.h"
#include "ui/screens/training_screen.h"

namespace fs = std::filesystem;
using namespace velmo;

namespace {

constexpr int ROUNDS = 40;

cv::Mat render(std::vector<scene::Part> parts, std::uint64_t seed) {
  scene::SceneSpec spec;
  spec.parts = std::move(parts);
  spec.noise_seed = seed;
  return scene::render_scene(spec).frame;
}

struct World {
  fs::path dir;
  std::unique_ptr<AppContext> ctx;
  std::unique_ptr<TrainingScreen> screen;
  std::vector<cv::Mat> frames;
  std::vector<ItemId> items;
  size_t next = 0;

  World() {
    dir = fs::temp_directory_path() / ("velmo-bench-training-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    setenv("VELMOIDENTA_DATA_DIR", dir.c_str(), 1);
    Settings s = Settings::load((dir / "config.json").string());
    ctx = std::make_unique<AppContext>(std::move(s), std::make_unique<Database>((dir / "db.sqlite3").string()));
    ctx->warm_up();
    ctx->capture_empty_reference(render({}, 1));
    test::fill_random_catalog(ctx->db(), 200, 33);
    // Photographs and items up front: only the saving is timed. Sizes vary so
    // no round is refused as a repeat of another.
    for (int i = 0; i < ROUNDS; ++i) {
      scene::Part p;
      p.length_mm = 40 + 2.5 * i;
      p.width_mm = 18 + (i % 7) * 3;
      p.color = {double(40 + i * 4), 90, double(170 - i * 3)};
      p.textured = true;
      frames.push_back(render({p}, 100 + i));
      items.push_back(ctx->db().upsert_item("Bench part " + std::to_string(i), "BP-" + std::to_string(i)));
    }
    screen = std::make_unique<TrainingScreen>(*ctx);
    // The outcome's message box is answered at once (it is not part of the save).
    dialogs::set_message_hook([](const dialogs::MessageRequest&) { return QMessageBox::Ok; });
  }
  ~World() {
    dialogs::set_message_hook({});
    screen.reset();
    ctx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Selects the round's item and queues its photograph (not timed).
  void queue() {
    if (next >= frames.size()) throw std::runtime_error("out of prepared rounds");
    QComboBox* combo = screen->item_combo();
    combo->setCurrentIndex(combo->findData(QVariant::fromValue<qlonglong>(items[next])));
    screen->capture_frame(frames[next]);
    ++next;
  }

  // Training & Save of what is queued, until its last job's result is stored.
  void save() {
    screen->train();
    while (screen->job_running()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
};

std::unique_ptr<World> g_world;

World& world() {
  if (!g_world) g_world = std::make_unique<World>();
  return *g_world;
}

void BM_SaveOneCapture(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    st.PauseTiming();
    w.queue();
    st.ResumeTiming();
    w.save();
  }
}

BENCHMARK(BM_SaveOneCapture)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  velmo::disable_runtime_telemetry();
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The figure: median over the rounds left.
  World& w = world();
  std::vector<double> t;
  while (w.next < w.frames.size()) {
    w.queue();
    const auto a = std::chrono::steady_clock::now();
    w.save();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  // The worker's share: measuring, the 32 variants and their embedding.
  std::vector<double> prep;
  for (size_t i = 0; i < 9; ++i) {
    const auto a = std::chrono::steady_clock::now();
    w.ctx->_prepare_captures({w.frames[i]});
    prep.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(prep.begin(), prep.end());
  if (!t.empty())
    std::printf("saving one capture median %.1f ms over %zu (target <= 80), of which preparing %.1f ms\n",
                t[t.size() / 2], t.size(), prep[prep.size() / 2]);
  g_world.reset();  // the screen goes before the application
  return 0;
}
