// Last commits: the newest offset seen per cluster, topic and partition, kept
// in the MySQL table QELID when WRITELASTCOMMIT is "1", so a partition whose
// newest offset was handled already is not read again and the next window
// starts after the stored offset.
//
// The offset is stored during the window check, before the partition is read
// (callers rely on not re-reading a window, also when the read then fails).
// Rows are keyed by the cluster actually read: a read of the default cluster
// (KAFKA_CONNECT_BOOTSTRAP_SERVERS, or no cluster named) uses that setting's
// text, any other cluster its own broker list, so reads of one cluster never
// suppress reads of another.
//
// The check, the test and the store of one key run as one step; by default
// each key has its own lock, so different partitions never wait for each other.
#pragma once

#include <cstdint>
#include <string>

#include "persist/mysql.hpp"
#include "streams/window.hpp"

namespace tarvo::streams {

struct LastCommitSettings {
  std::string WRITELASTCOMMIT;
  std::string NOWINDOWOVERLAP;
  std::string KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  persist::MysqlConfig mysql;
  // The settings variables as start-up stored them.
  static LastCommitSettings current();
};

struct WindowCheck {
  int ok = 1;             // 1: the new offset may be stored
  std::int64_t gap = -1;  // offset - storedoffset; -1 when NOWINDOWOVERLAP is not "1"
  bool operator==(const WindowCheck&) const = default;
};

// The key text under which a read of kafkacluster keeps its last commits.
std::string lastcommit_cluster(const std::string& kafkacluster, const LastCommitSettings& settings);

// One partition's last-commit check.
struct CommitCheck {
  std::string kafkacluster;  // the broker list the partition is read from
  std::string topic;
  int enabletls = 0;  // no effect
  int partition = 0;
  std::int64_t offset = 0;  // the newest offset L
  int numpartitions = 0;    // no effect
  int maxrows = 0;
};

// Reads the stored offset of (cluster, topic, partition) and stores the newest
// offset L when the window rule allows it.
StoredCommit checkstorecommit(const CommitCheck& check, const LastCommitSettings& settings);
// The same with the arguments in a row (and the settings of start-up).
StoredCommit checkstorecommit(const std::string& kafkacluster, const std::string& topic,
                              int enabletls, int partition, std::int64_t offset, int numpartitions,
                              int maxrows);
StoredCommit checkstorecommit(const std::string& kafkacluster, const std::string& topic,
                              int enabletls, int partition, std::int64_t offset, int numpartitions,
                              int maxrows, const LastCommitSettings& settings);

// With NOWINDOWOVERLAP "1": 1 only when at least maxrows offsets arrived since
// the stored one.
WindowCheck checkwindowsize(const std::string& kafkacluster, const std::string& topic,
                            std::int64_t storedoffset, std::int64_t offset, int maxrows,
                            const std::string& NOWINDOWOVERLAP);

// ---- the window adjustment ---------------------------------------------------------

// Moves the window [mainoffset, mainlastoffset) after the stored offset and
// decides whether it is read; a small window is released after more than five
// checks in a row when its end has not moved. Shares MAXROWSCHECK and
// PREVMAINLASTOFFSET with every partition task, under one lock.
struct WindowAdjustment {
  std::int64_t storedoffset = -1;  // -1: none stored
  std::int64_t mainoffset = 0;
  std::int64_t mainlastoffset = 0;
  int partition = 0;
  int maxrows = 0;
  std::string topic;
};
AdjustedWindow adjustoffsets(const WindowAdjustment& window, const std::string& NOWINDOWOVERLAP);
// The same with the arguments in a row (and the NOWINDOWOVERLAP setting).
AdjustedWindow adjustoffsets(std::int64_t storedoffset, std::int64_t mainoffset,
                             std::int64_t mainlastoffset, int partition, int maxrows,
                             const std::string& topic);
AdjustedWindow adjustoffsets(std::int64_t storedoffset, std::int64_t mainoffset,
                             std::int64_t mainlastoffset, int partition, int maxrows,
                             const std::string& topic, const std::string& NOWINDOWOVERLAP);

struct WindowCounters {
  int MAXROWSCHECK = 0;
  std::int64_t PREVMAINLASTOFFSET = 0;
};
WindowCounters window_counters();
void reset_window_counters_for_testing();

// The last-commit store on the MySQL table, as the partition task uses it
// (the default when no other store is installed).
std::shared_ptr<LastCommits> mysql_last_commits();

// How checks of different keys are serialised: one lock per key (default) or
// one process-wide lock (kept for comparison in the benchmark).
enum class CommitLocking { per_key, global };
void set_commit_locking(CommitLocking mode);

}  // namespace tarvo::streams
