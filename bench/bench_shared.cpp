// The shared catalog against a real MariaDB server on loopback: a fresh
// counter pulling a shop's 1,000 items x 33 vectors with their thumbnails and
// photos (about 150 KB each), and a scan of a rendered frame while a sync
// runs on a connection of its own in another thread, next to the same scan
// without one.
//
// Every catalog lives in one data folder of the benchmark's own (the scan
// reads its tray reference from the data folder, which is per process); the
// scanning counter keeps no archive, so the pulls may use the archive folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/context/app_context.h"
#include "core/context/shared_flow.h"
#include "core/sources/mariadb_server.h"
#include "core/store/shared/shared_sync.h"
#include "core/util/paths.h"
#include "core/vision/embedder.h"
#include "scene/scene.h"
#include "support/random_catalog.h"
#include "support/random_vectors.h"

namespace fs = std::filesystem;
using namespace velmo;

namespace {

constexpr int ITEMS = 1000, VECTORS = 33;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> t) {
  std::nth_element(t.begin(), t.begin() + static_cast<long>(t.size() / 2), t.end());
  return t[t.size() / 2];
}

// Photos of about 150 KB: smoothed noise, encoded once; the items share a
// handful of them (the sync neither knows nor cares).
std::vector<std::string> make_photos() {
  std::vector<std::string> out;
  for (int k = 0; k < 4; ++k) {
    cv::Mat img(480, 640, CV_8UC3);
    cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(img, img, cv::Size(0, 0), 1.2 + 0.1 * k);
    std::vector<uchar> buf;
    for (int q = 95; q >= 40; q -= 5) {
      cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, q});
      if (buf.size() <= 160 * 1024) break;
    }
    out.emplace_back(buf.begin(), buf.end());
  }
  return out;
}

std::unique_ptr<AppContext> open_counter(const fs::path& db_file) {
  Settings s = Settings::load(paths::config_path());
  return std::make_unique<AppContext>(std::move(s), std::make_unique<Database>(db_file.string()));
}

struct Shop {
  fs::path dir;
  test::MariaDbServer server;
  shared::ServerAddress address;
  Settings settings;  // of every counter here, with the shop's server
  std::unique_ptr<AppContext> scanner;  // 1,000 items x 33 vectors of its own, the real model
  cv::Mat frame;
  double push_s = 0;
  int fresh_runs = 0;

  Shop() {
    dir = fs::temp_directory_path() / ("velmo-bench-shared-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    setenv("VELMOIDENTA_DATA_DIR", dir.c_str(), 1);
    if (!server.running()) throw std::runtime_error("MariaDB did not start: " + server.error());
    server.root_sql(
        "CREATE DATABASE shop CHARACTER SET utf8mb4; CREATE USER 'counter'@'127.0.0.1' IDENTIFIED BY 'bench-pw'; "
        "GRANT ALL ON shop.* TO 'counter'@'127.0.0.1';");
    address = {"127.0.0.1", server.port(), "shop", "counter", "bench-pw", 30};
    settings = Settings::load(paths::config_path());
    settings.shared.enabled = true;
    settings.shared.host = address.host;
    settings.shared.port = address.port;
    settings.shared.database = address.database;
    settings.shared.user = address.user;
    settings.shared.set_password(address.password);

    fill_and_push();

    scanner = open_counter(dir / "scanner.sqlite3");
    scanner->warm_up();
    scene::SceneSpec s;
    s.tilt_deg = 10;
    scanner->capture_empty_reference(scene::render_scene(s).frame);
    test::fill_random_catalog(scanner->db(), ITEMS, VECTORS);
    scene::Part part;
    part.shape = scene::Shape::l_shape;
    part.length_mm = 70;
    part.width_mm = 45;
    part.color = {40, 60, 160};
    part.textured = true;
    s.parts = {part};
    frame = scene::render_scene(s).frame;
  }
  ~Shop() {
    scanner.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The shop's catalog, trained at one counter: each item one saved image
  // (thumbnail, footprints, 32 augmented rows) and its archived photo.
  void fill_and_push() {
    auto source = open_counter(dir / "source.sqlite3");
    Database& db = source->db();
    const std::vector<std::string> photos = make_photos();
    std::vector<uchar> thumb;
    cv::imencode(".jpg", cv::Mat(96, 96, CV_8UC3, cv::Scalar(90, 120, 150)), thumb);
    std::mt19937 rng(11);
    {
      Database::WriteTransaction tx(db);
      for (int i = 0; i < ITEMS; ++i) {
        const ItemId id = db.upsert_item("Part " + std::to_string(i), "P-" + std::to_string(i));
        std::vector<Vector> vecs;
        for (int v = 0; v < VECTORS; ++v) vecs.push_back(test::random_unit(rng, EMBED_DIM));
        std::vector<std::optional<Blob>> thumbs(VECTORS);
        thumbs[0] = Blob(thumb.begin(), thumb.end());
        const double l = 20 + i % 100, w = 10 + i % 37;
        std::vector<std::optional<Dimensions>> dims(VECTORS, Dimensions{l, w, l * w, l / w, 2 * (l + w)});
        db.add_vectors(id, vecs, "rgb", false, thumbs, dims);
        const fs::path folder = fs::path(paths::training_dir()) / (std::to_string(id) + "_part");
        fs::create_directories(folder);
        std::FILE* f = std::fopen((folder / "angle_01.jpg").c_str(), "wb");
        const std::string& jpeg = photos[static_cast<size_t>(i) % photos.size()];
        std::fwrite(jpeg.data(), 1, jpeg.size(), f);
        std::fclose(f);
      }
      tx.commit();
    }
    const auto t0 = std::chrono::steady_clock::now();
    const shared::SyncReport r = shared::sync_now(db, address, shared_sync_options(*source));
    push_s = ms_since(t0) / 1000;
    if (r.pushed.captures != ITEMS) throw std::runtime_error("the push sent " + std::to_string(r.pushed.captures));
    clear_archive();
  }

  void clear_archive() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths::training_dir(), ec)) fs::remove_all(e.path(), ec);
  }

  struct Pulled {
    double seconds = 0;
    shared::SyncReport report;
    int photos = 0;  // kept in the archive
  };

  // A new counter pulls the whole shop as the window's background sync does
  // (a connection of its own to its catalog).
  Pulled fresh_pull() {
    const fs::path file = dir / ("fresh-" + std::to_string(++fresh_runs) + ".sqlite3");
    Pulled p;
    const auto t0 = std::chrono::steady_clock::now();
    p.report = sync_shared(settings, file.string());
    p.seconds = ms_since(t0) / 1000;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(paths::training_dir(), ec))
      p.photos += e.path().extension() == ".jpg";
    clear_archive();
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(file.string() + ext);
    return p;
  }

  double scan_ms() {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scanner->scan(frame));
    return ms_since(t0);
  }
};

Shop& shop() {
  static Shop s;
  return s;
}

// Runs fresh pulls one after another in a thread until stopped.
class SyncLoop {
 public:
  SyncLoop() : thread_([this] {
      while (!stop_) shop().fresh_pull();
    }) {}
  ~SyncLoop() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_FreshCounterPull(benchmark::State& st) {
  for (auto _ : st) {
    const auto p = shop().fresh_pull();
    st.SetIterationTime(p.seconds);
    st.counters["captures"] = p.report.pulled.captures;
    st.counters["photos"] = p.photos;
  }
}

void BM_Scan(benchmark::State& st) {
  Shop& s = shop();
  s.scan_ms();
  for (auto _ : st) benchmark::DoNotOptimize(s.scanner->scan(s.frame));
}

void BM_ScanDuringSync(benchmark::State& st) {
  Shop& s = shop();
  s.scan_ms();
  SyncLoop sync;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past connecting, into the pull
  for (auto _ : st) benchmark::DoNotOptimize(s.scanner->scan(s.frame));
}

BENCHMARK(BM_FreshCounterPull)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1)->Repetitions(2);
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ScanDuringSync)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  velmo::disable_runtime_telemetry();
  benchmark::Initialize(&argc, argv);
  Shop& s = shop();
  std::printf("push of %d items x %d vectors with photos: %.1f s\n", ITEMS, VECTORS, s.push_s);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto p = s.fresh_pull();
  std::printf("fresh counter pulls %d items, %d captures, %d photos: %.1f s (target <= 30)\n",
              p.report.pulled.items, p.report.pulled.captures, p.photos, p.seconds);
  // Scans alone and during whole fresh pulls, in turns, so load from
  // elsewhere on the machine falls on both alike.
  // A clerk lays parts seconds apart; scans here come every 100 ms, well
  // above any counter's pace, so the sync has room between them as it
  // would in a shop (it gives way while a scan runs).
  const auto gap = std::chrono::milliseconds(100);
  std::vector<double> alone, during, pull_s;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      alone.push_back(s.scan_ms());
      std::this_thread::sleep_for(gap);
    }
    std::atomic<bool> pulled{false};
    std::thread pull([&] {
      pull_s.push_back(s.fresh_pull().seconds);
      pulled = true;
    });
    while (!pulled) {
      during.push_back(s.scan_ms());
      std::this_thread::sleep_for(gap);
    }
    pull.join();
  }
  const double a = median(alone), d = median(during);
  std::printf("scan median %.1f ms alone, %.1f ms during a sync: %+.0f %% (target <= +10 %%); %zu scans during; "
              "the pulls meanwhile took %.1f s median (%.1f s alone)\n",
              a, d, 100 * (d / a - 1), during.size(), median(pull_s), p.seconds);

  // The scanning counter's own sync, as the window runs it: the shop's 1,000
  // items arrive in the catalog being scanned, which doubles, and each
  // committed batch makes the next scan read the stored vectors again.
  std::vector<double> own, after;
  std::atomic<bool> done{false};
  std::thread sync([&] {
    sync_shared(s.settings, (s.dir / "scanner.sqlite3").string());
    done = true;
  });
  while (!done) {
    own.push_back(s.scan_ms());
    std::this_thread::sleep_for(gap);
  }
  sync.join();
  for (int i = 0; i < 40; ++i) after.push_back(s.scan_ms());
  const double o = median(own), af = median(after), slowest = *std::max_element(own.begin(), own.end());
  const auto slow = std::count_if(own.begin(), own.end(), [&](double t) { return t > 3 * af; });
  std::printf("scan median during this counter's own sync %.1f ms (%zu scans, %zd over 3x the median after, slowest "
              "%.0f ms); %.1f ms before it, %.1f ms after it (%zu vectors)\n",
              o, own.size(), slow, slowest, a, af, s.scanner->all_vectors().item_ids.size());
  // What each of those slow scans pays: the first scan after another
  // connection committed to the catalog.
  std::vector<double> first;
  for (int i = 0; i < 5; ++i) {
    {
      Database other((s.dir / "scanner.sqlite3").string());
      other.update_item(1, "Item 0", "S0", std::nullopt);
    }
    first.push_back(s.scan_ms());
  }
  std::printf("first scan after another connection's commit: median %.0f ms\n", median(first));

  // One capture trained at a counter reaches the server with that counter's
  // sync and another counter's catalog with its own.
  std::vector<double> push_one, pull_one;
  {
    auto source = open_counter(s.dir / "source.sqlite3");
    const std::vector<std::string> photos = make_photos();
    std::mt19937 rng(29);
    for (int round = 0; round < 5; ++round) {
      Database& db = source->db();
      const ItemId id = db.upsert_item("New part " + std::to_string(round), "N-" + std::to_string(round));
      std::vector<Vector> vecs;
      for (int v = 0; v < VECTORS; ++v) vecs.push_back(test::random_unit(rng, EMBED_DIM));
      std::vector<std::optional<Blob>> thumbs(VECTORS);
      thumbs[0] = Blob(photos[0].begin(), photos[0].begin() + 2000);
      std::vector<std::optional<Dimensions>> dims(VECTORS, Dimensions{50, 20, 1000, 2.5, 140});
      db.add_vectors(id, vecs, "rgb", false, thumbs, dims);
      const fs::path folder = fs::path(paths::training_dir()) / (std::to_string(id) + "_part");
      fs::create_directories(folder);
      std::FILE* f = std::fopen((folder / "angle_01.jpg").c_str(), "wb");
      std::fwrite(photos[1].data(), 1, photos[1].size(), f);
      std::fclose(f);
      auto t0 = std::chrono::steady_clock::now();
      const shared::SyncReport pushed = shared::sync_now(db, s.address, shared_sync_options(*source));
      push_one.push_back(ms_since(t0));
      t0 = std::chrono::steady_clock::now();
      const shared::SyncReport pulled = sync_shared(s.settings, (s.dir / "scanner.sqlite3").string());
      pull_one.push_back(ms_since(t0));
      if (pushed.pushed.captures != 1 || pulled.pulled.captures != 1)
        std::printf("  (round %d: pushed %d, pulled %d captures)\n", round, pushed.pushed.captures,
                    pulled.pulled.captures);
    }
  }
  std::printf("one new capture with its photo: pushed in %.0f ms, pulled by another counter in %.0f ms "
              "(medians, target <= 1000 each)\n",
              median(push_one), median(pull_one));
  return 0;
}
