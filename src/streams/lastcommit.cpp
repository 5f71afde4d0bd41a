/*
 * Remembers, in a MySQL table, the last offset handled for a cluster, topic and partition, and
 * fits the next offset window to it. checkstorecommit reads the stored offset, reports whether the
 * given one equals it, and otherwise writes the new one if checkwindowsize agrees; reading and
 * writing happen under one lock so that two checks of the same key in this process cannot
 * interleave. adjustoffsets takes a stored offset, with -1 for none, and turns it into window
 * bounds and a verdict on whether the window may be processed. That verdict also depends on two
 * counters shared by all topics and partitions of the process.
 */
#include "streams/lastcommit.hpp"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "common/number_text.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "persist/qeltable.hpp"

namespace tarvo::streams {
namespace {

// Formats in two passes: the first snprintf only measures, the second writes. The size passed is
// one more than the string's, because snprintf also writes a terminator, which lands on the
// string's own. A formatting error gives an empty string. Arguments must match the format exactly,
// so strings go in as c_str().
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// ---- locks of the check-and-store step ------------------------------------------

std::atomic<CommitLocking> g_locking{CommitLocking::per_key};

std::mutex& global_commit_mutex() {
  static std::mutex m;
  return m;
}

// One mutex per key while some check of that key runs; removed when unused.
class KeyedLocks {
 public:
  class Guard {
   public:
    // Counts itself as a user under mu_, then waits for the key's mutex after mu_ is released, so
    // waiting on one key does not hold up the others. The pointer stays valid meanwhile: a counted
    // entry is not erased, and unordered_map does not move its elements when it rehashes.
    Guard(KeyedLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      std::mutex* m;
      {
        std::lock_guard lk(owner_.mu_);
        auto& e = owner_.entries_[key_];
        ++e.users;
        m = &e.m;
      }
      m->lock();
      held_ = m;
    }
    // The key's mutex is unlocked before the entry can be erased, since destroying a locked mutex
    // is undefined. This guard's own count keeps the entry alive until the decrement, so find
    // succeeds, and the last user removes it.
    ~Guard() {
      held_->unlock();
      std::lock_guard lk(owner_.mu_);
      auto it = owner_.entries_.find(key_);
      if (--it->second.users == 0) owner_.entries_.erase(it);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedLocks& owner_;
    std::string key_;
    std::mutex* held_ = nullptr;
  };

 private:
  struct Entry {
    std::mutex m;
    int users = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

KeyedLocks& keyed_locks() {
  static KeyedLocks locks;
  return locks;
}

// ---- window counters -------------------------------------------------------------

std::mutex g_counters_mu;
// Calls of adjustoffsets since the count was last reset, including those whose window was full.
int g_MAXROWSCHECK = 0;
// Holds the end of the window the previous call arrived at, after any shortening, not the
// mainlastoffset it was given.
std::int64_t g_PREVMAINLASTOFFSET = 0;

constexpr const char* kNoOverlap =
    "NO OVERLAPPING SLIDING TIME WINDOW REQUIREMENT IS SET - SLIDING TIME WINDOWS WILL NOT "
    "OVERLAP.";
constexpr const char* kMayOverlap =
    "OVERLAPPING SLIDING TIME WINDOW IS NOT SET - SLIDING TIME WINDOWS MAY OVERLAP.";

// The caller must hold the lock for this key, because the read and the write are separate
// statements. Gives {1, S} when L is already stored, {0, S} when another offset S was stored, and
// {0, -1} when no row was found. S is the value from before any update.
StoredCommit check_locked(persist::Handle& db, const std::string& cluster, const std::string& topic,
                          int partition, std::int64_t L, int maxrows,
                          const LastCommitSettings& settings) {
  const std::string part = std::to_string(partition);
  const std::string sql =
      "SELECT DISTINCT `IDENTIFIER` FROM {QELID} WHERE `DSN`=? AND `LOCATION`=? AND `OEM`=? AND "
      "`QELID`=-1";
  std::vector<persist::Param> params{cluster, topic, part};
  auto stored = persist::rawQuerygeneral(db, sql, params);
  // A failed read continues below as if there were no row, so the offset is still offered for
  // insertion.
  if (!stored) {
    // The table may be missing (a database made by hand): create it so the
    // next store succeeds instead of failing on every read.
    (void)persist::createQELTable(db);
  }
  if (stored && !stored->empty()) {
    // Text that is not a whole number counts as offset 0, so the gap checked next is L itself.
    std::int64_t S = tarvo::common::parse_whole(stored->front()).value_or(0);
    if (S == L) return {1, S};
    if (checkwindowsize(cluster, topic, S, L, maxrows, settings.NOWINDOWOVERLAP).ok == 1) {
      tarvo::core::log_info("checkstorecommit  For Cluster:" + cluster + " Topic:" + topic +
                            " Updating Partition:Offset: " + part + ":" + std::to_string(L) +
                            ", Previous Partition:Offset: " + part + ":" + std::to_string(S));
      persist::doupdaterec(db, cluster, topic, part, std::to_string(L), 0);
    }
    return {0, S};
  }
  // With no row the window is measured from 0: under NOWINDOWOVERLAP "1" and maxrows 50, a first
  // offset of 49 is not inserted, while 50 is.
  if (checkwindowsize(cluster, topic, 0, L, maxrows, settings.NOWINDOWOVERLAP).ok == 1) {
    tarvo::core::log_info("checkstorecommit For Cluster:" + cluster + " Topic:" + topic +
                          " Inserting Partition:Offset: " + part + ":" + std::to_string(L));
    persist::doupdaterec(db, cluster, topic, part, std::to_string(L), 1);
  }
  return {0, -1};
}

}  // namespace

LastCommitSettings LastCommitSettings::current() {
  LastCommitSettings s;
  s.WRITELASTCOMMIT = tarvo::core::setting("WRITELASTCOMMIT");
  s.NOWINDOWOVERLAP = tarvo::core::setting("NOWINDOWOVERLAP");
  s.KAFKA_CONNECT_BOOTSTRAP_SERVERS = tarvo::core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  s.mysql = persist::mysql_config_from_settings();
  return s;
}

// An empty name and the configured server list, give or take outer blanks, both yield the
// configured text exactly as set. That way they share one row and one lock key.
std::string lastcommit_cluster(const std::string& kafkacluster,
                               const LastCommitSettings& settings) {
  std::string asked(common::trim_blanks_and_tabs(kafkacluster));
  if (asked.empty() ||
      asked == common::trim_blanks_and_tabs(settings.KAFKA_CONNECT_BOOTSTRAP_SERVERS))
    return settings.KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  return asked;
}

StoredCommit checkstorecommit(const std::string& kafkacluster, const std::string& topic,
                              int enabletls, int partition, std::int64_t offset, int numpartitions,
                              int maxrows) {
  return checkstorecommit(kafkacluster, topic, enabletls, partition, offset, numpartitions, maxrows,
                          LastCommitSettings::current());
}

StoredCommit checkstorecommit(const std::string& kafkacluster, const std::string& topic,
                              int enabletls, int partition, std::int64_t offset, int numpartitions,
                              int maxrows, const LastCommitSettings& settings) {
  return checkstorecommit(
      CommitCheck{kafkacluster, topic, enabletls, partition, offset, numpartitions, maxrows},
      settings);
}

// Two cases return before the database is opened: a WRITELASTCOMMIT other than "1" gives {0, -1},
// and offset 0 gives {1, -1}, the same first value as an offset already stored. A failed open also
// gives {0, -1}, so callers cannot tell it from a missing row.
StoredCommit checkstorecommit(const CommitCheck& check, const LastCommitSettings& settings) {
  const auto& [kafkacluster, topic, enabletls, partition, offset, numpartitions, maxrows] = check;
  if (settings.WRITELASTCOMMIT != "1") return {0, -1};
  tarvo::core::log_info("checkstorecommit");
  if (offset == 0) {
    tarvo::core::log_warn("checkstorecommit Offset = 0 will not commit.", core::LogGate::Quiet);
    return {1, -1};
  }
  // Opened before any lock is taken, so a slow connection does not make other checks wait.
  auto db = persist::opendb(settings.mysql);
  if (!db) {
    tarvo::core::log_error(
        "checkstorecommit Problem Opening MySQL DB: " + db.error().text + " - Aborting.",
        core::LogGate::None, core::Ship::Stream);
    return {0, -1};
  }
  const std::string cluster = lastcommit_cluster(kafkacluster, settings);
  if (g_locking.load() == CommitLocking::global) {
    std::lock_guard lk(global_commit_mutex());
    return check_locked(*db, cluster, topic, partition, offset, maxrows, settings);
  }
  // The key joins its parts with NUL, which none of them can hold unnoticed.
  std::string key = cluster;
  // Without a separator, topic "b1" with partition 2 and topic "b" with partition 12 would share a
  // key on the same cluster.
  key += '\0';
  key += topic;
  key += '\0';
  key += std::to_string(partition);
  KeyedLocks::Guard guard(keyed_locks(), std::move(key));
  return check_locked(*db, cluster, topic, partition, offset, maxrows, settings);
}

// Unless NOWINDOWOVERLAP is "1", any offset passes and the gap is reported as -1 without being
// computed. Otherwise the gap must reach maxrows: stored 100 and maxrows 50 refuse 149 (gap 49)
// and accept 150.
WindowCheck checkwindowsize(const std::string& kafkacluster, const std::string& topic,
                            std::int64_t storedoffset, std::int64_t offset, int maxrows,
                            const std::string& NOWINDOWOVERLAP) {
  if (NOWINDOWOVERLAP != "1") return {1, -1};
  const std::int64_t gap = offset - storedoffset;
  std::string text = "checkwindowsize Checking window size: ";
  if (gap < maxrows) {
    text +=
        format("kafkacluster:%s,topic:%s,Storedoffset=%" PRId64 ", currentoffset=%" PRId64
               ", maxrows=%d. The windowsize is: %" PRId64 ", it needs to be %d ",
               kafkacluster.c_str(), topic.c_str(), storedoffset, offset, maxrows, gap, maxrows);
  } else {
    text += format("kafkacluster:%s,topic:%s,Storedoffset=%" PRId64 ", currentoffset=%" PRId64
                   ", maxrows=%d. The windowsize is: %" PRId64 ", and its GOOD.",
                   kafkacluster.c_str(), topic.c_str(), storedoffset, offset, maxrows, gap);
  }
  tarvo::core::log_info(text);
  return gap < maxrows ? WindowCheck{0, gap} : WindowCheck{1, gap};
}

AdjustedWindow adjustoffsets(std::int64_t storedoffset, std::int64_t mainoffset,
                             std::int64_t mainlastoffset, int partition, int maxrows,
                             const std::string& topic) {
  return adjustoffsets(storedoffset, mainoffset, mainlastoffset, partition, maxrows, topic,
                       tarvo::core::setting("NOWINDOWOVERLAP"));
}

AdjustedWindow adjustoffsets(std::int64_t storedoffset, std::int64_t mainoffset,
                             std::int64_t mainlastoffset, int partition, int maxrows,
                             const std::string& topic, const std::string& NOWINDOWOVERLAP) {
  return adjustoffsets(
      WindowAdjustment{storedoffset, mainoffset, mainlastoffset, partition, maxrows, topic},
      NOWINDOWOVERLAP);
}

// Both bounds are inclusive. With stored offset 100, maxrows 50 and mainlastoffset 500, the window
// is 101 to 151, size 51; with mainlastoffset 130 it is 101 to 130, size 30, which is short.
AdjustedWindow adjustoffsets(const WindowAdjustment& window, const std::string& NOWINDOWOVERLAP) {
  const auto& [storedoffset, mainoffset, mainlastoffset, partition, maxrows, topic] = window;
  const bool no_overlap = NOWINDOWOVERLAP == "1";
  const std::int64_t S = storedoffset;
  AdjustedWindow a{mainoffset, mainlastoffset, 0, maxrows};
  // When overlap is allowed and the stored offset has reached mainoffset, the bounds stay as
  // passed in.
  if (no_overlap || S < mainoffset) {
    // With nothing stored, the window starts at mainoffset instead of at 0.
    if (S != -1) a.start = S + 1;
    a.end = std::min(mainlastoffset, a.start + maxrows);
    a.size = static_cast<int>(a.end - a.start + 1);
  }
  {
    std::lock_guard lk(g_counters_mu);
    ++g_MAXROWSCHECK;
    if (a.size >= maxrows) {
      a.rowsgood = 1;
    } else if (g_MAXROWSCHECK > 5 && a.end == g_PREVMAINLASTOFFSET) {
      a.rowsgood = 1;
      g_MAXROWSCHECK = 0;
    }
    g_PREVMAINLASTOFFSET = a.end;
  }
  std::string text = std::string("adjustoffsets ") + (no_overlap ? kNoOverlap : kMayOverlap);
  if (a.rowsgood == 1) {
    text += format(
        " Topic=%s: Previous sliding time window analysed in partition %d: from_offset=%" PRId64
        " - to_offset=%" PRId64
        ". New Sliding window analysed in partition %d:  from_offset=%" PRId64
        " - to_offset=%" PRId64 ", MAXROWS=%d, PREVIOUS STORED OFFSET=%" PRId64,
        topic.c_str(), partition, S - a.size, S, partition, a.start, a.end, a.size, S);
  } else {
    text +=
        format(" Topic=%s: Checking sliding window: from_offset=%" PRId64 " - to_offset=%" PRId64
               ".  This sliding window has a size of %d and is NOT equal to USER WINDOW SIZE of "
               "%d. Will SKIP "
               "processing and check again.  If window remains less than user window size it may "
               "be data is "
               "not flowing or you just have to wait...",
               topic.c_str(), a.start, a.end, a.size, maxrows);
  }
  tarvo::core::log_info(text);
  return a;
}

// Reads both counters under one lock, so the pair belongs to the same moment.
WindowCounters window_counters() {
  std::lock_guard lk(g_counters_mu);
  return {g_MAXROWSCHECK, g_PREVMAINLASTOFFSET};
}

void reset_window_counters_for_testing() {
  std::lock_guard lk(g_counters_mu);
  g_MAXROWSCHECK = 0;
  g_PREVMAINLASTOFFSET = 0;
}

// Each check reads the mode once. The global mutex and the key locks do not exclude each other, so
// switch only while no check is running.
void set_commit_locking(CommitLocking mode) {
  g_locking.store(mode);
}

namespace {
// Holds no state of its own. The streams:: prefix is needed in both methods: the bare name would
// find the member itself and recurse without end.
class MysqlLastCommits final : public LastCommits {
 public:
  StoredCommit checkstorecommit(const std::string& kafkacluster, const std::string& topic,
                                int enabletls, int partition, std::int64_t L, int numpartitions,
                                int maxrows) override {
    return streams::checkstorecommit(kafkacluster, topic, enabletls, partition, L, numpartitions,
                                     maxrows);
  }
  AdjustedWindow adjustoffsets(std::int64_t storedoffset, std::int64_t mainoffset,
                               std::int64_t mainlastoffset, int partition, int maxrows,
                               const std::string& topic) override {
    return streams::adjustoffsets(storedoffset, mainoffset, mainlastoffset, partition, maxrows,
                                  topic);
  }
};
}  // namespace

std::shared_ptr<LastCommits> mysql_last_commits() {
  static const std::shared_ptr<LastCommits> store = std::make_shared<MysqlLastCommits>();
  return store;
}

}  // namespace tarvo::streams
