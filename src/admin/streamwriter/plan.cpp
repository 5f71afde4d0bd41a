// The request side of the stream writer: lists, checks, credentials, filter.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "admin/streamwriter/streamwriter.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"

namespace tarvo::admin::streamwriter {

namespace {

// A whole number, or 0 for any other text (the lists' rule).
std::int64_t number_or_zero(const std::string& text) {
  return common::parse_whole(text).value_or(0);
}

// Entry k of a ":"-list as an integer when the list has `count` entries and
// the entry is a single number; 0 otherwise.
int entry_number(const std::vector<std::string>& list, std::size_t k, std::size_t count) {
  // A partitions entry that holds counts for several topics, such as "3,6", is not a single number
  // and gives 0 here; plan_copy reads those topic by topic further down.
  if (list.size() != count || k >= list.size()) return 0;
  return static_cast<int>(common::parse_whole(list[k]).value_or(0));
}

// Logs and returns the same text, so the log and the caller's answer agree; plan_copy wraps the
// result in std::unexpected.
CopyFailure refuse(const std::string& message) {
  core::log_error("writestreamtobrokers " + message);
  return CopyFailure{message};
}

}  // namespace

// Splits at the first colon, so a password may contain colons itself: "u:x:y" gives user "u" and
// password "x:y". An entry without a colon gives nullopt, but an empty user or password is
// accepted.
std::optional<Credentials> credentials_for(const std::string& entry, const std::string& address) {
  const auto colon = entry.find(':');
  if (colon == std::string::npos) return std::nullopt;
  Credentials c{entry.substr(0, colon), entry.substr(colon + 1)};
  // The service's own credentials go only to the clusters it is configured for.
  const auto bootstrap = common::split(core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS"), ',');
  // The address must equal a configured one character for character. User and password are filled
  // in separately: ":" takes both from the settings, "u:" keeps its user and takes the password
  // alone.
  if (std::find(bootstrap.begin(), bootstrap.end(), address) != bootstrap.end()) {
    if (c.user.empty()) c.user = core::setting("CLOUD_USERNAME");
    if (c.password.empty()) c.password = core::setting("CLOUD_PASSWORD");
  }
  return c;
}

// The lists are matched by position, so their lengths are checked before any loop indexes them by
// k. A length mismatch refuses the whole call, while a bad credentials entry drops just its own
// pair.
std::expected<CopyPlan, CopyFailure> plan_copy(const WriteStreamRequest& r) {
  const auto from = common::split(r.brokerlistfrom, ',');
  const auto to = common::split(r.brokerlistto, ',');
  const auto tlsfrom = common::split(r.enabletlsfrom, ':');
  const auto tlsto = common::split(r.enabletlsto, ':');
  const auto saslfrom = common::split(r.saslfrom, ':');
  const auto saslto = common::split(r.saslto, ':');
  const auto compfrom = common::split(r.compressionfrom, ':');
  const auto compto = common::split(r.compressionto, ':');
  const auto credfrom = common::split(r.brokercloudusernamepassfrom, ',');
  const auto credto = common::split(r.brokercloudusernamepassto, ',');
  const auto repfrom = common::split(r.replicationfactorfrom, ':');
  const auto repto = common::split(r.replicationfactorto, ':');
  const auto parts = common::split(r.partitions, ':');
  const std::size_t n = from.size();

  // partitions and the replication lists are left out of these checks: without a topiclist they
  // are optional, and entry_number turns a missing one into 0.
  if (tlsfrom.size() != n || saslfrom.size() != n || compfrom.size() != n || credfrom.size() != n)
    return std::unexpected(
        refuse("Brokerfrom must equal enabletlsfromarr,saslfromarr,compressionfromarr,"
               "brokercloudusernamepassfromarr"));
  if (to.size() != n)
    return std::unexpected(refuse("Length of brokersfrom and brokersto must be equal."));
  if (tlsto.size() != n || saslto.size() != n || compto.size() != n || credto.size() != n)
    return std::unexpected(
        refuse("Brokerto must equal enabletlstoarr,sasltoarr,compressiontoarr,"
               "brokercloudusernamepasstoarr"));
  for (const auto& a : from)
    if (std::find(to.begin(), to.end(), a) != to.end())
      return std::unexpected(
          refuse("A broker in the From list exists in the To list.  This is not allowed: " + a));
  // A source listed twice would pair with two targets while its topics are
  // copied to one of them only.
  std::set<std::string> seen;
  for (const auto& a : from)
    if (!seen.insert(a).second)
      return std::unexpected(refuse("A broker is listed twice in the From list: " + a));

  CopyPlan plan;
  plan.changepartitionperc = r.changepartitionperc;
  plan.filter = r.filter;
  plan.servicenamefrom = r.servicenamefrom;
  plan.servicenameto = r.servicenameto;
  // Source and target are pushed together or not at all, so sources[i] and targets[i] stay a pair.
  // After a dropped pair, their index no longer equals k.
  for (std::size_t k = 0; k < n; k++) {
    auto src = credentials_for(credfrom[k], from[k]);
    auto dst = credentials_for(credto[k], to[k]);
    if (!src || !dst) {
      // The entry itself holds a password: it is never logged.
      core::log_error("writestreamtobrokers broker user and passwords seems incorrect");
      continue;
    }
    ClusterSettings s;
    s.address = from[k];
    s.security = static_cast<int>(number_or_zero(tlsfrom[k]));
    s.sasl = saslfrom[k];
    s.compression = compfrom[k];
    s.user = src->user;
    s.password = src->password;
    s.replication = entry_number(repfrom, k, n);
    s.partition = entry_number(parts, k, n);
    s.paired = to[k];
    ClusterSettings t;
    t.address = to[k];
    t.security = static_cast<int>(number_or_zero(tlsto[k]));
    t.sasl = saslto[k];
    t.compression = compto[k];
    t.user = dst->user;
    t.password = dst->password;
    // With a change of 0 this applies just the lower bound, so a missing or unreadable entry (0)
    // becomes 2.
    t.replication = target_replication(entry_number(repto, k, n), 0);
    t.partition = entry_number(parts, k, n);
    t.paired = from[k];
    plan.sources.push_back(std::move(s));
    plan.targets.push_back(std::move(t));
  }
  if (plan.sources.empty())
    return std::unexpected(
        refuse("There is an error with the broker from and broker to information"));

  // Colons separate the clusters and commas the topics of one cluster. With topiclist "a,b:c" and
  // partitions "3,6:1", the first source has a with 3 and b with 6 partitions, and the second has
  // c with 1.
  if (!r.topiclist.empty()) {
    const auto topics = common::split(r.topiclist, ':');
    if (topics.size() != n || parts.size() != n || repfrom.size() != n)
      return std::unexpected(refuse("source broker list must equal partition and replication"));
    std::vector<std::vector<CopyPlan::Listed>> listed;
    // Skips the same positions as the loop above, so listed[i] belongs to plan.sources[i]. Finding
    // a source by its address is unambiguous because duplicates were refused earlier.
    for (std::size_t k = 0; k < n; k++) {
      // Only the sources kept above.
      if (std::none_of(plan.sources.begin(), plan.sources.end(),
                       [&](const ClusterSettings& c) { return c.address == from[k]; }))
        continue;
      const auto names = common::split(topics[k], ',');
      const auto counts = common::split(parts[k], ',');
      const auto reps = common::split(repfrom[k], ',');
      std::vector<CopyPlan::Listed> entries;
      for (std::size_t t = 0; t < names.size(); t++) {
        if (names[t].empty()) continue;  // "a,,b" or a trailing comma names no topic
        // A topic the caller named but gave no usable count or replication
        // entry would be passed over and the call would answer as if it had
        // been copied: it is refused instead, naming what is missing.
        const std::string whose = "topic=" + names[t] + " of " + from[k];
        // The position t also counts empty names: for "a,,b" the count of b is the third entry,
        // not the second.
        const auto count = t < counts.size() ? common::parse_whole_int(counts[t]) : std::nullopt;
        if (!count || *count < 1)
          return std::unexpected(refuse("partitions gives no partition count for " + whose +
                                        " (a whole number of at least 1 for each topic of "
                                        "topiclist, in the same order)"));
        if (t >= reps.size())
          return std::unexpected(refuse("replicationfactorfrom gives no replication factor for " +
                                        whose +
                                        " (one for each topic of topiclist, in the same order)"));
        // Filtering comes after the checks, so a topic the filter would drop still refuses the
        // call when its count or replication entry is missing.
        if (!checktopicfilter(r.filter, names[t])) continue;
        entries.push_back({names[t], counts[t], reps[t]});
      }
      // Pushed even when no topic passed the filter; leaving it out would shift the lists of the
      // sources after it.
      listed.push_back(std::move(entries));
    }
    plan.listed = std::move(listed);
  }
  return plan;
}

// The filter reads "terms:logic:position", and case is ignored. "ord,pay:0:1" passes "My-Orders",
// since any one term found anywhere is enough. A filter with fewer than three fields passes no
// topic.
bool checktopicfilter(const std::string& filter, const std::string& topic) {
  if (filter.empty()) return true;
  const auto parts = common::split(filter, ':');
  if (parts.size() < 3) return false;
  const auto terms = common::split(parts[0], ',');
  // Unreadable text counts as 0, which means any term for the logic and a prefix match for the
  // position.
  const std::int64_t logic = number_or_zero(parts[1]);
  const std::int64_t pos = number_or_zero(parts[2]);
  const std::string name = common::ascii_lower(topic);
  auto matches = [&](const std::string& raw) {
    const std::string term = common::ascii_lower(raw);
    // An empty term fits every name: it lets all topics through when any term will do, and changes
    // nothing when all must match.
    if (term.empty()) return true;
    if (pos == 0) return name.starts_with(term);
    if (pos == 1) return name.find(term) != std::string::npos;
    return name.ends_with(term);
  };
  if (logic == 1) return std::all_of(terms.begin(), terms.end(), matches);
  return std::any_of(terms.begin(), terms.end(), matches);
}

// Adds perc percent, rounded up, and never shrinks a topic: 3 partitions at 50 % give 1.5, rounded
// to 2, so 5 in total.
int target_partitions(int n, std::int64_t perc) {
  if (perc <= 0) return n;
  // In this order: the share first, then times n (100 at 7 % gives 108).
  const double extra = std::ceil(static_cast<double>(perc) / 100.0 * n);
  const int total = static_cast<int>(std::ceil(n + extra));
  // Matters for n = 0 with a positive perc, where the sum is 0.
  return std::max(total, 1);
}

// The result is never below 2: r = 1 with change 0 gives 2, and so does r = 3 with change -2.
int target_replication(int r, int change) {
  return std::max(r + change, 2);
}

// Takes records newest first and returns true while it needs older ones. Records that are not JSON
// objects or lack a SourceLastoffsets string are passed over. Once it returns false, decided_ is
// set and further records are ignored.
bool ResumeScan::take(std::string_view record) {
  if (decided_) return false;
  auto doc = json::parse(record, json::Numbers::exact_integers);
  if (!doc || !doc->is_object()) return true;
  auto lo = doc->find("SourceLastoffsets");
  auto fo = doc->find("FromOffset");
  if (lo == doc->end() || !lo->is_string()) return true;
  const std::string& ranges = lo->get_ref<const std::string&>();
  // The first usable record names the newest call by its ranges text. For partition 1, "0_9:0_41"
  // yields the pair "0_41" and so a cap_ of 41. A partition outside the list, or a pair without a
  // second number, decides on -1.
  if (!call_) {
    call_ = ranges;
    const auto entries = common::split(ranges, ':');
    if (partition_ < 0 || static_cast<std::size_t>(partition_) >= entries.size()) {
      decided_ = -1;
      return false;
    }
    const auto pair = common::split(entries[partition_], '_');
    cap_ = pair.size() < 2 ? -1 : number_or_zero(pair[1]);
    if (cap_ < 0) {
      decided_ = -1;
      return false;
    }
  } else if (ranges != *call_) {
    // An older call: the newest one's records are all seen.
    decided_ = std::min(best_, cap_);
    return false;
  }
  // Taking the maximum means the records of one call need not come in falling order of offset.
  if (fo != doc->end() && fo->is_number_integer()) best_ = std::max(best_, fo->get<std::int64_t>());
  // The answer is limited to cap_ anyway, so older records could not change it.
  if (best_ >= cap_) {
    decided_ = cap_;
    return false;
  }
  return true;
}

// Before a decision this is just the best so far, which is final only if no older record remains
// to be read.
std::int64_t ResumeScan::answer() const {
  return decided_ ? *decided_ : std::min(best_, cap_);
}

// Needs the newest record first, since the first usable one fixes which call is looked at. A
// decision reached early stands even when the list is incomplete.
std::optional<std::int64_t> resume_offset(const std::vector<std::string>& newest_first,
                                          int partition, bool complete) {
  ResumeScan scan(partition);
  for (const auto& text : newest_first)
    if (!scan.take(text)) return scan.answer();
  // The list ended while older records of the same call may remain, and one of them could hold a
  // higher offset, so no answer is given.
  if (!complete) return std::nullopt;
  return scan.answer();
}

}  // namespace tarvo::admin::streamwriter
