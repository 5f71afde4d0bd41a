#include "algoutils/report/pdf.hpp"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "algoutils/report/files.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/utf8.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"

namespace tarvo::algoutils::report {
namespace {

constexpr double kPageWidth = 595.28;
constexpr double kPageHeight = 841.89;
constexpr double kPageEnd = 750;
// Texts beside the plot end this far from the page's right edge.
constexpr double kRightMargin = 30;

// The face and its own FreeType library, released together when cairo
// drops the last reference to the font face (cairo may keep it cached after
// the report is done, so they must outlive this call's objects).
struct FontHold {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
};
cairo_user_data_key_t kFontKey;

void release_font(void* p) {
  auto* hold = static_cast<FontHold*>(p);
  if (hold->face) FT_Done_Face(hold->face);
  if (hold->library) FT_Done_FreeType(hold->library);
  delete hold;
}

struct FaceRef {
  cairo_font_face_t* face = nullptr;
  ~FaceRef() {
    if (face) cairo_font_face_destroy(face);
  }
};

std::expected<void, std::string> load_font(FaceRef& out) {
  // The file is opened first so a missing font is named with the system's reason.
  const int fd = ::open(kReportFont, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(std::string("open ") + kReportFont + ": " + std::strerror(errno));
  ::close(fd);
  auto* hold = new FontHold;
  if (FT_Init_FreeType(&hold->library) != 0) {
    release_font(hold);
    return std::unexpected("FreeType could not start");
  }
  if (const FT_Error e = FT_New_Face(hold->library, kReportFont, 0, &hold->face); e != 0) {
    hold->face = nullptr;
    release_font(hold);
    const char* why = FT_Error_String(e);
    return std::unexpected(
        std::string(kReportFont) + ": " +
        (why ? why : "not a font FreeType can read (error " + std::to_string(e) + ")"));
  }
  out.face = cairo_ft_font_face_create_for_ft_face(hold->face, 0);
  if (cairo_font_face_set_user_data(out.face, &kFontKey, hold, release_font) !=
      CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(out.face);
    out.face = nullptr;
    release_font(hold);
    return std::unexpected("cairo could not hold the font");
  }
  return {};
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Writes texts, table rows and pages on one PDF surface.
class Pages {
 public:
  explicit Pages(cairo_t* cr) : cr_(cr) {}

  void text(double x, double y, double size, const std::string& t) {
    cairo_set_font_size(cr_, size);
    cairo_move_to(cr_, x, y);
    cairo_show_text(cr_, common::to_valid_utf8(t).c_str());
  }
  // A text at x that wraps at blanks (a word wider than the room is cut on a
  // character boundary) so no line runs past the right margin; each further
  // line 11 lower (1.3 times the size for type above 8.5 points). Returns the
  // baseline of the last line.
  double wrapped(double x, double y, double size, const std::string& t) {
    cairo_set_font_size(cr_, size);
    const double room = kPageWidth - kRightMargin - x;
    const double step = std::max(11.0, 1.3 * size);
    bool first = true;
    for (const std::string& line : fitted_lines(common::to_valid_utf8(t), room)) {
      if (!first) y += step;
      first = false;
      cairo_move_to(cr_, x, y);
      cairo_show_text(cr_, line.c_str());
    }
    return y;
  }
  void size(double s) { size_ = s; }
  void new_page() {
    cairo_show_page(cr_);
    pending_break_ = false;
  }
  // A table row at y (pieces of 130 bytes, further pieces at x 50 and 11
  // lower; a piece wider than the room left of the right margin is cut
  // again on a character boundary), the line under it, then y moves by
  // `after`.
  void row(double& y, const std::string& t, double after) {
    take_break(y);
    cairo_set_font_size(cr_, size_);
    std::vector<std::string> pieces;
    auto room = [&] { return kPageWidth - kRightMargin - (pieces.empty() ? 30 : 50); };
    for (std::string piece : utf8_pieces(t, 130)) {
      while (width(piece) > room()) {
        const std::size_t fit = fitting_bytes(piece, room());
        pieces.push_back(piece.substr(0, fit));
        piece.erase(0, fit);
      }
      pieces.push_back(std::move(piece));
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) {
        y += 11;
        if (y > kPageHeight - 30) {  // a very long row goes on on the next page
          new_page();
          y = 20;
        }
      }
      text(i == 0 ? 30 : 50, y, size_, pieces[i]);
    }
    cairo_set_line_width(cr_, 0.5);
    cairo_move_to(cr_, 30, y + 2);
    cairo_line_to(cr_, 570, y + 2);
    cairo_stroke(cr_);
    y += after;
    if (y > kPageEnd) pending_break_ = true;
  }
  // A row without a line (the scatter points): y moves first.
  void point_row(double& y, const std::string& t) {
    take_break(y);
    y += 11;
    text(30, y, size_, t);
    if (y > kPageEnd) pending_break_ = true;
  }
  void end_section() { pending_break_ = false; }
  // A new page with its title (size 10) and column header (size 7), then the
  // rows at size 8 from y 60.
  void table_page(const char* title, const char* header, const std::vector<std::string>& rows) {
    new_page();
    text(30, 20, 10, title);
    text(30, 40, 7, header);
    size(8);
    double y = 60;
    for (const auto& r : rows) row(y, r, 16);
    end_section();
  }

 private:
  double width(const std::string& t) {
    cairo_text_extents_t e{};
    cairo_text_extents(cr_, common::to_valid_utf8(t).c_str(), &e);
    return e.x_advance;
  }
  // The longest start of t (whole characters, at least one) that fits in room.
  std::size_t fitting_bytes(const std::string& t, double room) {
    std::size_t fit = 0;
    for (std::size_t end = 1; end <= t.size(); ++end) {
      if (end < t.size() && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) continue;
      if (fit > 0 && width(t.substr(0, end)) > room) break;
      fit = end;
    }
    return fit;
  }
  std::vector<std::string> fitted_lines(std::string t, double room) {
    std::vector<std::string> lines;
    while (width(t) > room) {
      const std::size_t fit = fitting_bytes(t, room);
      // Break at the last blank that keeps the line within the room.
      std::size_t cut = t.rfind(' ', fit);
      if (cut == std::string::npos || cut == 0 || fit == t.size()) cut = fit;
      lines.push_back(t.substr(0, cut));
      const std::size_t next = t.find_first_not_of(' ', cut);
      t = next == std::string::npos ? std::string() : t.substr(next);
    }
    if (!t.empty() || lines.empty()) lines.push_back(t);
    return lines;
  }
  void take_break(double& y) {
    if (!pending_break_) return;
    new_page();
    y = 20;
  }
  cairo_t* cr_;
  double size_ = 10;
  bool pending_break_ = false;
};

// The value of the entry that begins with name: after the first "=", up to
// the next "=".
std::string entry_value(const std::vector<std::string>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.rfind(name + "=", 0) == 0) {
      const std::string rest = e.substr(name.size() + 1);
      return rest.substr(0, rest.find('='));
    }
  return {};
}

std::string unquoted(const std::string& s) {
  return s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string{};
}

std::string format_row(const char* fmt, std::initializer_list<std::string> parts) {
  // fmt holds only "%s" conversions; texts are inserted as they are.
  std::string out;
  auto it = parts.begin();
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 's' && it != parts.end()) {
      out += *it++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> utf8_pieces(const std::string& text, std::size_t max_bytes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = std::min(text.size(), pos + max_bytes);
    if (end < text.size()) {
      // Step back over continuation bytes so no character is split.
      std::size_t e = end;
      while (e > pos && (static_cast<unsigned char>(text[e]) & 0xC0) == 0x80) --e;
      if (e > pos) end = e;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  if (out.empty()) out.emplace_back();
  return out;
}

std::expected<std::vector<Maindata>, std::string> decode_maindata(const std::string& jsonb) {
  auto doc = json::parse(jsonb, json::Numbers::exact_integers);
  if (!doc) return std::unexpected("cluster rows: " + doc.error().message);
  if (!doc->is_array()) return std::unexpected("cluster rows: not a JSON array");
  std::vector<Maindata> out;
  for (const json::Value& v : *doc) {
    if (!v.is_object()) return std::unexpected("cluster rows: a row that is not an object");
    Maindata m;
    for (const auto& [key, val] : v.items()) {
      if (val.is_null()) continue;
      const std::string k = common::ascii_lower(key);
      auto whole = [&](std::int64_t& f) -> std::expected<void, std::string> {
        if (val.is_number_integer()) {
          f = val.get<std::int64_t>();
          return {};
        }
        return std::unexpected("cannot decode " + key + " " + val.dump() + " as a whole number");
      };
      auto real = [&](double& f) -> std::expected<void, std::string> {
        if (val.is_number()) {
          f = val.get<double>();
          return {};
        }
        return std::unexpected("cannot decode " + key + " " + val.dump() + " as a number");
      };
      auto text = [&](std::string& f) -> std::expected<void, std::string> {
        if (val.is_string()) {
          f = val.get<std::string>();
          return {};
        }
        return std::unexpected("cannot decode " + key + " " + val.dump() + " as a text");
      };
      std::expected<void, std::string> r;
      if (k == "cluster")
        r = whole(m.Cluster);
      else if (k == "subject")
        r = text(m.Subject);
      else if (k == "factor")
        r = text(m.Factor);
      else if (k == "valuex")
        r = real(m.ValueX);
      else if (k == "valuey")
        r = real(m.ValueY);
      else if (k == "datetime")
        r = text(m.Datetime);
      else if (k == "topicid")
        r = whole(m.Topicid);
      else if (k == "latitude")
        r = text(m.Latitude);
      else if (k == "longitude")
        r = text(m.Longitude);
      else if (k == "location")
        r = text(m.Location);
      else if (k == "extendedinfo")
        r = text(m.Extendedinfo);
      else if (k == "correlation")
        r = real(m.Correlation);
      if (!r) return std::unexpected("cluster rows: " + r.error());
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<void, std::string> Genpdf(const GenpdfInput& in) {
  FaceRef font;
  if (auto loaded = load_font(font); !loaded) {
    core::log_error("Genpdf Cannot generate PDF: " + loaded.error());
    return std::unexpected(loaded.error());
  }
  // Rows are decoded before anything is drawn: a bad cluster text writes nothing.
  auto details = decode_maindata(in.maindata);
  if (!details) return std::unexpected(details.error());

  std::string bytes;
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(append_bytes, &bytes, kPageWidth, kPageHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_font_face(cr, font.face);
  cairo_set_source_rgb(cr, 0, 0, 0);
  Pages pg(cr);

  // Page 1. Each text keeps its place unless an earlier one had to wrap
  // before the right margin: then everything below moves down by the lines
  // it took.
  double shift = 0;
  auto line = [&](double y, double size, const std::string& t) {
    const double at = y + shift;
    shift += pg.wrapped(30, at, size, t) - at;
  };
  line(20, 10, in.title);
  line(31, 7, "Description: " + in.description);
  line(45, 6, "Generated: " + common::local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S"));
  line(56, 6, "Kafka Cluster: " + in.kafkacluster);
  line(67, 6, "Consuming From Topic: " + in.maintopic);
  line(78, 6, "Producing To Topic: " + in.topic);
  line(89, 6, in.signature.empty() ? kDefaultSignature : in.signature);
  line(99, 6, in.sendmess);
  line(115, 6, in.extramess);
  double last = 125;
  if (in.analysisdescription.size() > 180) {
    const auto pieces = utf8_pieces(in.analysisdescription, 180);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      last = 125 + 11.0 * static_cast<double>(i);
      line(last, 6, pieces[i]);
    }
  } else {
    line(125, 6, in.analysisdescription);
  }
  last += shift;
  shift = 0;
  line(last + 25, 9, in.charttitle);
  line(last + 35, 7, "Kafka Stream Sliding Time Window: " + in.w1 + " TO " + in.w2);
  last += shift;
  if (cairo_surface_t* img = cairo_image_surface_create_from_png(in.imagefilename.c_str());
      cairo_surface_status(img) == CAIRO_STATUS_SUCCESS) {
    cairo_save(cr);
    cairo_translate(cr, 30, last + 45);
    cairo_scale(cr, 72.0 / 128.0, 72.0 / 128.0);
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(img);
  } else {
    cairo_surface_destroy(img);
  }
  if (auto s = in.querymap.find("summary"); s != in.querymap.end()) {
    double y = last + 55;
    for (const auto& entry : s->second) y = pg.wrapped(390, y, 7, unquoted(entry)) + 11;
  }

  // Factor summary.
  pg.new_page();
  pg.text(30, 20, 10, "CLUSTER SUMMARY OF HIGH CORRELATED FACTORS");
  pg.text(30, 35, 8, "SUBJECT    |    FACTOR      |      EXTENDEDINFO      |      CORRELATION");
  pg.size(7);
  double y = 35;
  for (const auto& [key, entries] : in.querymap) {
    if (key == "summary") continue;
    y += 11;
    pg.row(y,
           entry_value(entries, "Subject") + "   |    " + entry_value(entries, "Factor") +
               "   |    " + entry_value(entries, "Extendedinfo") + "   |    " +
               entry_value(entries, "Correlation"),
           0);
  }
  pg.end_section();

  // Count rows, then cluster rows: a page each, 16 points between rows.
  std::vector<std::string> rows;
  for (const auto& r : in.countofsubjects) {
    if (r.size() <= 3) continue;
    auto at = [&](std::size_t i) { return i < r.size() ? r[i] : std::string{}; };
    rows.push_back(format_row(
        "%s   |    %s    |    %s    |   %s    |   %s   |   %s   |   %s     |   %s   |   %s  |   %s",
        {at(0), unquoted(at(3)), unquoted(at(4)), at(9), at(2), at(7), at(5), at(6), at(11),
         at(8)}));
  }
  pg.table_page("COUNT OF SUBJECTS PER FACTOR",
                "SUBJECT_COUNT    |   SUBJECT(S)    |    FACTOR   |   CORRELATION  |  FACTORCODED  "
                "|  DATETIME   |  LATITUDE  |  LONGITUDE  | LOCATION | EXTENDEDINFO ",
                rows);
  rows.clear();
  for (const Maindata& m : *details)
    rows.push_back(format_row(
        "%s | %s | %s  | %s  |  %s  |  %s    |    %s   |   %s  |  %s   |  %s   |   %s   |  %s",
        {std::to_string(m.Cluster), m.Subject, m.Factor, two_decimals(m.ValueX),
         two_decimals(m.ValueY), two_decimals(m.Correlation), std::to_string(m.Topicid), m.Datetime,
         m.Latitude, m.Longitude, m.Location, m.Extendedinfo}));
  pg.table_page("CLUSTER DATA DETAILS",
                "CLUSTER  |  SUBJECT  |  FACTOR  |  VALUEX  |  VALUEY  |  CORRELATION  |  QELID  "
                "|  DATETIME   |  LATITUDE  |  LONGITUDE  | LOCATION | EXTENDEDINFO",
                rows);
  // Scatter points.
  pg.new_page();
  pg.size(8);
  pg.text(30, 20, 8, "CLUSTER DATA");
  pg.text(30, 31, 8, "X    |    Y");
  y = 42;
  for (const auto& p : in.clusterdata) pg.point_row(y, point_text(p));
  pg.text(100, y + 10, 8, "***************** END OF REPORT ****************");

  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t finished = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (drawn != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string("drawing the report failed: ") +
                           cairo_status_to_string(drawn));
  if (finished != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string("writing the report failed: ") +
                           cairo_status_to_string(finished));
  return replace_file(in.filename, bytes);
}

}  // namespace tarvo::algoutils::report
