/*
 * Feeds one generated image through the embedding model twice and checks the vector's length,
 * finiteness, unit norm and repeatability. A failed check adds a line to a list instead of
 * stopping, so one run can report several; an exception ends the checks and is added too. That
 * list alone decides the final result line and the return value.
 */
#include "app/selftest.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/log.h"
#include "core/vision/embedder.h"
#include "core/vision/preprocess.h"

namespace velmo {

int _selftest(std::ostream& out) {
  std::vector<std::string> problems;
  auto progress = [&](const std::string& line) {
    out << line << std::endl;
    debuglog::debug("selftest: " + line);
  };
  try {
    auto embedder = create_embedder();
    const std::string backend = embedder->backend_name();
    progress("backend: " + backend);
#ifdef VELMO_PACKAGED
    // Only a packaged build insists on this backend; elsewhere its name is just printed.
    if (backend != "OnnxEmbedder") problems.push_back("packaged build fell back to " + backend + ", expected OnnxEmbedder");
#endif
    cv::Mat frame(256, 256, CV_8UC3);
    // The fixed seed gives the same pixels on each run of the same build.
    std::mt19937 rng(0);
    std::uniform_int_distribution<int> dist(0, 254);
    for (int y = 0; y < frame.rows; ++y) {
      uint8_t* p = frame.ptr<uint8_t>(y);
      for (int x = 0; x < frame.cols * 3; ++x) p[x] = static_cast<uint8_t>(dist(rng));
    }
    Vector v = embedder->embed(preprocess(frame, true));
    double sq = 0;
    bool finite = true;
    for (float x : v) {
      sq += static_cast<double>(x) * x;
      finite = finite && std::isfinite(x);
    }
    double norm = std::sqrt(sq);
    char buf[128];
    std::snprintf(buf, sizeof buf, "vector: dim=%zu dtype=float32 norm=%.6f", v.size(), norm);
    progress(buf);
    if (v.size() != static_cast<size_t>(EMBED_DIM))
      problems.push_back("expected a 576-D vector, got (" + std::to_string(v.size()) + ",)");
    // Needed beside the norm test: a NaN norm makes that comparison false, so it would pass there.
    if (!finite) problems.push_back("vector contains NaN/inf");
    if (std::fabs(norm - 1.0) > 1e-4) problems.push_back("vector is not L2-normalized");
    Vector v2 = embedder->embed(preprocess(frame, true));
    bool same = v2.size() == v.size();
    // The size test comes first so that v2 is not read past its end. The tolerance is absolute
    // plus relative: a component of 0.1 may differ by 0.000002.
    for (size_t i = 0; same && i < v.size(); ++i)
      same = std::fabs(static_cast<double>(v[i]) - v2[i]) <= 1e-6 + 1e-5 * std::fabs(static_cast<double>(v2[i]));
    if (!same) problems.push_back("embedding is not deterministic across calls");
  } catch (const std::exception& e) {
    debuglog::error(std::string("selftest: embedder failed: ") + e.what());
    problems.push_back(std::string("embedder failed: ") + e.what());
  } catch (...) {
    debuglog::error("selftest: embedder failed: unknown failure");
    problems.push_back("embedder failed: unknown failure");
  }
  for (const auto& p : problems) {
    out << "FAIL: " << p << std::endl;
    // Outside the handler, so no trace is attached.
    debuglog::error("selftest: " + p);
  }
  progress(std::string("RESULT: ") + (problems.empty() ? "PASS" : "FAIL"));
  return problems.empty() ? 0 : 1;
}

}  // namespace velmo
