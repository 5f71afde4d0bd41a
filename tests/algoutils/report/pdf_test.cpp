// The PDF report, checked with poppler-utils: page size and count, the texts
// in order, baselines and cut rows by their boxes, the plot on page 1, no
// blank page, and the failures that write nothing.
#include "algoutils/report/pdf.hpp"

#include <cairo.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "algoutils/report/scatter.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace rp = tarvo::algoutils::report;
namespace fs = std::filesystem;

namespace {

// The fixture copies this installed system font into each test's folder. Without it the copy
// throws in SetUp and no test body runs.
const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Runs the command through the shell and collects its standard output until fread returns 0. The
// exit status is dropped and a failed popen gives an empty string, so a tool that is not installed
// shows up in the callers as missing text. Relative names in the command resolve against the
// test's working folder.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// One word as pdftotext reports it: its box in points, with y growing downwards from the top of
// the page, and a page number that starts at 1.
struct Word {
  double xmin, ymin, xmax, ymax;
  std::string text;
  int page;
};

// Walks the bbox output with two searches from one position, one for the next page tag and one for
// the next word tag. Whichever comes first is handled, so each word gets the number of page tags
// passed before it.
std::vector<Word> words_of(const std::string& pdf) {
  const std::string html = run("pdftotext -bbox '" + pdf + "' -");
  std::vector<Word> out;
  // Static, so the pattern is compiled once. The last group takes the text as HTML, so a "<" in
  // the report arrives here as "&lt;"; a caller that compares such text must undo that.
  static const std::regex word(
      R"re(<word xMin="([-\d.]+)" yMin="([-\d.]+)" xMax="([-\d.]+)" yMax="([-\d.]+)">([^<]*)</word>)re");
  int page = 0;
  std::size_t pos = 0;
  for (;;) {
    const auto next_page = html.find("<page ", pos);
    const auto next_word = html.find("<word ", pos);
    // The walk ends with the last word, even when page tags follow. A page without words therefore
    // leaves no trace in the result.
    if (next_word == std::string::npos) break;
    if (next_page != std::string::npos && next_page < next_word) {
      ++page;
      // One step past the tag's start is enough for the next search to miss this tag and find the
      // following one.
      pos = next_page + 1;
      continue;
    }
    // The 7 is the length of "</word>", so the closing tag is part of the piece and regex_match
    // can cover it whole. A piece that does not match is skipped.
    const auto end = html.find("</word>", next_word);
    std::smatch m;
    const std::string one = html.substr(next_word, end + 7 - next_word);
    if (std::regex_match(one, m, word))
      out.push_back(
          {std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5], page});
    pos = end;
  }
  return out;
}

// A baseline at y: the glyph box reaches a little below it (the descent) and
// well above it.
bool on_baseline(const Word& w, double y) {
  return w.ymax >= y && w.ymax <= y + 3 && w.ymin < y - 2;
}

// Makes n rows as JSON text with subjects s0, s1 and so on, all different, one shared factor and
// clusters going 1, 2, 3, 1. The correlation of 0.9 in each row makes every subject a high one, so
// the share in the report is 1.00. With n = 0 the text is "[]".
std::string cluster_rows(int n) {
  std::string t = "[";
  for (int i = 0; i < n; ++i) {
    if (i) t += ",";
    t += "{\"Cluster\":" + std::to_string(1 + i % 3) + ",\"Subject\":\"s" + std::to_string(i) +
         "\",\"Factor\":\"a-AND-b\",\"Topicid\":7,\"Datetime\":\"2024-03-01T10:20:30\","
         "\"Valuex\":7,\"Valuey\":1,\"Correlation\":0.9,\"Latitude\":\"43.6\",\"Longitude\":"
         "\"-79.3\",\"Location\":\"x\",\"Extendedinfo\":\"not-defined\"}";
  }
  return t + "]";
}

// Gives each test its own folder and works inside it, so the report, the plot and the font can go
// by bare file names. cwd_ is declared after dir_ and so is destroyed before it: the folder is
// removed only once the working folder object is gone.
class ReportPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    // Genpdf looks for the font by this name in the working folder, so the copy must be there
    // before the first call.
    fs::copy_file(kDejaVu, dir_.path() / rp::kReportFont);
    cwd_.emplace(dir_.path());
  }
  // Builds a complete input for Genpdf. The factor map and the count rows come from the same rows
  // as maindata, so the figures in the report agree with each other; a test then changes single
  // fields.
  rp::GenpdfInput input(int rows = 3) {
    rp::GenpdfInput in;
    in.title = "Weekly";
    in.description = "pumps";
    in.maindata = cluster_rows(rows);
    // The 2 is the least number of subjects. With fewer rows than that Dodataquery returns empty
    // maps and the summary would be missing.
    const auto q = rp::Dodataquery(in.maindata, 2);
    in.querymap = q.factor_map;
    for (const auto& [k, v] : q.count_map) in.countofsubjects.push_back(v);
    in.extramess = "Cluster Details: [2,1], EuclideanDistance";
    in.sendmess = "This PDF has been emailed to: a@b.c";
    in.filename = "details_1.pdf";
    // The second point lies outside the range of plain decimal notation at both ends, so the
    // report has to print it as [1e+06 1e-05].
    in.clusterdata = {{3, 5}, {1000000, 0.00001}};
    in.w1 = "w1";
    in.w2 = "w2";
    in.imagefilename = "scatter_1.png";
    in.charttitle = "Chart";
    return in;
  }
  tarvo::test::TempDir dir_;
  std::optional<tarvo::test::ScopedCwd> cwd_;
};

}  // namespace

TEST_F(ReportPdf, PagesAndTextsInOrder) {
  // The plot is written first, under the name that input() puts in imagefilename, because Genpdf
  // reads the image from disk.
  ASSERT_TRUE(rp::Doscatterplot({{1, 3}, {2, 1}}, "pumps", "Factors", "Values", "scatter_1.png"));
  ASSERT_TRUE(rp::Genpdf(input()));
  const std::string info = run("pdfinfo details_1.pdf");
  EXPECT_NE(info.find("595.28 x 841.89 pts (A4)"), std::string::npos) << info;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))")));
  EXPECT_GE(std::stoi(m[1]), 5);
  const std::string fonts = run("pdffonts details_1.pdf");
  EXPECT_NE(fonts.find("yes yes"), std::string::npos) << fonts;  // embedded, subset

  const std::string text = run("pdftotext details_1.pdf -");
  // Each search starts one byte after the previous find, which turns a list of texts into a check
  // of their order. It also keeps "CLUSTER DATA" from matching the start of "CLUSTER DATA DETAILS"
  // a second time.
  std::size_t at = 0;
  for (const char* want :
       {"Weekly", "Description: pumps", "Total Subjects: 3", "Total Factors: 1",
        "Percentage of High Correlation Subjects: 1.00",
        "CLUSTER SUMMARY OF HIGH CORRELATED FACTORS", "COUNT OF SUBJECTS PER FACTOR",
        "CLUSTER DATA DETAILS", "CLUSTER DATA", "[3 5]", "[1e+06 1e-05]",
        "***************** END OF REPORT ****************"}) {
    const auto found = text.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\n" << text;
    at = found + 1;
  }
}

// Needs no plot: the positions are taken from the words alone. The 400 letters are cut into 180 +
// 180 + 40 bytes on baselines 125, 136 and 147, and the chart title, the window line and the
// summary are then expected at fixed places below them.
TEST_F(ReportPdf, BaselinesAndCutRows) {
  auto in = input();
  // Narrow letters, so each 180-byte piece fits on the page.
  in.analysisdescription = std::string(400, 'l');
  // A summary row of exactly 131 bytes: subject (101) + 3 separators (24) + "F" + "E" + "0.90".
  in.querymap["Subject=" + std::string(101, 's')] = {"Factor=F", "Subject=" + std::string(101, 's'),
                                                     "Correlation=0.90", "Extendedinfo=E"};
  ASSERT_TRUE(rp::Genpdf(in));
  const auto words = words_of("details_1.pdf");
  // Keeps the words of page 1 that hold nothing but the letter l. The test for empty text is
  // needed because find_first_not_of gives npos for an empty word too.
  std::vector<Word> pieces;
  for (const auto& w : words)
    if (w.page == 1 && !w.text.empty() && w.text.find_first_not_of('l') == std::string::npos)
      pieces.push_back(w);
  // An assertion that stops the test, since the next lines index the pieces.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].text.size(), 180u);
  EXPECT_EQ(pieces[2].text.size(), 40u);
  EXPECT_TRUE(on_baseline(pieces[0], 125)) << pieces[0].ymin << " " << pieces[0].ymax;
  EXPECT_TRUE(on_baseline(pieces[1], 136)) << pieces[1].ymax;
  EXPECT_TRUE(on_baseline(pieces[2], 147)) << pieces[2].ymax;
  const auto chart =
      std::find_if(words.begin(), words.end(), [](const Word& w) { return w.text == "Chart"; });
  ASSERT_NE(chart, words.end());
  EXPECT_TRUE(on_baseline(*chart, 172)) << chart->ymax;
  // The window line 10 lower, the first summary entry at x 390, 30 lower.
  const auto window =
      std::find_if(words.begin(), words.end(), [](const Word& w) { return w.text == "Sliding"; });
  ASSERT_NE(window, words.end());
  EXPECT_TRUE(on_baseline(*window, 182)) << window->ymax;
  // The x position picks the column beside the plot. "Total Factors" also starts with this word
  // there, but find_if stops at the first hit, the top entry.
  const auto summary = std::find_if(words.begin(), words.end(), [](const Word& w) {
    return w.page == 1 && w.text == "Total" && std::abs(w.xmin - 390) < 0.5;
  });
  ASSERT_NE(summary, words.end());
  EXPECT_TRUE(on_baseline(*summary, 202)) << summary->ymax;
  // The long row's second piece: its last byte "0", alone at x 50 one line lower.
  const auto subj = std::find_if(words.begin(), words.end(),
                                 [](const Word& w) { return w.text == std::string(101, 's'); });
  ASSERT_NE(subj, words.end());
  // The row has 101 + 24 + 1 + 1 + 4 = 131 bytes, and with one byte left over the cut falls after
  // 130. A lone "0" could stand elsewhere too, so page and left edge must also fit.
  const auto tail = std::find_if(words.begin(), words.end(), [&](const Word& w) {
    return w.page == subj->page && w.text == "0" && std::abs(w.xmin - 50) < 0.5;
  });
  ASSERT_NE(tail, words.end());
  // Compares the two rows with each other, not with a fixed height, so the check holds wherever on
  // the page the long row lands.
  EXPECT_NEAR(tail->ymax - subj->ymax, 11, 0.5);
}

TEST_F(ReportPdf, PlotInsideItsBoxAndNoBlankPage) {
  ASSERT_TRUE(
      rp::Doscatterplot({{1, 3}, {2, 1}, {3, 2}}, "pumps", "Factors", "Values", "scatter_1.png"));
  ASSERT_TRUE(rp::Genpdf(input(140)));  // the details run over two pages
  // At 72 dots per inch one pixel is one point, so positions in the PDF can be used directly as
  // pixel positions.
  run("pdftoppm -r 72 -png details_1.pdf page");
  std::vector<fs::path> pages;
  for (const auto& e : fs::directory_iterator("."))
    if (e.path().filename().string().rfind("page", 0) == 0) pages.push_back(e.path());
  // A directory is listed in no particular order. The page numbers in the names are padded to
  // equal width, so sorting by name puts page 1 at index 0, where the plot check expects it.
  std::sort(pages.begin(), pages.end());
  ASSERT_GE(pages.size(), 6u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    cairo_surface_t* img = cairo_image_surface_create_from_png(pages[i].c_str());
    // cairo reports a file it could not read through the surface's status and not by a null
    // pointer, so the status is checked before the pixels are used.
    ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(img);
    const int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
    const int stride = cairo_image_surface_get_stride(img);
    const unsigned char* d = cairo_image_surface_get_data(img);
    int dark = 0, magenta_in = 0, magenta_out = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // A pixel is one 32-bit word in the machine's byte order with red, green and blue in its
        // low 24 bits. memcpy reads it without an aliasing or alignment problem, and rows are
        // stepped by stride because they can be longer than 4 * w bytes.
        std::uint32_t v;
        std::memcpy(&v, d + y * stride + x * 4, 4);
        const int r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
        // White sums to 765, so paper and pale edges of letters stay out of the count.
        if (r + g + b < 600) ++dark;
        // A band around the point colour (255, 0, 128), because scaling the image into the page
        // blends the edges of the points. The 627 by 360 image at a scale of 0.5625 gives the
        // 352.7 by 202.5 box below.
        if (r > 230 && g < 40 && b > 100 && b < 160) {
          // The plot box: (30, 170) to (30 + 352.7, 170 + 202.5) at 72 dpi.
          if (x >= 30 && x <= 383 && y >= 170 && y <= 373)
            ++magenta_in;
          else
            ++magenta_out;
        }
      }
    EXPECT_GT(dark, 50) << "blank page " << pages[i];
    // The plot belongs to page 1. On later pages only the dark pixels are judged.
    if (i == 0) {
      EXPECT_GT(magenta_in, 20);
      EXPECT_EQ(magenta_out, 0);
    }
    cairo_surface_destroy(img);
  }
}

// No plot is drawn here and the name points to nothing. The closing line is the last text of the
// report, so finding it shows that writing went on past the place of the image.
TEST_F(ReportPdf, MissingImageStillGivesTheReport) {
  auto in = input();
  in.imagefilename = "none.png";
  ASSERT_TRUE(rp::Genpdf(in));
  EXPECT_NE(run("pdftotext details_1.pdf -").find("END OF REPORT"), std::string::npos);
}

TEST_F(ReportPdf, FailuresWriteNothing) {
  tarvo::test::LogCapture log;
  auto bad_rows = input();
  // Genpdf is stricter than the report queries: a Topicid that is not whole, and below a Subject
  // that is a number, each make it refuse the whole report. Both tries use the same output name,
  // so one look for the file covers both.
  bad_rows.maindata = "[{\"Cluster\":1,\"Topicid\":7.5}]";
  EXPECT_FALSE(rp::Genpdf(bad_rows));
  bad_rows.maindata = "[{\"Cluster\":1,\"Subject\":5}]";
  EXPECT_FALSE(rp::Genpdf(bad_rows));
  EXPECT_FALSE(fs::exists("details_1.pdf"));

  auto unwritable = input();
  unwritable.filename = "no/such/folder/details_1.pdf";
  EXPECT_FALSE(rp::Genpdf(unwritable));

  // The damaged font comes first and the missing one second, since the file is overwritten and
  // then removed. Every call after this point fails for want of a font, so checks that need a good
  // one belong above.
  tarvo::test::spit(rp::kReportFont, "this is not a font");
  const auto damaged = rp::Genpdf(input());
  ASSERT_FALSE(damaged);
  fs::remove(rp::kReportFont);
  const auto missing = rp::Genpdf(input());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("Ubuntu-L.ttf"), std::string::npos) << missing.error();
  EXPECT_TRUE(log.contains("ERROR [Genpdf Cannot generate PDF: "));
  EXPECT_FALSE(fs::exists("details_1.pdf"));
  // Neither the report nor a temporary file of it is left behind.
  for (const auto& e : fs::directory_iterator("."))
    EXPECT_NE(e.path().filename().string().rfind("details_1.pdf", 0), 0u) << e.path();
}

TEST_F(ReportPdf, AHundredPagesAndTextsThatAreNotUtf8) {
  auto in = input(5000);
  // Holds a valid two-byte character and then two bytes that cannot occur in UTF-8. The report
  // must still be written.
  in.description = "caf\xC3\xA9 \xFF\xFE";
  // The 179 letters put the two-byte character at offsets 179 and 180, right across the cut at 180
  // bytes. The first piece has to stop at 179 bytes.
  in.analysisdescription = std::string(179, 'a') + "\xC3\xA9" + std::string(50, 'b');
  ASSERT_TRUE(rp::Genpdf(in));
  std::smatch m;
  const std::string info = run("pdfinfo details_1.pdf");
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))")));
  EXPECT_GE(std::stoi(m[1]), 100);
  // The two-byte character is kept whole in the second piece.
  EXPECT_EQ(rp::utf8_pieces(in.analysisdescription, 180)[1].substr(0, 2), "\xC3\xA9");
}

// The summary beside the plot and long header texts wrap before the right
// margin instead of running off the page; every word of every page stays
// inside the A4 box, no two words of page 1 overlap, and the wrapped summary
// still says all it said.
TEST_F(ReportPdf, EveryTextStaysOnThePage) {
  ASSERT_TRUE(rp::Doscatterplot({{1, 3}, {2, 1}}, "pumps", "Factors", "Values", "scatter_1.png"));
  auto in = input(1000);  // four-digit counts
  in.title =
      "Weekly correlation clusters of every pump station in the northern district, "
      "with the stations that left their usual group";
  in.description = std::string(300, 'D');  // no blank: cut where the room ends
  in.kafkacluster =
      "broker-one.example:9092,broker-two.example:9092,broker-three.example:9092,"
      "broker-four.example:9092,broker-five.example:9092";
  in.analysisdescription = std::string(400, 'W');  // wide letters: each 180-byte piece wraps
  // A reference into the input, so the line added below reaches Genpdf and the same list can later
  // be compared with the page. operator[] would create a missing entry as an empty one, hence the
  // assertion.
  auto& summary = in.querymap["summary"];
  ASSERT_FALSE(summary.empty());
  summary.push_back("\"" + std::string(90, 'W') + "\"");  // no blank to wrap at: cut
  ASSERT_TRUE(rp::Genpdf(in));

  const auto words = words_of("details_1.pdf");
  // Without any words the loop below would check nothing and pass.
  ASSERT_FALSE(words.empty());
  for (const auto& w : words) {
    EXPECT_GE(w.xmin, 0) << w.text << " on page " << w.page;
    EXPECT_LE(w.xmax, 595.28) << w.text << " on page " << w.page;
    EXPECT_LE(w.ymax, 841.89) << w.text << " on page " << w.page;
  }
  // The summary: right of the plot, below the time window line.
  const auto window =
      std::find_if(words.begin(), words.end(), [](const Word& w) { return w.text == "Sliding"; });
  ASSERT_NE(window, words.end());
  std::vector<Word> beside;
  for (const auto& w : words)
    if (w.page == 1 && w.xmin >= 389 && w.ymin > window->ymax) beside.push_back(w);
  // Puts the words in reading order. Bottoms within 1 point count as the same line and are ordered
  // by x; the lines are 11 points apart, so the tolerance cannot mix two of them.
  std::stable_sort(beside.begin(), beside.end(), [](const Word& a, const Word& b) {
    return a.ymax < b.ymax - 1 || (std::abs(a.ymax - b.ymax) <= 1 && a.xmin < b.xmin);
  });
  // shown collects the words on the page and said the entries given to Genpdf, both without
  // blanks. The comparison thus ignores where a line was wrapped but notices a lost, repeated or
  // misplaced character.
  std::string shown, said;
  double lowest = 0;
  // "&amp;" is turned back last. Done first, a literal "&lt;" in a summary, written as "&amp;lt;",
  // would end up as "<".
  for (const auto& w : beside) {
    // pdftotext writes the word as HTML text.
    shown +=
        std::regex_replace(std::regex_replace(std::regex_replace(w.text, std::regex("&lt;"), "<"),
                                              std::regex("&gt;"), ">"),
                           std::regex("&amp;"), "&");
    EXPECT_LE(w.xmax, 595.28 - 30 + 0.5) << w.text;
    // The summary has 6 entries, the five of the query and the one added above. Unwrapped, the
    // last line would be 55 points below the first; the limit further down is 60, so at least one
    // extra line is needed to pass it.
    lowest = std::max(lowest, w.ymax);
  }
  for (const auto& e : summary)
    for (char c : e)
      if (c != ' ' && c != '"') said += c;
  EXPECT_EQ(shown, said);
  // The long lines did wrap: more lines than entries, 11 points apart.
  EXPECT_GT(lowest - beside.front().ymax, 11.0 * static_cast<double>(summary.size() - 1) + 5);

  std::vector<Word> first;
  for (const auto& w : words)
    if (w.page == 1) first.push_back(w);
  for (std::size_t i = 0; i < first.size(); ++i)
    for (std::size_t j = i + 1; j < first.size(); ++j) {
      const Word& a = first[i];
      const Word& b = first[j];
      // The width shared by the two boxes, negative when they lie apart; the next line does the
      // same for the height. Only boxes sharing more than half a point in both directions overlap,
      // so neighbours that touch are accepted.
      const double x = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin);
      const double y = std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin);
      EXPECT_FALSE(x > 0.5 && y > 0.5) << "\"" << a.text << "\" overlaps \"" << b.text << "\"";
    }
}
