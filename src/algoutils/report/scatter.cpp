/*
 * Draws a set of x/y points as a scatter plot in an in-memory Cairo image and writes it out as a
 * PNG. Doscatterplot checks the points and the file extension before it draws, because plot_frame
 * and the drawing loops index p[0] and p[1] unchecked. plot_frame fixes the data area and value
 * range, and PlotFrame::pixel places grid lines, tick numbers and dots from them, so all three
 * line up. Paint order decides what covers what: background, grid, axes, text, dots, legend.
 */
#include "algoutils/report/scatter.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "algoutils/report/files.hpp"
#include "algoutils/report/query.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tarvo::algoutils::report {
namespace {

// Deleters for unique_ptr, so the early error returns of Doscatterplot release the Cairo objects
// too.
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Cairo may call this several times with consecutive pieces of the PNG; closure is the std::string
// that collects them.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Evenly spaced tick values over [lo, hi] at a 1, 2 or 5 step.
std::vector<double> ticks(double lo, double hi) {
  // Needs hi > lo, which the padding in plot_frame provides: a span of 0 has no logarithm. For
  // -0.5 to 10.5, raw is 2.2 and mag 1, so the step becomes 5 and the ticks are 0, 5 and 10.
  const double span = hi - lo;
  const double raw = span / 5;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = mag;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (raw <= m * mag) {
      step = m * mag;
      break;
    }
  std::vector<double> out;
  // The tolerance of a billionth of a step keeps a last tick that rounding pushed just past hi,
  // and turns a near-zero sum into a plain 0 for its label. The cap of 50 ends the loop even if t
  // is so large that adding step no longer changes it.
  for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9 && out.size() < 50; t += step)
    out.push_back(std::abs(t) < step * 1e-9 ? 0.0 : t);
  return out;
}

// x and y give the left end of the baseline. Cairo puts the context into an error state on invalid
// UTF-8, so the text is converted first.
void text_at(cairo_t* cr, double x, double y, const std::string& text) {
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, common::to_valid_utf8(text).c_str());
}

// Measures with the font size set at that moment, so the size has to be set before the call.
double text_width(cairo_t* cr, const std::string& text) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, common::to_valid_utf8(text).c_str(), &e);
  return e.x_advance;
}

// cairo_fill also clears the path; otherwise the next arc would be joined to this one by a line.
void dot(cairo_t* cr, double x, double y) {
  cairo_arc(cr, x, y, 3.5, 0, 2 * M_PI);
  cairo_fill(cr);
}

}  // namespace

// Pixel rows count downwards while y values grow upwards, hence the subtraction from bottom. With
// the default range of 0 to 1, (0.5, 0.5) lands at 60 + 0.5 * 547 = 333.5 and 316 - 0.5 * 280 =
// 176.
std::pair<double, double> PlotFrame::pixel(double x, double y) const {
  return {left + (x - xmin) / (xmax - xmin) * (right - left),
          bottom - (y - ymin) / (ymax - ymin) * (bottom - top)};
}

PlotFrame plot_frame(const std::vector<std::vector<double>>& xy) {
  PlotFrame f;
  f.left = 60;
  f.top = 36;
  f.right = kPlotWidth - 20;
  f.bottom = kPlotHeight - 44;
  // Without points the default range of 0 to 1 stays, so the axes and grid can still be drawn.
  if (xy.empty()) return f;
  f.xmin = f.xmax = xy.front()[0];
  f.ymin = f.ymax = xy.front()[1];
  for (const auto& p : xy) {
    f.xmin = std::min(f.xmin, p[0]);
    f.xmax = std::max(f.xmax, p[0]);
    f.ymin = std::min(f.ymin, p[1]);
    f.ymax = std::max(f.ymax, p[1]);
  }
  // A margin of 5 % keeps dots off the axes; a single value gets a unit range.
  auto widen = [](double& lo, double& hi) {
    // Values from 0 to 10 become -0.5 to 10.5; a lone 40 gets a pad of 2 and becomes 38 to 42. The
    // pad is above zero even for equal values, so pixel does not divide by zero.
    const double pad = hi > lo ? (hi - lo) * 0.05 : std::max(1.0, std::abs(lo) * 0.05);
    lo -= pad;
    hi += pad;
  };
  widen(f.xmin, f.xmax);
  widen(f.ymin, f.ymax);
  return f;
}

std::expected<void, std::string> Doscatterplot(const std::vector<std::vector<double>>& xy,
                                               const std::string& title, const std::string& xlabel,
                                               const std::string& ylabel,
                                               const std::string& filename) {
  for (std::size_t i = 0; i < xy.size(); ++i) {
    if (xy[i].size() < 2) return std::unexpected("point " + std::to_string(i) + " has no y value");
    if (!std::isfinite(xy[i][0]) || !std::isfinite(xy[i][1]))
      return std::unexpected("point " + std::to_string(i) +
                             " holds a value that is not a finite number: it cannot be plotted");
  }
  // The extension starts at the last dot and is compared in lower case, so "a.PNG" passes and a
  // name without a dot is refused.
  const auto dot_at = filename.rfind('.');
  const std::string ext =
      common::ascii_lower(dot_at == std::string::npos ? "" : filename.substr(dot_at));
  if (ext != ".png")
    return std::unexpected("unsupported image format \"" + ext + "\" of " + filename);

  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPlotWidth, kPlotHeight));
  std::unique_ptr<cairo_t, ContextFree> ctx(cairo_create(surface.get()));
  cairo_t* cr = ctx.get();
  // A new ARGB32 surface is fully transparent; this makes the background opaque white.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const PlotFrame f = plot_frame(xy);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  // Grid first, so the points stay on top.
  cairo_set_source_rgb(cr, 0.875, 0.875, 0.875);
  cairo_set_line_width(cr, 1);
  const auto xt = ticks(f.xmin, f.xmax), yt = ticks(f.ymin, f.ymax);
  for (double t : xt) {
    // The half pixel centres a line of width 1 on one pixel column; on a whole coordinate it would
    // smear over two. The y passed to pixel does not matter here.
    const double px = std::round(f.pixel(t, 0).first) + 0.5;
    cairo_move_to(cr, px, f.top);
    cairo_line_to(cr, px, f.bottom);
  }
  for (double t : yt) {
    const double py = std::round(f.pixel(0, t).second) + 0.5;
    cairo_move_to(cr, f.left, py);
    cairo_line_to(cr, f.right, py);
  }
  cairo_stroke(cr);

  // Axes, ticks and their numbers.
  cairo_set_source_rgb(cr, 0, 0, 0);
  // Both axes lie half a pixel outside the data area, where the clip set for the dots keeps them
  // from being painted over.
  cairo_move_to(cr, f.left, f.bottom + 0.5);
  cairo_line_to(cr, f.right, f.bottom + 0.5);
  cairo_move_to(cr, f.left - 0.5, f.top);
  cairo_line_to(cr, f.left - 0.5, f.bottom);
  cairo_stroke(cr);
  cairo_set_font_size(cr, 12);
  for (double t : xt) {
    const double px = f.pixel(t, 0).first;
    const std::string label = short_number(t);
    text_at(cr, px - text_width(cr, label) / 2, f.bottom + 16, label);
  }
  for (double t : yt) {
    const double py = f.pixel(0, t).second;
    const std::string label = short_number(t);
    // Right-aligned, ending 6 pixels left of the data area; the 4 pixels down bring the middle of
    // the digits near the tick.
    text_at(cr, f.left - 6 - text_width(cr, label), py + 4, label);
  }
  // Labels: x at the right end of its axis, y at the top of its axis.
  cairo_set_font_size(cr, 13);
  text_at(cr, f.right - text_width(cr, xlabel), kPlotHeight - 8, xlabel);
  text_at(cr, 6, f.top - 8, ylabel);
  cairo_set_font_size(cr, 16);
  text_at(cr, (kPlotWidth - text_width(cr, title)) / 2, 20, title);

  // Points, clipped to the data area.
  cairo_save(cr);
  cairo_rectangle(cr, f.left, f.top, f.right - f.left, f.bottom - f.top);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, 1, 0, 128.0 / 255.0, 1);
  for (const auto& p : xy) {
    const auto [px, py] = f.pixel(p[0], p[1]);
    dot(cr, px, py);
  }
  cairo_restore(cr);

  // Legend: one entry in the top right corner of the data area.
  cairo_set_font_size(cr, 12);
  // The legend is laid out from the right edge, so the measured width moves both the dot and the
  // text.
  const double lw = text_width(cr, "scatter");
  cairo_set_source_rgba(cr, 1, 0, 128.0 / 255.0, 1);
  dot(cr, f.right - lw - 18, f.top + 10);
  cairo_set_source_rgb(cr, 0, 0, 0);
  text_at(cr, f.right - lw - 8, f.top + 14, "scatter");

  // Cairo keeps an error in the context and ignores later drawing calls, so one check here covers
  // the surface, the context and the drawing.
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string("drawing failed: ") +
                           cairo_status_to_string(cairo_status(cr)));
  // The image is encoded in memory first, so an encoding error returns before the target file is
  // touched.
  std::string png;
  if (const auto st = cairo_surface_write_to_png_stream(surface.get(), append_bytes, &png);
      st != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string("encoding PNG failed: ") + cairo_status_to_string(st));
  return replace_file(filename, png);
}

}  // namespace tarvo::algoutils::report
