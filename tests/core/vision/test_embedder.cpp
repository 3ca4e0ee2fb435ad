#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <unistd.h>

#include "core/vision/embedder.h"
#include "core/vision/preprocess.h"

using namespace velmo;

namespace {

cv::Mat random_frame(int w, int h, unsigned seed) {
  cv::Mat m(h, w, CV_8UC3);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 254);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 3; ++x) m.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(d(rng));
  return m;
}

double norm(const Vector& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

TEST(Preprocess, StretchesConvertsAndRejectsBadShapes) {
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));  // BGR
  frame(cv::Rect(0, 0, 320, 480)).setTo(cv::Scalar(200, 0, 0));
  cv::Mat out = preprocess(frame, true);
  EXPECT_EQ(out.size(), cv::Size(224, 224));
  EXPECT_TRUE(out.isContinuous());
  // Stretched, not letterboxed: the left half of the frame is the left half of the square.
  EXPECT_EQ(out.at<cv::Vec3b>(112, 50), cv::Vec3b(0, 0, 200));   // RGB order
  EXPECT_EQ(out.at<cv::Vec3b>(112, 170), cv::Vec3b(30, 20, 10));
  cv::Mat grey = preprocess(frame, false);
  auto px = grey.at<cv::Vec3b>(112, 50);
  EXPECT_TRUE(px[0] == px[1] && px[1] == px[2]);

  for (cv::Mat bad : {cv::Mat(), cv::Mat(10, 10, CV_8UC1), cv::Mat(10, 10, CV_8UC4)}) {
    try {
      preprocess(bad, true);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "preprocess expects a BGR image of shape (H, W, 3)");
    }
  }
}

TEST(Preprocess, LegacyTrayCropRules) {
  cv::Mat frame(100, 200, CV_8UC3, cv::Scalar(0, 0, 0));
  frame(cv::Rect(100, 0, 100, 100)).setTo(cv::Scalar(255, 255, 255));
  // Region on the white half: all white.
  cv::Mat r = preprocess(frame, true, TrayRegion{120, 10, 50, 50});
  EXPECT_EQ(r.at<cv::Vec3b>(5, 5), cv::Vec3b(255, 255, 255));
  // Region outside the frame: the whole frame is used.
  cv::Mat outside = preprocess(frame, true, TrayRegion{500, 500, 10, 10});
  EXPECT_EQ(outside.at<cv::Vec3b>(100, 10), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(outside.at<cv::Vec3b>(100, 210), cv::Vec3b(255, 255, 255));
  // A two-point polygon is ignored and the region applies.
  cv::Mat two = preprocess(frame, true, TrayRegion{120, 10, 50, 50}, TrayPolygon{{0, 0}, {10, 10}});
  EXPECT_EQ(two.at<cv::Vec3b>(5, 5), cv::Vec3b(255, 255, 255));
  // A polygon wins over the region: a triangle over the black half is all black.
  cv::Mat poly = preprocess(frame, true, TrayRegion{120, 10, 50, 50}, TrayPolygon{{0, 0}, {90, 0}, {0, 90}});
  EXPECT_EQ(poly.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(poly.at<cv::Vec3b>(220, 220), cv::Vec3b(0, 0, 0));  // outside the triangle is masked
}

TEST(Embedder, RandomFrameGivesUnitDeterministicVector) {
  OnnxEmbedder e;
  cv::Mat img = preprocess(random_frame(256, 256, 0), true);
  Vector a = e.embed(img), b = e.embed(img);
  ASSERT_EQ(a.size(), 576u);
  EXPECT_NEAR(norm(a), 1.0, 1e-4);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6);
  // An all-black image embeds too.
  Vector black = e.embed(cv::Mat::zeros(224, 224, CV_8UC3));
  EXPECT_EQ(black.size(), 576u);
}

TEST(Embedder, ConcurrentCallsAgree) {
  OnnxEmbedder e;
  cv::Mat img = preprocess(random_frame(300, 200, 7), true);
  Vector ref = e.embed(img);
  // embed and the one-core session, each from two threads at once (the
  // one-core session is built by whichever thread comes first).
  std::vector<Vector> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) got[t] = t % 2 ? e.embed_one_core(img) : e.embed(img);
    });
  for (auto& t : threads) t.join();
  for (const auto& v : got) {
    ASSERT_EQ(v.size(), ref.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], ref[i], 1e-6);
  }
}

TEST(Embedder, ShapeAndMissingModelMessages) {
  OnnxEmbedder e;
  try {
    e.embed(cv::Mat(224, 224, CV_8UC1));
    FAIL();
  } catch (const std::invalid_argument& ex) {
    EXPECT_STREQ(ex.what(), "embed expects an RGB image of shape (H, W, 3)");
  }
  try {
    OnnxEmbedder missing("/nonexistent/model.onnx");
    FAIL();
  } catch (const std::exception& ex) {
    EXPECT_EQ(std::string(ex.what()).rfind("ONNX model not found at /nonexistent/model.onnx", 0), 0u);
  }
}

TEST(EmbedderDeathTest, RuntimeStartsWithTelemetryOff) {
  // A fresh process, so this is the runtime's first environment: the one whose
  // start would write trace files and a device id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        namespace fs = std::filesystem;
        fs::path root = fs::temp_directory_path() / ("velmo-ort-" + std::to_string(getpid()));
        fs::create_directories(root / "home");
        fs::create_directories(root / "tmp");
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        unsetenv("XDG_CACHE_HOME");
        { OnnxEmbedder e; }
        int left = 0;
        for (const auto& f : fs::recursive_directory_iterator(root)) left += f.is_directory() ? 0 : 1;
        fs::remove_all(root);
        std::exit(left);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Embedder, L2OfZeroIsZeroNotAFault) {
  float z[4] = {0, 0, 0, 0};
  Vector v = _l2(z, 4);
  for (float x : v) EXPECT_EQ(x, 0.0f);
}

}  // namespace
