// The scatter plot of a clustering run: a 627 x 360 pixel PNG (470 x 270
// points at 96 dots per inch) with a title, labelled axes (x label at the
// right end of its axis, y label at the top of its axis), a grid behind the
// points, the points as filled dots in red 255, green 0, blue 128, alpha 255,
// and one legend entry "scatter".
//
// Errors (returned, nothing written): a point with fewer than two numbers or
// a coordinate that is not finite, a file name whose extension is not ".png",
// a file that cannot be written. The file is replaced whole (files.hpp).
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::algoutils::report {

inline constexpr int kPlotWidth = 627;
inline constexpr int kPlotHeight = 360;

// Where the data area lies in the image and how data map into it; the same
// mapping draws the points, so callers (and tests) can find a point's pixel.
struct PlotFrame {
  double left = 0, top = 0, right = 0, bottom = 0;  // pixels
  double xmin = 0, xmax = 1, ymin = 0, ymax = 1;    // data
  std::pair<double, double> pixel(double x, double y) const;
};

PlotFrame plot_frame(const std::vector<std::vector<double>>& xy);

std::expected<void, std::string> Doscatterplot(const std::vector<std::vector<double>>& xy,
                                               const std::string& title, const std::string& xlabel,
                                               const std::string& ylabel,
                                               const std::string& filename);

}  // namespace tarvo::algoutils::report
