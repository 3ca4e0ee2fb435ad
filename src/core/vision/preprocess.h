#pragma once
// Raw camera frame -> model-ready image on the appearance-only path.
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace velmo {

// Model input size (width, height).
inline constexpr std::pair<int, int> MODEL_INPUT{224, 224};

using TrayRegion = std::vector<int>;                 // x, y, w, h in frame pixels
using TrayPolygon = std::vector<std::array<int, 2>>;  // outline in frame pixels

// BGR frame -> 224x224 RGB (or three identical grey channels when color is
// false), after the legacy tray crop when one is given.
cv::Mat preprocess(const cv::Mat& image, bool color, const std::optional<TrayRegion>& tray_region = std::nullopt,
                   const std::optional<TrayPolygon>& tray_polygon = std::nullopt);

// BGR image -> contiguous RGB (or three identical grey channels when color
// is false), as the network takes it.
cv::Mat _to_model_rgb(const cv::Mat& bgr, bool color);

// Frame masked to the polygon (black outside) and cropped to its bounds.
cv::Mat _apply_polygon(const cv::Mat& image, const TrayPolygon& polygon);

}  // namespace velmo
