/*
 * Turns the comma-separated result lines of window files into activity scores and sends each score
 * as a JSON message to Kafka. computescores locks and reads the files in bounded tasks, passes
 * their lines to score_lines and writes trimmed lines back before the lock is released. The ratios
 * go as doubles to level_and_comment, which picks a level and a text template. sendrtmstokafka
 * then builds and sends one message for each score it is given. Tasks write only to their own
 * result slot or to an atomic failure count.
 */
#include "anomaly/rtms/scores.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "anomaly/rtms/files.hpp"
#include "anomaly/rtms/search.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/bounded_run.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"

namespace tarvo::anomaly::rtms {
namespace {

// strtod must consume the whole trimmed text, else the result is 0: "3" gives 3, while "3x" and
// "na" give 0 and so add nothing to a sum.
double number_or_zero(std::string_view text) {
  const std::string s(common::trim_white_space(text));
  if (s.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() ? v : 0;
}

std::string two(double v) {
  return fixed2(v);
}

std::string no_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The template with each "{}" replaced by the next value, in order.
std::string fill(std::string_view pattern, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); i++) {
    // Once the values have run out, a further "{}" is copied as it stands. Inserted values are not
    // scanned again.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next < values.size()) {
      out += values[next++];
      i++;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Continues after each inserted text, so a replacement holding the searched text cannot loop. from
// must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// Indexed by level (0 Low, 1 Medium, 2 High), then by 0 for an attack score below the pattern
// score and 1 otherwise. fill is positional, so a template must keep its five "{}" in this order:
// RTMS score, attack score, pattern score, attack windows, pattern count.
constexpr std::string_view kComments[3][2] = {
    {"The RTMS score of {} seems to show low activity or risk.  The AttackScore of {} is less than "
     "PatternScore of {}, \n which suggests likely no attack, but could be a pattern developing.  "
     "The number of sliding time windows that match occurences to your search terms for "
     "AttackScore is {}, the number of windows \n searched for an occurence of a pattern is {}. "
     "QEL will continue monitoring and these numbers may change over time.",
     "The RTMS score of {} seems to show low activity or risk.  The AttackScore of {} is greater "
     "than, or equal to, PatternScore of {}, which suggests likely pattern found but not "
     "significant.  \n  The number of sliding time windows that match occurences to your search "
     "terms for AttackScore is {}, the number of windows searched for an occurence of a pattern "
     "is {}.  \n  QEL will continue monitoring and these numbers may change over time."},
    {"The RTMS score of {} seems to show medium activity or risk.  The AttackScore of {} is less "
     "than PatternScore of {}, which suggests likely no significant attack, but could be a "
     "pattern developing.\n The number of sliding time windows that match occurences to your "
     "search terms for AttackScore is {}, the number of windows searched for an occurence of a "
     "pattern is {}.\n Based on these results, you may consider or start investigating your "
     "environment for suspicious activity. QEL will continue monitoring and these numbers may "
     "change over time.",
     "The RTMS score of {} seems to show medium activity or risk.  The AttackScore of {} is "
     "greater than, or equal to, PatternScore of {}, which suggests likely pattern found but may, "
     "or may not be, significant.\n The number of sliding time windows that match occurences to "
     "your search terms for AttackScore is {}, the number of windows searched for an occurence "
     "of a pattern is {}.\n Based on these results, you may consider or start investigating your "
     "environment for suspicious activity.  QEL will continue monitoring and these numbers may "
     "change over time."},
    {"The RTMS score of {} seems to show high activity or risk.  The AttackScore of {} is less "
     "than PatternScore of {}, which suggests likely significant pattern, or attack found.\n  The "
     "number of sliding time windows that match occurences to your search terms for AttackScore "
     "is {}, the number of windows searched for an occurence of a pattern is {}.\n  Based on "
     "these results, you should STRONGLY consider to start investigating your environment for "
     "suspicious activity.  QEL will continue monitoring and these numbers may change over time.",
     "The RTMS score of {} seems to show high activity or risk.  The AttackScore of {} is greater "
     "than, or equal to, PatternScore of {}, which suggests likely significant pattern, or attack "
     "found.\n The number of sliding time windows that match occurences to your search terms for "
     "AttackScore is {}, the number of windows searched for an occurence of a pattern is {}.\n "
     "Based on these results, you should STRONGLY consider to start investigating your "
     "environment for suspicious activity.  QEL will continue monitoring and these numbers may "
     "change over time."}};

}  // namespace

// Decides on the doubles and uses the strings only to fill the template. With s 0.5, a 0.2 and p
// 1.5 the level is Medium and the first column applies, as 0.2 is below 1.5. Equal ratios take the
// second column.
std::pair<std::string, std::string> level_and_comment(
    double s, double a, double p, const std::string& stext, const std::string& atext,
    const std::string& ptext, const std::string& windows, const std::string& patternsum) {
  int level = 0;
  std::string name;
  if (s < 0) return {"", ""};
  // Scores are ratios of counts: a distance below kNoise from a bound is the
  // rounding of that arithmetic, so 0.4 and 0.7 reached through it stay
  // Medium while 0.7025 (shown "0.70") is High.
  constexpr double kNoise = 1e-9;
  if (s < 0.4 - kNoise) {
    level = 0;
    name = "Low";
  } else if (s <= 0.7 + kNoise) {
    level = 1;
    name = "Medium";
  } else {
    level = 2;
    name = "High";
  }
  std::string comment =
      fill(kComments[level][a < p ? 0 : 1], {stext, atext, ptext, windows, patternsum});
  // The templates hold line breaks; each becomes a blank, so the comment is a single line. The
  // last two calls do the same for a backslash followed by the letter n or r.
  replace_all(comment, "\n", " ");
  replace_all(comment, "\r", " ");
  replace_all(comment, "\\n", " ");
  replace_all(comment, "\\r", " ");
  return {name, comment};
}

std::int64_t max_windows(std::string_view setting) {
  const auto n = common::parse_whole(setting);
  return n && *n > 0 ? *n : 0;
}

// Walks from the newest line to the oldest. Only the newest r window lines count for the attack
// score, while all window lines read count for the pattern score. With hits in 10 of 50 remembered
// windows a is 0.2; 30 occurrences against a threshold of 20 give p 1.5; the score is (1 + 1.5) *
// 0.2 = 0.5.
Scored score_lines(const std::vector<std::string>& lines, std::int64_t n,
                   std::int64_t rememberpastwindows, std::int64_t patternscorethreshold,
                   const std::string& entitytopic, const std::string& filename) {
  Scored out;
  // The last n lines, last line first, empty ones left out.
  std::vector<const std::string*> read;
  for (std::size_t k = 0; k < lines.size() && static_cast<std::int64_t>(k) < n; k++) {
    const std::string& l = lines[lines.size() - 1 - k];
    if (!l.empty()) read.push_back(&l);
  }
  // At most n lines are read, so a larger divisor for the attack ratio could never be reached.
  const std::int64_t r = std::min(rememberpastwindows, n);
  double attack_windows = 0, attack_sum = 0, pattern_sum = 0;
  std::string found, terms;
  bool terms_set = false;
  std::int64_t window_lines = 0;
  for (const std::string* l : read) {
    const auto fields = common::split_views(common::trim_white_space(*l), ',');
    // Index 8 is read below, so nine fields are needed. A shorter line does not count as a window.
    if (fields.size() <= 8) continue;
    const double res = number_or_zero(fields[5]);
    const double occ = number_or_zero(fields[7]);
    if (!terms_set) {
      const auto f9 = fields[8];
      terms = std::string(common::trim_white_space(f9.substr(0, f9.find(';'))));
      terms_set = true;
    }
    // window_lines holds the number of newer window lines here, so r = 3 admits 0, 1 and 2; the
    // increment has to stay at the end of the loop.
    if (res > 0 && window_lines < r) {
      attack_windows += 1;
      attack_sum += res;
      found += std::string(fields[3]) + ";";
    }
    if (occ > 0) {
      pattern_sum += occ;
      found += std::string(fields[3]) + ";";
    }
    window_lines++;
  }
  if (!terms_set) terms = "na";
  // For a positive n this needs each of the last n lines to be a window line; one empty or short
  // line among them puts the trim off. read runs newest first, so kept is filled backwards to
  // restore file order. With n at 0 nothing is read and the condition holds with kept empty.
  if (window_lines >= n) {
    out.trim = true;
    for (auto it = read.rbegin(); it != read.rend(); ++it) out.kept.push_back(**it);
  }
  if (read.empty()) return out;
  // The oldest line read supplies the topic id, entity and topic for the whole file.
  const auto top = common::split_views(common::trim_white_space(*read.back()), ',');
  if (top.size() <= 6) return out;

  Rtmsstats& s = out.stats;
  s.ascore = two(attack_sum);
  s.psscore = two(pattern_sum);
  s.numaswindows = no_decimals(attack_windows);
  // A sum of occurrences, not a number of windows: lines with 4 and 3 occurrences give "7".
  s.numpswindows = no_decimals(pattern_sum);
  s.remthresh = std::to_string(r);
  s.patthresh = std::to_string(patternscorethreshold);
  double a = 0, p = 0;
  // A setting of zero switches its ratio off instead of dividing by it. Without a pattern
  // threshold the score equals the attack ratio.
  if (r == 0) {
    s.mascore = "n/a";
  } else {
    a = attack_windows / static_cast<double>(r);
    s.mascore = two(a);
  }
  if (patternscorethreshold == 0) {
    s.mpsscore = "n/a";
  } else {
    p = pattern_sum / static_cast<double>(patternscorethreshold);
    s.mpsscore = two(p);
  }
  // The pattern ratio only amplifies the attack ratio, so patterns without a hit in the remembered
  // windows score 0.
  const double score = (1 + p) * a;
  s.rtmsscore = two(score);
  core::log_info("computescores Here are scores: AttackScore=" + s.mascore +
                 ", PatternScore=" + s.mpsscore + ", RTMSScore=" + s.rtmsscore);
  // Level and comment are judged on the values; the texts only show them.
  auto [level, comment] = level_and_comment(score, a, p, s.rtmsscore, s.mascore, s.mpsscore,
                                            s.numaswindows, s.numpswindows);
  s.activitylevel = std::move(level);
  s.comment = std::move(comment);
  if (found.empty()) {
    s.searchtext = "n/a";
  } else if (found.size() > kFoundCap) {
    // The marker comes on top of kFoundCap.
    s.searchtext = "(TRUNCATED STRING EXCEEDS 3000)" + std::string(cut_utf8(found, kFoundCap));
  } else {
    s.searchtext = std::move(found);
  }
  s.topicid = std::string(top[0]);
  s.mainuid = std::string(top[1]);
  s.topic = std::string(top[2]);
  s.entitytopic = entitytopic;
  s.filename = filename;
  s.searchdash = terms;
  out.produced = true;
  return out;
}

// Results are stored by index, so the output follows the order of files however the tasks finish.
// A file that cannot be read or gives no score leaves its slot empty and drops out.
std::vector<Rtmsstats> computescores(const std::vector<std::string>& files,
                                     std::int64_t rememberpastwindows,
                                     std::int64_t patternscorethreshold,
                                     const std::string& entitytopic, std::int64_t n) {
  core::log_info("[computescores]");
  std::vector<std::optional<Rtmsstats>> slots(files.size());
  core::rethrow_first(core::run_bounded(files.size(), kLeafThreads, [&](std::size_t i) {
    // Held until the task ends: the rewrite below is based on the text read here, and a line added
    // in between would be lost.
    FileLock lock(files[i]);
    std::string text;
    if (!read_file(files[i], text)) return;
    Scored sc = score_lines(file_lines(text), n, rememberpastwindows, patternscorethreshold,
                            entitytopic, files[i]);
    if (sc.trim) {
      std::string out;
      for (const auto& l : sc.kept) out += l + "\n";
      // A file that cannot be rewritten stays as it is; its score still goes out.
      if (out != text) replace_file(files[i], out);
    }
    if (sc.produced) slots[i] = std::move(sc.stats);
  }));
  std::vector<Rtmsstats> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

// The JSON is put together by hand, so text values need escape_text to keep the quotes balanced.
// Computed scores are raw sums and final ones are ratios: ten results of 1 in 50 windows give
// "10.00" and "0.20".
std::string score_message(const Rtmsstats& s, std::string_view escaped_search,
                          const ScoreMessageTimes& t) {
  using json::escape_text;
  const std::string topicid = "topicid" + s.topicid + "_" + s.topic;
  std::string m = "{\"hyperprediction\":\"" + escape_text(s.rtmsscore) + "\"";
  m += ",\"Entity\":\"" + escape_text(s.mainuid) + "\"";
  m += ",\"Maintopic\":\"" + escape_text(s.entitytopic) + "\"";
  m += ",\"Topicid\":\"" + escape_text(topicid) + "\"";
  m += ",\"Topic\":\"" + escape_text(s.topic) + "\"";
  m += ",\"Type\":\"External\",\"ProducerId\":\"RTMS\"";
  m += ",\"TimeStamp\":\"" + escape_text(t.timestamp) + "\"";
  m += ",\"Unixtime\":" + std::to_string(t.unixtime);
  m += ",\"kafkakey\":\"" + escape_text(t.key) + "\"";
  m += ",\"Preprocesstype\":\"rtms\", ";
  m += "\"UserSearchValues\":\"";
  // Already escaped by the caller; a second pass would double its backslashes.
  m += escaped_search;
  m += "\"";
  m += ",\"SearchTextFound\":\"" + escape_text(s.searchtext) + "\"";
  m += ",\"FinalAttackScore\":\"" + escape_text(s.mascore) + "\"";
  m += ",\"FinalPatternScore\":\"" + escape_text(s.mpsscore) + "\"";
  m += ",\"ComputedAttackScore\":\"" + escape_text(s.ascore) + "\"";
  m += ",\"ComputedPatternScore\":\"" + escape_text(s.psscore) + "\"";
  m += ",\"RTMSSCORE\":\"" + escape_text(s.rtmsscore) + "\"";
  m += ",\"NumAttackWindowsFound\":\"" + escape_text(s.numaswindows) + "\"";
  m += ",\"NumPatternWindowsFound\":\"" + escape_text(s.numpswindows) + "\"";
  m += ",\"Filename\":\"" + escape_text(s.filename) + "\"";
  m += ",\"QELComment\":\"" + escape_text(s.comment) + "\"";
  m += ",\"ActivityLevel\":\"" + escape_text(s.activitylevel) + "\"";
  m += ",\"RememberPastWindows\":\"" + escape_text(s.remthresh) + "\"";
  m += ",\"PatternThreshold\":\"" + escape_text(s.patthresh) + "\"";
  m += ",\"SearchEntity\":\"" + escape_text(s.searchdash) + "\"}";
  return m;
}

// The search text is the same in all messages, so it is escaped once, before the tasks start. send
// and times are called from concurrent tasks and must allow that. A failed send is counted and
// logged, and the other messages still go out.
int sendrtmstokafka(const std::vector<Rtmsstats>& stats, const std::string& topic,
                    std::string_view searchtext, const ScoreSend& send,
                    const std::function<ScoreMessageTimes()>& times) {
  core::log_info("[sendrtmstokafka]");
  const std::string escaped = json::escape_text(common::trim_white_space(searchtext));
  std::atomic<int> failed{0};
  core::rethrow_first(core::run_bounded(stats.size(), kLeafThreads, [&](std::size_t i) {
    // Taken once per message, so the key inside the JSON and the key given to send agree.
    const ScoreMessageTimes t = times();
    const std::string message = score_message(stats[i], escaped, t);
    const std::string topicid = "topicid" + stats[i].topicid + "_" + stats[i].topic;
    const kafka::SendResult r = send(topic, message, t.key);
    if (r.failed()) {
      failed++;
      core::log_error("sendrtmstokafka Cannot write to Topic=" + topic +
                      " with Topicid=" + topicid);
      return;
    }
    core::log_info("sendrtmstokafka Success writing to Topic=" + topic + " with Topicid=" + topicid,
                   core::LogGate::None);
    core::log_plain(message, core::LogGate::Quiet);
  }));
  return failed;
}

}  // namespace tarvo::anomaly::rtms
