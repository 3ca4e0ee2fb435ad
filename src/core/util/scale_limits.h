#pragma once
// Upper bounds of the calibration's scale settings, checked when settings are
// loaded or set and listed by the command-line tool. Every identification
// holds some thirty bytes per pixel of the canonical view (measured: 2.7 GB at
// 120 px/mm), so the view is kept to 6 megapixels, 3000 x 2000 at the default
// tray; a camera gives a few pixels per millimetre, which 10 px/mm leaves far
// behind. A marker takes at most half the tray's shorter side.

namespace velmo {

inline constexpr double MAX_PX_PER_MM = 10.0;
inline constexpr double MAX_TRAY_MM = 1000.0;
inline constexpr double MAX_CANONICAL_PIXELS = 6'000'000;

}  // namespace velmo
