// The Data Source screen with a large built-in catalog: importing 50,000
// rows from a CSV file (read, matched, written in batches, table rebuilt),
// and opening the built-in table on 50,000 items up to the first page
// painted. Offscreen, with the real screen and database.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

#include "core/context/app_context.h"
#include "ui/screens/source_screen.h"

namespace fs = std::filesystem;
using namespace velmo;

namespace {

constexpr int ROWS = 50000;

// Holds what both benchmarks share: a temporary folder, the CSV file in it, a context over a fresh
// database, and the shown screen. The process id in the folder name keeps two runs at once apart.
struct World {
  fs::path dir;
  fs::path csv;
  std::unique_ptr<AppContext> ctx;
  std::unique_ptr<DataSourceScreen> screen;

  World() {
    dir = fs::temp_directory_path() / ("velmo-bench-source-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Set before settings, context and database are built, so whatever of theirs reads the
    // variable finds the temporary folder.
    setenv("VELMOIDENTA_DATA_DIR", dir.c_str(), 1);
    csv = dir / "catalog.csv";
    std::ofstream out(csv);
    out << "Name,SKU,Price,Bin,Supplier\n";
    // Every row gets its own SKU while the other columns repeat: i = 100 gives "Item
    // 100,S100,3.50,B-100,Supplier 7", from 100 % 97 = 3 and 100 % 31 = 7.
    for (int i = 0; i < ROWS; ++i)
      out << "Item " << i << ",S" << i << "," << (i % 97) << ".50,B-" << (i % 400) << ",Supplier " << (i % 31)
          << "\n";
    out.close();
    Settings s = Settings::load((dir / "config.json").string());
    s.source.builtin_fields = {"Price", "Bin", "Supplier"};
    s.save();
    ctx = std::make_unique<AppContext>(std::move(s), std::make_unique<Database>((dir / "db.sqlite3").string()));
    screen = std::make_unique<DataSourceScreen>(*ctx);
    screen->resize(1280, 720);
    screen->show();
    QApplication::processEvents();
  }
  ~World() {
    // The screen was built on a reference to the context, so it goes first; the context follows
    // before its folder is deleted. The error_code overload keeps a failed removal from throwing
    // out of the destructor.
    screen.reset();
    ctx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Points at main's local World, which can only be built once a QApplication exists; set before the
// benchmarks run.
World* world = nullptr;

// The longest the window's event loop went without turning during an
// import (a timer asks every 10 ms), over all imports.
double longest_gap_ms = 0;

// The screen's import of the whole file, waited for on this thread's event loop.
ImportResult import_all() {
  std::optional<JobResult<ImportResult>> got;
  QElapsedTimer since;
  since.start();
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longest_gap_ms = std::max(longest_gap_ms, since.nsecsElapsed() / 1e6);
    since.restart();
  });
  tick.start(10);
  world->screen->_import_builtin_file(world->csv.string(), ExistingItems::overwrite,
                                      [&](JobResult<ImportResult> r) { got = std::move(r); });
  while (!got) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // The result's handling (the table rebuilt) runs on the window's loop too.
  QApplication::processEvents();
  longest_gap_ms = std::max(longest_gap_ms, since.nsecsElapsed() / 1e6);
  return got->get();
}

void BM_ImportCsv50k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Emptied with the clock stopped, so each run imports into an empty catalog and must create
    // all 50,000 rows.
    world->ctx->db().clear_all();
    state.ResumeTiming();
    const ImportResult r = import_all();
    if (r.created != ROWS) state.SkipWithError("not every row was imported");
  }
}
// Wall time, because time spent asleep in the event loop would not show in this thread's CPU time.
BENCHMARK(BM_ImportCsv50k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_OpenBuiltinTable50k(benchmark::State& state) {
  DataSourceScreen& s = *world->screen;
  // The import benchmark leaves the catalog full; this fills it when a filter has left that
  // benchmark out.
  if (static_cast<int>(world->ctx->db().list_items().size()) != ROWS)
    import_all();
  for (auto _ : state) {
    state.PauseTiming();
    // Leaves the built-in table with the clock stopped, and lets pending events finish, so that
    // the timed call is a real switch back.
    s.set_kind(QStringLiteral("csv"));
    QApplication::processEvents();
    state.ResumeTiming();
    s.set_kind(QStringLiteral("builtin"));
    // repaint() paints at once, where update() would only queue it beyond the timed part.
    s.items_table()->viewport()->repaint();
    if (s.builtin_total() != ROWS || s.builtin_placed() == 0) state.SkipWithError("the table did not fill");
  }
}
BENCHMARK(BM_OpenBuiltinTable50k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  World w;
  world = &w;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (longest_gap_ms > 0)
    std::printf("longest the window went unanswered during an import of %d rows: %.0f ms (target <= 250)\n", ROWS,
                longest_gap_ms);
  world = nullptr;
  return 0;
}
