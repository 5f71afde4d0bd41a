/*
 * Reads, checks and replaces the JSON rule files of the consumer and producer sides. On the
 * reading path a file's text becomes a list of rules plus warnings, so one bad entry does not lose
 * the others. On the upload path read_upload splits off the token, and store_rules writes the
 * document without it to the file of each side whose list it carries. One mutex covers both the
 * file read and the whole replacement, so within the process a check never reads between two
 * renames.
 */
#include "alerts/rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/number_text.hpp"
#include "common/text.hpp"
#include "core/files.hpp"

namespace tarvo::alerts {
namespace {

// Taken by read_rule_file and store_rules. It is not recursive, so neither may call the other
// while holding it.
std::mutex g_upload_mu;

// The text of a rule value as the checks read it: a string's content, for
// number keys also a number as written canonically, "" for a missing value or
// null; nullopt for a value of another type.
std::optional<std::string> value_text(const json::Value& rule, std::string_view key,
                                      bool number_allowed) {
  // For "Days", 30 and "30" both give the text 30, null or a missing key gives an empty text, and
  // true gives nullopt. A number that cannot be written also ends as nullopt.
  const auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (number_allowed && it->is_number()) {
    auto written = json::write(*it);
    if (written) return *written;
  }
  return std::nullopt;
}

Rule read_rule(const json::Value& v, std::size_t position) {
  Rule r;
  r.position = position;
  auto take = [&](std::string_view key, std::string& into, bool number_allowed) {
    auto text = value_text(v, key, number_allowed);
    if (text) {
      into = std::move(*text);
    } else {
      // The field keeps its initial value and the key is noted, so wrong_type_text can later tell
      // a wrong type from a missing value.
      r.wrong_keys.emplace_back(key);
    }
  };
  take("Action", r.action, false);
  take("Days", r.days_text, true);
  take("Email", r.email, false);
  take("Url", r.url, false);
  take("MB", r.mb_text, true);
  // Must follow the take calls, which fill the texts. A Days of 1.5 is kept as text but is no
  // whole number, so days becomes 0.
  r.days = whole_or_zero(r.days_text);
  r.mb = whole_or_zero(r.mb_text);
  return r;
}

// A temporary file beside `target`, holding `text`, 0644; its path.
std::expected<std::string, std::string> write_temp(const std::string& target,
                                                   const std::string& text) {
  auto temp = core::write_temp_beside(target, text, {.mode = 0644, .sync = true});
  if (temp) return std::move(*temp);
  // The message names the target rather than the temporary file, and any step other than "create"
  // is reported as a write.
  const auto& e = temp.error();
  return std::unexpected((e.step == "create" ? "create " : "write ") + target + ": " +
                         common::errno_text(e.err));
}

}  // namespace

std::int64_t whole_or_zero(std::string_view s) {
  return common::parse_whole(s).value_or(0);
}

// Empty when none of the used keys is wrong, so keys a check does not use cause no complaint. With
// "Days" and "Email" wrong and both used, the text is: "Days", "Email" have a value of the wrong
// type.
std::string wrong_type_text(const Rule& rule, std::initializer_list<std::string_view> used) {
  std::string out;
  std::size_t n = 0;
  for (const auto& key : rule.wrong_keys) {
    bool wanted = false;
    for (auto u : used) wanted = wanted || u == key;
    if (!wanted) continue;
    out += (n++ == 0 ? "\"" : ", \"") + key + "\"";
  }
  if (n == 0) return out;
  return out + (n == 1 ? " has" : " have") + " a value of the wrong type";
}

std::string_view rule_file_name(Side side) {
  return side == Side::consumer ? kConsumerRuleFile : kProducerRuleFile;
}

std::expected<RuleFile, RuleFileError> parse_rule_file(std::string_view text, Side side) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::unexpected(RuleFileError::not_object);
  RuleFile out;
  if (auto dash = value_text(*doc, "Dashurl", false)) out.dashurl = std::move(*dash);
  const std::string_view list = side == Side::consumer ? kConsumerRuleList : kProducerRuleList;
  const auto it = doc->find(list);
  // A missing or null list is an ordinary empty rule set and gives no warning, unlike a value of
  // another type below.
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array()) {
    out.warnings.push_back("\"" + std::string(list) + "\" is not a list of rules");
    return out;
  }
  std::size_t position = 0;
  for (const auto& v : *it) {
    // Counted before the type test, so positions match the document: in a list of rule, 5, rule
    // the kept rules have positions 1 and 3, and the warning names rule 2.
    ++position;
    if (!v.is_object()) {
      out.warnings.push_back("rule " + std::to_string(position) + " of \"" + std::string(list) +
                             "\" is not an object");
      continue;
    }
    out.rules.push_back(read_rule(v, position));
  }
  return out;
}

std::expected<RuleFile, RuleFileError> read_rule_file(Side side) {
  std::string text;
  {
    // Read under the upload lock: a rule file is only ever replaced by a
    // rename, but holding the lock also orders a check after an upload that
    // has already answered.
    std::lock_guard lock(g_upload_mu);
    std::ifstream in{std::string(rule_file_name(side)), std::ios::binary};
    if (!in) return std::unexpected(RuleFileError::missing);
    std::stringstream s;
    // An empty file sets the fail bit on s, not on in, and leaves the text empty; parse_rule_file
    // then reports not_object instead of missing.
    s << in.rdbuf();
    if (in.bad()) return std::unexpected(RuleFileError::missing);
    text = s.str();
  }
  return parse_rule_file(text, side);
}

std::expected<Upload, UploadError> read_upload(std::string_view body) {
  // Tested before parsing, so an oversized body costs no parse. A body of exactly the limit is
  // accepted.
  if (body.size() > kMaxRuleDocumentBytes)
    return std::unexpected(UploadError{UploadErrorKind::too_large,
                                       "the rule document holds " + std::to_string(body.size()) +
                                           " bytes, more than " +
                                           std::to_string(kMaxRuleDocumentBytes)});
  auto doc = json::parse(body);
  if (!doc || !doc->is_object())
    return std::unexpected(UploadError{UploadErrorKind::not_object, "Cannot read JSON"});
  Upload up;
  up.document = std::move(*doc);
  const auto it = up.document.find("Token");
  if (it != up.document.end()) {
    // A numeric token is taken as its written text. A value of any other type leaves the token
    // empty, as a missing one does.
    if (it->is_string()) {
      up.token = it->get<std::string>();
    } else if (it->is_number()) {
      if (auto w = json::write(*it)) up.token = *w;
    }
  }
  return up;
}

std::expected<std::string, UploadError> rule_file_text(const json::Value& document) {
  // Works on a copy because the caller still needs its document; the erase keeps the upload's
  // token out of the stored files.
  json::Value copy = document;
  copy.erase("Token");
  auto written = json::write(copy);
  if (!written)
    return std::unexpected(UploadError{UploadErrorKind::not_writable, written.error().message});
  return *written;
}

bool carries_list(const json::Value& document, std::string_view list) {
  const auto it = document.find(list);
  if (it == document.end() || it->is_null()) return false;
  // Only an empty string is turned down here. An empty list [] counts as carried, so uploading it
  // replaces the file and leaves that side without rules.
  return !(it->is_string() && it->get<std::string>().empty());
}

std::expected<void, StoreError> store_rules(const json::Value& document) {
  auto text = rule_file_text(document);
  if (!text) return std::unexpected(StoreError{StoreErrorKind::not_writable, text.error().message});
  std::vector<std::string> targets;
  // Each target receives the same full text, even when it holds both lists; parse_rule_file picks
  // the list of its own side.
  if (carries_list(document, kConsumerRuleList)) targets.emplace_back(kConsumerRuleFile);
  if (carries_list(document, kProducerRuleList)) targets.emplace_back(kProducerRuleFile);

  std::lock_guard lock(g_upload_mu);
  // Something other than a file in a rule file's place would fail its rename
  // after the other file was replaced: refuse before writing anything.
  for (const auto& target : targets) {
    // lstat does not follow links, so a symbolic link in the file's place is refused too. A target
    // that does not exist yet passes, which lets a first upload create it.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(StoreError{StoreErrorKind::write_failed, target + " is not a file"});
  }
  std::vector<std::string> temps;
  // All temporary files are complete before the first rename, so a failed write, such as on a full
  // disk, leaves both old rule files as they were.
  for (const auto& target : targets) {
    auto temp = write_temp(target, *text);
    if (!temp) {
      for (const auto& t : temps) ::unlink(t.c_str());
      return std::unexpected(StoreError{StoreErrorKind::write_failed, temp.error()});
    }
    temps.push_back(*temp);
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (::rename(temps[i].c_str(), targets[i].c_str()) != 0) {
      // Saved first because unlink may overwrite errno. Cleanup starts at i, since the earlier
      // temporary files have already become rule files and stay in place.
      const int err = errno;
      for (std::size_t j = i; j < temps.size(); ++j) ::unlink(temps[j].c_str());
      return std::unexpected(StoreError{StoreErrorKind::write_failed,
                                        "rename " + targets[i] + ": " + common::errno_text(err)});
    }
  }
  return {};
}

}  // namespace tarvo::alerts
