/*
 * Turns the state of a correlation run into one JSON result record and two sets of pair messages,
 * plain and cross. build_result visits the correlation kinds in a fixed order, ranks each kind's
 * entries with gettopcorrs and keeps the header values of the last kind present. With nothing
 * ranked it stops there; otherwise Record writes the fields in call order, and the same lists and
 * header values then fill the messages. Top lists are cut while writing, so the stored lists stay
 * whole for the totals.
 */
#include "correlation/result.hpp"

#include <array>

#include "core/cleandata.hpp"

namespace tarvo::correlation {

namespace {

// A value as a JSON string: cleaned, then escaped.
constexpr auto q = core::quoted_record_text;

// Stops at the shorter of the list and count: three entries with count 2 give two, and an empty
// list or count 0 gives "[]".
std::string list_text(const std::vector<std::string>& entries, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size() && i < count; ++i) {
    if (i) out += ',';
    out += q(entries[i]);
  }
  return out + "]";
}

struct Lists {
  std::vector<std::string> ranked, cross;
};

// Keys and raw values are written as they are, so a caller must pass JSON for raw, with texts
// already quoted. The opening brace comes from the first add, so finish needs at least one add
// before it.
class Record {
 public:
  void add(std::string_view key, std::string_view raw, bool spaced = false) {
    text_ += first_ ? "{" : (spaced ? ", " : ",");
    first_ = false;
    text_ += '"';
    text_ += key;
    text_ += "\":";
    text_ += raw;
  }
  std::string finish() { return text_ + "}"; }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace

// Gives nullopt when no plain entry ranks, even if cross-correlations were found. r.streamstojoin
// may have been changed by then.
std::optional<StreamcorrResult> build_result(const CorrState& state, StreamcorrRequest& r,
                                             const Thresholds& t, const Stamp& stamp) {
  StreamcorrResult out;
  out.produceto = r.preprocesstopic.empty() ? r.topic : r.preprocesstopic;
  if (r.streamstojoin.empty()) r.streamstojoin = "all";

  // These defaults reach no output: with no kind present the ranked lists are empty and the
  // function returns before using them.
  struct Header {
    std::int64_t topicid = -999;
    std::string identifier, matrixsize, identifierposition, wst, wet, wsu, weu;
    std::string corrthreshold, corrpvalue, raw;
    std::vector<std::string> names;
  } h;
  // The order matters because each kind present overwrites the header: with Pearson and Kendall
  // both there, Kendall's values stay. The second name selects the ranking in gettopcorrs, where
  // "ks" sorts upward by p and the others downward by absolute score.
  const std::array<std::pair<const char*, const char*>, 5> labels{{{"NLP", "nlp"},
                                                                   {"Pearson", "pearson"},
                                                                   {"Spearman", "spearman"},
                                                                   {"Kolmogorov-Smirnov", "ks"},
                                                                   {"Kendall", "kendall"}}};
  std::map<std::string, Lists> lists;
  for (const auto& [label, rank] : labels) {
    const auto it = state.corrmap.find(label);
    if (it == state.corrmap.end()) continue;
    const Corrinfo& c = it->second;
    h.topicid = c.Topicid;
    h.identifier = c.Identifier;
    h.matrixsize = c.Matrixsize;
    h.identifierposition = c.Identifierposition;
    h.wst = c.WindowStartTime;
    h.wet = c.WindowEndTime;
    h.wsu = c.WindowStartUnixtime;
    h.weu = c.WindowEndUnixtime;
    // The thresholds reported come from the stored Corrinfo, while the cross-correlations below
    // are filtered with t. Both texts go into the record unquoted, so they have to read as JSON
    // numbers.
    h.corrthreshold = fixed3(c.Corrthreshold);
    h.corrpvalue = fixed3(c.Corrpvalue);
    h.names = c.Topicnames;
    h.raw = c.Rawbuf;
    Lists& l = lists[label];
    l.ranked = gettopcorrs(c.Maincorrvals, rank, r.topcorrnum).ranked;
    // label is a plain char pointer; wrapping it in a string_view compares characters instead of
    // addresses.
    if (r.docrosscorr == 1 && std::string_view(label) != "Kolmogorov-Smirnov") {
      auto cross = std::string_view(label) == "NLP"
                       ? docrosscorrnlp("NLP", state.crosscorrmapnlp, t.corr, t.p)
                       : docrosscorr(label, state.crosscorrmap, t.corr, t.p);
      l.cross = gettopcorrs(cross[label], rank, r.topcorrnum).ranked;
    }
  }
  auto ranked = [&](const char* label) -> const std::vector<std::string>& {
    // The lambda returns a reference, so a kind that was not found needs an empty list that
    // outlives the call.
    static const std::vector<std::string> none;
    const auto it = lists.find(label);
    return it == lists.end() ? none : it->second.ranked;
  };
  auto cross = [&](const char* label) -> const std::vector<std::string>& {
    static const std::vector<std::string> none;
    const auto it = lists.find(label);
    return it == lists.end() ? none : it->second.cross;
  };
  if (ranked("Kendall").empty() && ranked("Spearman").empty() && ranked("Pearson").empty() &&
      ranked("Kolmogorov-Smirnov").empty() && ranked("NLP").empty())
    return std::nullopt;

  // The sign test matters: -1 cast directly would become the largest size and list everything,
  // whereas here it becomes 0 and the Top lists are "[]".
  const std::size_t top = r.topcorrnum > 0 ? static_cast<std::size_t>(r.topcorrnum) : 0;
  const std::size_t all = static_cast<std::size_t>(-1);
  auto total = [](const std::vector<std::string>& v) { return std::to_string(v.size()); };
  const std::string id = std::to_string(h.topicid);
  const bool by_id = h.topicid != -999;
  out.key = stamp.key;
  // Topic id 7 with preprocesstopic "p" gives "topicid7_p_preprocessed_streamcorrelation"; an
  // empty preprocesstopic leaves two underscores in a row.
  out.topic_name =
      by_id ? "topicid" + id + "_" + r.preprocesstopic + "_preprocessed_streamcorrelation"
            : r.topic;

  Record rec;
  rec.add("hyperprediction", "\"1\"");
  if (by_id) {
    rec.add("Topicid", id);
    rec.add("Maintopic", q(r.topic));
    rec.add("Produceto", q(out.produceto));
    rec.add("Topic", q(out.topic_name));
  } else {
    rec.add("Topic", q(out.topic_name));
    rec.add("Topicid", id);
    rec.add("Produceto", q(out.produceto));
  }
  rec.add("Type", "\"External\"");
  rec.add("TimeStamp", q(stamp.timestamp));
  rec.add("Mincorrvectorlen", std::to_string(r.mincorrvectorlen));
  rec.add("Unixtime", std::to_string(stamp.unix_nanos));
  rec.add("kafkakey", q(stamp.key));
  rec.add("Preprocesstype", "\"streamcorrelations\"");
  rec.add("Matrixsize", q(h.matrixsize));
  rec.add("WindowStartTime", q(h.wst), by_id);
  rec.add("WindowEndTime", q(h.wet));
  rec.add("WindowStartUnixTime", q(h.wsu), true);
  rec.add("WindowEndUnixTime", q(h.weu));
  rec.add("Description", q(r.description));
  rec.add("Identifier", q(h.identifier));
  rec.add("Streamsjoined", q(r.streamstojoin));
  // Kept as a lambda because the position of these four fields depends on by_id: before
  // Identifierposition without an id, after Topcorrnumber with one.
  auto where = [&] {
    rec.add("Wherecondition", q(r.wherecondition), true);
    rec.add("Wheresearchkey", q(r.wheresearchkey));
    rec.add("CorrelationThreshold", h.corrthreshold);
    rec.add("P-valueThreshold", h.corrpvalue);
  };
  if (!by_id) where();
  rec.add("Identifierposition", q(h.identifierposition));
  rec.add("Topcorrnumber", std::to_string(r.topcorrnum));
  if (by_id) where();
  // nlp decides which kinds the record shows; the messages filled at the end receive the lists of
  // both sorts regardless.
  if (r.nlp == 0) {
    rec.add("TotalKendallCorrelations", total(ranked("Kendall")));
    rec.add("TotalSpearmanCorrelations", total(ranked("Spearman")));
    rec.add("TotalPearsonCorrelations", total(ranked("Pearson")));
    rec.add("TotalKolmogorov-SmirnovTests", total(ranked("Kolmogorov-Smirnov")));
    rec.add("TotalKendallCrossCorrelations", total(cross("Kendall")));
    rec.add("TotalSpearmanCrossCorrelations", total(cross("Spearman")));
    rec.add("TotalPearsonCrossCorrelations", total(cross("Pearson")));
    rec.add("TopKendallCorrelations", list_text(ranked("Kendall"), top));
    rec.add("TopPearsonCorrelations", list_text(ranked("Pearson"), top));
    rec.add(by_id ? "TopKolmogorov-Smirnov" : "TopKolmogorov-SmirnovTests",
            list_text(ranked("Kolmogorov-Smirnov"), top));
    rec.add(by_id ? "TopSpearman" : "TopSpearmanCorrelations", list_text(ranked("Spearman"), top));
    rec.add("PearsonCorrelation", list_text(ranked("Pearson"), all));
    rec.add("KendallCorrelation", list_text(ranked("Kendall"), all));
    rec.add("SpearmanCorrelation", list_text(ranked("Spearman"), all));
    rec.add("Kolmogorov-SmirnovTests", list_text(ranked("Kolmogorov-Smirnov"), all));
    rec.add("TopKendallCrossCorrelations", list_text(cross("Kendall"), top));
    rec.add("TopPearsonCrossCorrelations", list_text(cross("Pearson"), top));
    rec.add("TopSpearmanCrossCorrelations", list_text(cross("Spearman"), top));
    rec.add("PearsonCrossCorrelation", list_text(cross("Pearson"), all));
    rec.add("KendallCrossCorrelation", list_text(cross("Kendall"), all));
    rec.add("SpearmanCrossCorrelation", list_text(cross("Spearman"), all));
  } else {
    rec.add("TotalNLPCorrelations", total(ranked("NLP")));
    rec.add("TotalNLPCrossCorrelations", total(cross("NLP")));
    rec.add("TopNLPCorrelations", list_text(ranked("NLP"), top));
    rec.add("NLPCorrelation", list_text(ranked("NLP"), all));
    rec.add("TopNLPCrossCorrelations", list_text(cross("NLP"), top));
    rec.add("NLPCrossCorrelation", list_text(cross("NLP"), all));
  }
  if (r.outputtopicnames == 1) {
    std::string names;
    // q adds quotes, so names is non-empty after the first item even if that name was empty, and
    // the comma test holds.
    for (const auto& n : h.names) names += (names.empty() ? "" : ",") + q(n);
    rec.add("Topicscorrelated", "[" + names + "]");
  }
  // The raw text is inserted unescaped, so it must already be JSON objects separated by commas,
  // with none at the end.
  if (r.rawdataoutput == 1) rec.add("RawData", "[" + h.raw + "]");
  out.record = rec.finish();

  auto fill = [&](PairMessages& m) {
    m.topic = r.writecorrstotopic;
    m.topicid = h.topicid;
    m.window_start = h.wst;
    m.window_end = h.wet;
    m.window_start_unix = h.wsu;
    m.window_end_unix = h.weu;
    m.streamsjoined = r.streamstojoin;
    m.identifier = h.identifier;
    m.wherecondition = r.wherecondition;
    m.wheresearchkey = r.wheresearchkey;
    m.enabletls = r.enabletls;
    m.description = r.description;
    m.nlp = r.nlp;
  };
  fill(out.plain);
  out.plain.kendall = ranked("Kendall");
  out.plain.pearson = ranked("Pearson");
  out.plain.spearman = ranked("Spearman");
  out.plain.ks = ranked("Kolmogorov-Smirnov");
  out.plain.nlp_list = ranked("NLP");
  fill(out.cross);
  // The messages get the full ranked lists, not cut to topcorrnum. ks stays unset here because
  // that kind has no cross-correlation.
  out.cross.kendall = cross("Kendall");
  out.cross.pearson = cross("Pearson");
  out.cross.spearman = cross("Spearman");
  out.cross.nlp_list = cross("NLP");
  return out;
}

}  // namespace tarvo::correlation
