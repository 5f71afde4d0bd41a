// Scatter plot: image size, the point colour at a plotted point, refused
// points and file names, file mode.
#include "algoutils/report/scatter.hpp"

#include <cairo.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace rp = tarvo::algoutils::report;
namespace fs = std::filesystem;

namespace {

// The defaulted comparison lets a test compare all four channels in one expectation.
struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

// Reads one pixel straight from the surface memory, after a flush so that pending drawing is in
// it. The word holds alpha, red, green and blue from the top byte down. x and y are not checked
// and must lie inside the image.
Pixel pixel_at(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  std::uint32_t v;
  std::memcpy(&v, data + y * stride + x * 4, 4);
  return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
          static_cast<int>(v & 0xFF), static_cast<int>(v >> 24)};
}

}  // namespace

TEST(ReportScatter, DrawsThePointsInTheirColour) {
  tarvo::test::TempDir dir;
  const std::string file = (dir.path() / "scatter_1.png").string();
  const std::vector<std::vector<double>> xy{{1, 3}, {2, 1}, {4, 2}, {2.5, 2.5}};
  ASSERT_TRUE(rp::Doscatterplot(xy, "Pumps", "Factors", "Values", file));
  cairo_surface_t* img = cairo_image_surface_create_from_png(file.c_str());
  ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(img), 627);
  EXPECT_EQ(cairo_image_surface_get_height(img), 360);
  // Built from the same points as the plot, so it maps values to pixels in the same way and the
  // test needs no layout numbers of its own. Other points would give another frame.
  const rp::PlotFrame f = rp::plot_frame(xy);
  for (const auto& p : xy) {
    const auto [px, py] = f.pixel(p[0], p[1]);
    // The cast takes the pixel that contains the point's centre. The colour must match exactly
    // there, because the middle of a dot is fully covered and only its rim is blended.
    EXPECT_EQ(pixel_at(img, static_cast<int>(px), static_cast<int>(py)), (Pixel{255, 0, 128, 255}))
        << p[0] << "," << p[1];
  }
  // Far from every point the background shows.
  EXPECT_NE(pixel_at(img, static_cast<int>(f.pixel(3.5, 1).first),
                     static_cast<int>(f.pixel(3.5, 1).second)),
            (Pixel{255, 0, 128, 255}));
  cairo_surface_destroy(img);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may write, everyone
  // may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A single point and no point at all still make an image.
  EXPECT_TRUE(rp::Doscatterplot({{5, 5}}, "", "Factors", "Values", file));
  // The same name is used again, so this also shows that an existing image does not make the call
  // fail.
  EXPECT_TRUE(rp::Doscatterplot({}, "", "Factors", "Values", file));
}

// Every refusal is checked twice, by the result and by the folder, which must still be empty at
// the end.
TEST(ReportScatter, RefusedPointsAndFilesWriteNothing) {
  tarvo::test::TempDir dir;
  const std::string png = (dir.path() / "s.png").string();
  // The bad value is in the second point and the message says "point 1", so points are counted
  // from 0. Below, an infinite x and a point with one coordinate are refused as well.
  const auto nan = rp::Doscatterplot({{1, 2}, {1, NAN}}, "t", "x", "y", png);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error(), "point 1 holds a value that is not a finite number: it cannot be plotted");
  EXPECT_FALSE(rp::Doscatterplot({{INFINITY, 1}}, "t", "x", "y", png));
  EXPECT_FALSE(rp::Doscatterplot({{1}}, "t", "x", "y", png));
  EXPECT_FALSE(fs::exists(png));
  const std::string jpg = (dir.path() / "s.jpg").string();
  // The ending decides before anything is written, and the message names the ending that was
  // refused.
  const auto r = rp::Doscatterplot({{1, 2}}, "t", "x", "y", jpg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(".jpg"), std::string::npos);
  EXPECT_FALSE(fs::exists(jpg));
  EXPECT_FALSE(rp::Doscatterplot({{1, 2}}, "t", "x", "y", (dir.path() / "no/such/s.png").string()));
  EXPECT_TRUE(fs::is_empty(dir.path()));  // no temporary file left behind
}
