// The store underneath Opendb: bucket layout, bad input, the lock across
// threads and processes, map growth, and a writer killed mid-record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "support/registry_fixture.hpp"

namespace tarvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using RegistryStoreTest = RegistryTest;

// Reads the whole file unformatted. A path that cannot be opened gives an empty string rather than
// an error, so a before and after comparison needs a file that exists.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(RegistryStoreTest, BucketsKeepNameOrderAndNeverShareKeysEvenWithNulAndSeparatorBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes; a plain literal would end at the first one. "A" is
  // a prefix of the five names after it, so a layout that joined bucket and key with a separator
  // byte could mix their entries up.
  const std::vector<std::string> names = {"A"s,     "A\0"s, "A\0\x01"s, "A\0\xFF"s,
                                          "A\x01"s, "AB"s,  "B"s,       "\xFF"s};
  auto store = tarvodb::StoreFile::open("tarvo.db");
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(store->write([&](tarvodb::Txn& t) {
    // Written in reverse, so the order read back below cannot simply be the order of insertion.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      t.create_bucket(*it);
      t.put(*it, "k", "value of " + *it);
    }
    t.create_bucket("Empty");
  }));
  std::vector<std::string> seen;
  ASSERT_TRUE(store->read([&](tarvodb::Txn& t) {
    t.for_each_bucket([&](const std::string& n) { seen.push_back(n); });
    for (const auto& n : names) EXPECT_EQ(t.get(n, "k"), "value of " + n);
    EXPECT_TRUE(t.has_bucket("Empty"));
    // A missing key in an existing bucket reads as nullopt, the same as has_bucket being true and
    // the value being absent.
    EXPECT_EQ(t.get("Empty", "k"), std::nullopt);
    EXPECT_FALSE(t.has_bucket("C"));
  }));
  std::vector<std::string> sorted = names;
  sorted.push_back("Empty");
  // std::string compares bytes as unsigned, so "Empty" lands between "B" and "\xFF", and "A\0"
  // comes before "A\x01" and "AB".
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(seen, sorted);

  // Deleting "A" must not reach into "A\0", "A\x01" or "AB". The loop below starts at 1 because
  // names[0] is the deleted bucket.
  ASSERT_TRUE(store->write([&](tarvodb::Txn& t) { EXPECT_TRUE(t.delete_bucket("A")); }));
  ASSERT_TRUE(store->read([&](tarvodb::Txn& t) {
    EXPECT_FALSE(t.has_bucket("A"));
    for (std::size_t i = 1; i < names.size(); ++i)
      EXPECT_EQ(t.get(names[i], "k"), "value of " + names[i]);
  }));
}

TEST_F(RegistryStoreTest, FailedTransactionKeepsNothing) {
  auto store = tarvodb::StoreFile::open("tarvo.db");
  ASSERT_TRUE(store);
  // The bucket and its first key go in without trouble; the second put then fails the whole
  // transaction, so X must vanish along with it.
  auto r = store->write([&](tarvodb::Txn& t) {
    t.create_bucket("X");
    t.put("X", "a", "1");
    t.put("Missing", "a", "1");  // fails: no such bucket
  });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("bucket not found"));
  ASSERT_TRUE(store->read([&](tarvodb::Txn& t) { EXPECT_FALSE(t.has_bucket("X")); }));
}

// A write failing in the middle of a record: nothing of it is kept, and the
// caller gets "no error, no bytes" rather than an id for a record that is not there.
TEST_F(RegistryStoreTest, AWriteFailingInsideARecordKeepsNothingAndHandsOutNoId) {
  // Registered before the hook is set, so the consumer call below has a real topic to refer to and
  // one bucket is known to be complete.
  call(51, "t", topic_args("t"));
  // The hook runs after a put and throws once "Contactname" has been written, which leaves the
  // record partly filled inside an open transaction. It stays set for the three calls that follow.
  tarvodb::testing::set_after_put_hook([](std::string_view, std::string_view key) {
    if (key == "Contactname") throw tarvodb::StoreFailure(EIO, "writing key: Input/output error");
  });
  Call topic = call(51, "broken", topic_args("broken"));
  EXPECT_EQ(topic.result, tarvodb::OpendbResult{});
  EXPECT_THAT(topic.lines, ElementsAre("INFO Opendb tarvodb",
                                       "ERROR Opendb tarvodb - writing key: Input/output error"));
  // The consumer path gets as far as logging the topic it found before the put fails, and then
  // reports the failure twice: once bare and once with the call's prefix.
  Call consumer = call(5, "", consumer_args("t"));
  EXPECT_EQ(consumer.result, tarvodb::OpendbResult{});
  EXPECT_THAT(
      consumer.lines,
      ElementsAre("INFO Opendb tarvodb", "TopicId-t", "ERROR writing key: Input/output error",
                  "ERROR Opendb tarvodb - writing key: Input/output error"));
  // The checked call meets the same hook but hands the failure back as a typed error instead of an
  // empty result.
  auto checked = tarvodb::opendb_checked("tarvo.db", "broken", 51, "");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, tarvodb::RegistryErrorKind::kWriteFailed);
  // The bucket made before the hook is the sole survivor: neither "broken" nor a half-written
  // consumer was committed.
  EXPECT_EQ(buckets(), std::vector<std::string>{"TopicId-t"});
}

TEST_F(RegistryStoreTest, ArgumentsOfTheWrongTypeAreRefusedBeforeTheStoreIsTouched) {
  // The producer id is kept for the last check, which proves that the record still answers after
  // all the refusals.
  const std::string producer = text(51, "keep", topic_args("keep"));
  const std::string before = file_bytes("tarvo.db");
  struct Case {
    int code;
    std::string alginfo;
    std::string message;
  };
  // Each row pairs a code with an argument it must refuse. 18446744073709551615 is 2^64 - 1, too
  // large for a signed 64-bit integer, so it is refused although it has no fraction. The last two
  // rows are a valid JSON array and an object cut off before its closing brace; both get the same
  // message.
  const Case cases[] = {
      {51, R"({"Brokerport":"9092"})",
       R"(argument "Brokerport" must be a whole number, not a string)"},
      {51, R"({"Partitions":4.5})",
       R"(argument "Partitions" must be a whole number, not a fractional number)"},
      {51, R"({"Companyname":7})", R"(argument "Companyname" must be a string, not a number)"},
      {5, R"({"Algotopic":["keep"]})", R"(argument "Algotopic" must be a string, not an array)"},
      {13, R"({"Producerid":true})", R"(argument "Producerid" must be a string, not a boolean)"},
      {12, R"({"Byteswritten":"5000"})",
       R"(argument "Byteswritten" must be a number, not a string)"},
      {10, R"({"Offset":18446744073709551615})",
       R"(argument "Offset" must be a whole number, not a number)"},
      {30, R"({"Value":{"x":1}})", R"(argument "Value" must be a string, not an object)"},
      {51, R"([1,2])", "the argument is not a JSON object"},
      {19, R"({"Groupid":"GroupId-g")", "the argument is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alginfo);
    Call r = call(c.code, "keep", c.alginfo);
    EXPECT_EQ(r.result, tarvodb::OpendbResult{});
    EXPECT_THAT(r.lines, ElementsAre("INFO Opendb tarvodb", "ERROR Opendb tarvodb - " + c.message));
    // The same input goes through both entry points, so the logged text and the typed error cannot
    // drift apart.
    auto checked = tarvodb::opendb_checked("tarvo.db", "keep", c.code, c.alginfo);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, tarvodb::RegistryErrorKind::kBadArgument);
    EXPECT_EQ(checked.error().message, c.message);
  }
  // Ten rows with two calls each have run by now. Comparing raw bytes also catches a change that
  // no record lookup would show.
  EXPECT_EQ(file_bytes("tarvo.db"), before);
  // Missing and null keys are not errors: they read as empty text and 0.
  EXPECT_EQ(call(13, "TopicId-keep", R"({"Producerid":null})").result.text(), "NOTOK");
  EXPECT_EQ(call(13, "TopicId-keep", R"({"Producerid":")" + producer + "\"}").result.text(), "OK");
}

TEST_F(RegistryStoreTest, BucketNamesWithNulBytesAreRefused) {
  using namespace std::string_literals;
  call(51, "t", topic_args("t"));
  const std::string before = file_bytes("tarvo.db");
  struct Case {
    int code;
    std::string bkname, alginfo;
  };
  const Case cases[] = {
      {51, "a\0b"s, ""},
      {52, "\0"s, ""},
      {999, "TopicId-t\0x"s, ""},
      {14, "x\0"s, ""},
      {30, "K\0"s, R"({"Value":"v"})"},
      {6, "", R"({"Consumerid":"ConsumerId-\u0000","Reinstate":1})"},
      {5, "", R"({"Algotopic":"t\u0000"})"},
      {19, "", R"({"Groupid":"GroupId-\u0000"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Call r = call(c.code, c.bkname, c.alginfo);
    EXPECT_EQ(r.result, tarvodb::OpendbResult{});
    EXPECT_THAT(r.lines, ElementsAre("INFO Opendb tarvodb",
                                     "ERROR Opendb tarvodb - bucket name holds a NUL byte"));
    auto checked = tarvodb::opendb_checked("tarvo.db", c.bkname, c.code, c.alginfo);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, tarvodb::RegistryErrorKind::kBadBucketName);
  }
  EXPECT_EQ(file_bytes("tarvo.db"), before);
  EXPECT_EQ(buckets(), std::vector<std::string>{"TopicId-t"});
}

TEST_F(RegistryStoreTest, AFileThatIsNotAStoreIsReportedAndLeftAsItWas) {
  // Three kinds of foreign content: a long run of one byte, a file of five bytes, and a settings
  // text that somebody might want to keep.
  const std::string cases[] = {std::string(8192, 'x'), "short",
                               "KAFKA_ZOOKEEPER_CONNECT=zk\n" + std::string(5000, '#')};
  for (const std::string& content : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the call opens it.
    std::ofstream("tarvo.db", std::ios::binary | std::ios::trunc) << content;
    Call r = call(51, "t", topic_args("t"));
    EXPECT_EQ(r.result, tarvodb::OpendbResult{});
    // Must be an ASSERT: the next checks index lines[1].
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_THAT(r.lines[1], HasSubstr("ERROR Opendb tarvodb - open tarvo.db: "));
    EXPECT_THAT(r.lines[1], HasSubstr("(not a registry store file)"));
    // A refused open must not initialise, extend or truncate the file it found.
    EXPECT_EQ(file_bytes("tarvo.db"), content);
    auto checked = tarvodb::opendb_checked("tarvo.db", "t", 13, "");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, tarvodb::RegistryErrorKind::kStoreUnavailable);
  }
  // A folder in the file's place.
  std::filesystem::remove("tarvo.db");
  std::filesystem::create_directory("tarvo.db");
  Call dir = call(13, "TopicId-t", "");
  EXPECT_EQ(dir.result, tarvodb::OpendbResult{});
  ASSERT_EQ(dir.lines.size(), 2u);
  EXPECT_THAT(dir.lines[1], HasSubstr("ERROR Opendb tarvodb - open tarvo.db: Is a directory"));
}

TEST_F(RegistryStoreTest, AFullMapGrowsAndNothingIsLost) {
  // Has to come before the first call, while no store file exists yet. At 64 KiB the map is a
  // sixteenth of the 1 MiB description below.
  tarvodb::testing::set_initial_map_size(64 * 1024);
  // One record far larger than the map: the transaction itself has to grow it.
  const std::string huge(1 << 20, 'h');
  Call first = call(51, "huge", topic_args("huge", R"(,"Description":")" + huge + "\""));
  ASSERT_FALSE(first.result.error);
  ASSERT_TRUE(first.result.bytes) << ::testing::PrintToString(first.lines);
  EXPECT_EQ(record("TopicId-huge")->at("Description"), huge);
  // A hundred of these add 500,000 bytes in many small transactions, so growth is also tried
  // between calls and not just inside one.
  const std::string big(5000, 'd');
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    Call c = call(51, "t" + std::to_string(i),
                  topic_args("t" + std::to_string(i), R"(,"Description":")" + big + "\""));
    ASSERT_FALSE(c.result.error) << i;
    ASSERT_TRUE(c.result.bytes) << i << " " << ::testing::PrintToString(c.lines);
    ids.push_back(*c.result.bytes);
  }
  EXPECT_GT(std::filesystem::file_size("tarvo.db"), 100u * 5000u);
  for (int i = 0; i < 100; ++i) {
    auto r = record("TopicId-t" + std::to_string(i));
    ASSERT_TRUE(r);
    // Still 23 keys: the long description fills an existing key instead of adding one.
    EXPECT_EQ(r->size(), 23u);
    EXPECT_EQ(r->at("Producerid"), ids[i]);
  }
}

TEST_F(RegistryStoreTest, ThreadsRegisteringOneTopicGetOneRecordAndOneId) {
  constexpr int kThreads = 8;
  // Sized up front, so each thread writes to its own element without a lock and nothing is
  // reallocated under it.
  std::vector<tarvodb::OpendbResult> results(kThreads);
  std::atomic<bool> go{false};
  {
    // The inner scope joins the threads: a jthread joins when destroyed, so the results are
    // complete after the closing brace.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        results[i] = tarvodb::Opendb("tarvo.db", "same", 51, topic_args("same"));
      });
    // Started before the threads are released and stopped after they have joined, so one capture
    // spans all eight calls.
    tarvo::test::start_log_capture();
    // The threads spin on this flag, which makes their calls start close together instead of in
    // the order of creation.
    go = true;
  }
  tarvo::test::stop_log_capture();
  const std::string id = record("TopicId-same")->at("Producerid");
  int fresh = 0;
  // Every caller gets the stored id in bytes. The one that created the record has no error; the
  // other seven find it there and get the same id in error as well.
  for (const auto& r : results) {
    EXPECT_EQ(r.bytes, id);
    if (!r.error)
      ++fresh;
    else
      EXPECT_EQ(r.error, id);
  }
  EXPECT_EQ(fresh, 1);
}

// Child processes report with their exit status only; their log lines go nowhere.
void quiet_child() {
  // Redirects the descriptor rather than a stream, so C++ streams, stdio and direct writes to
  // standard output are all covered. Standard error is left alone.
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
}

TEST_F(RegistryStoreTest, TwoProcessesRegisteringAtOnceBothFinishAndSeeOnlyWholeRecords) {
  constexpr int kTopics = 40;
  // A starting gate: both children block reading this pipe until the parent has forked them both.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  // Runs in the child and never returns, since each path ends in _exit. That keeps the child out
  // of the test runner and skips destructors, so the fixture is torn down by the parent alone. The
  // exit codes 10 to 14 tell which check failed.
  auto child = [&](const std::string& out_file) {
    quiet_child();
    char c;
    if (::read(start[0], &c, 1) != 1) ::_exit(10);
    std::ofstream out(out_file);
    for (int i = 0; i < kTopics; ++i) {
      const std::string topic = "shared" + std::to_string(i);
      tarvodb::OpendbResult r = tarvodb::Opendb("tarvo.db", topic, 51, topic_args(topic));
      if (!r.bytes || r.bytes->size() != 45) ::_exit(11);
      // The record behind the answer is whole, and is the one answered.
      tarvodb::OpendbResult lookup = tarvodb::Opendb("tarvo.db", topic, 511, "");
      // A lookup with code 511 answers a found id in error, not in bytes, hence the comparison
      // across the two fields.
      if (lookup.error != r.bytes) ::_exit(12);
      // Counts only grow: records are never seen half-made or going away.
      const std::string count = tarvodb::Opendb("tarvo.db", "", 81, "").text();
      // The reply to code 81 starts with a number and a comma. At i = 4 this child has seen five
      // topics registered, so the number must be at least 5; the other child may have pushed it
      // higher.
      if (std::stoi(count.substr(0, count.find(','))) < i + 1) ::_exit(13);
      auto rec = RegistryTest::record("TopicId-" + topic);
      if (!rec || rec->size() != 23 || rec->at("Producerid") != *r.bytes) ::_exit(14);
      out << (r.error ? "old " : "new ") << *r.bytes << "\n";
    }
    // _exit does not flush C++ streams, so without this close the buffered lines would be lost.
    out.close();
    ::_exit(0);
  };
  const std::string files[2] = {(dir_.path() / "a.txt").string(), (dir_.path() / "b.txt").string()};
  pid_t pids[2];
  for (int k = 0; k < 2; ++k) {
    pids[k] = ::fork();
    ASSERT_GE(pids[k], 0);
    if (pids[k] == 0) child(files[k]);
  }
  // One byte for each child; each read takes a single byte.
  ASSERT_EQ(::write(start[1], "gg", 2), 2);
  // Both children must have ended before their files are read below.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::ifstream a(files[0]), b(files[1]);
  for (int i = 0; i < kTopics; ++i) {
    std::string kind_a, id_a, kind_b, id_b;
    a >> kind_a >> id_a;
    b >> kind_b >> id_b;
    // Both children walk the topics in the same order, so line i of each file is about the same
    // topic.
    EXPECT_EQ(id_a, id_b) << i;
    EXPECT_NE(kind_a, kind_b) << i;  // one registered it, the other found it
    EXPECT_EQ(record("TopicId-shared" + std::to_string(i))->size(), 23u);
  }
}

// A call waits for another process's lock, however long it is held, and then
// sees what that process wrote.
TEST_F(RegistryStoreTest, ACallWaitsForTheLockOfAnotherProcess) {
  int locked[2];
  ASSERT_EQ(::pipe(locked), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child opens the store, reports it, and then sits on the lock for 300 ms before writing. A
  // parent that did not wait would look up "late" before the record exists.
  if (pid == 0) {
    quiet_child();
    auto store = tarvodb::StoreFile::open("tarvo.db");
    if (!store) ::_exit(1);
    (void)!::write(locked[1], "x", 1);
    ::usleep(300 * 1000);
    auto r = store->write([](tarvodb::Txn& t) {
      t.create_bucket("TopicId-late");
      t.put("TopicId-late", "Producerid", "ProducerId-late");
    });
    ::_exit(r ? 0 : 2);
  }
  char c;
  // Blocks until the child has the store open, so the call below is sure to meet a held lock.
  ASSERT_EQ(::read(locked[0], &c, 1), 1);
  EXPECT_EQ(call(511, "late").result.error, "ProducerId-late");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A wait with a limit: a holder in this process is waited for (it always
// ends), a holder elsewhere only up to the limit, and callers queued behind
// each other each give up at their own limit, not one limit after another.
TEST_F(RegistryStoreTest, TimeLimitedWaitsEndAtTheirLimitUnderAForeignLockOnly) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  {
    // The holder opens and closes on its own thread: a turn on the file is
    // given back by the thread that took it.
    std::promise<void> opened;
    std::jthread holder([&opened] {
      auto held = tarvodb::StoreFile::open("tarvo.db");
      EXPECT_TRUE(held);
      // Signalled after the open, so the main thread cannot get to the file first.
      opened.set_value();
      std::this_thread::sleep_for(300ms);
    });
    opened.get_future().wait();
    // The limit of 5000 ms is far beyond the 300 ms hold, so a refusal here would mean that the
    // wait was cut short.
    auto waited = tarvodb::StoreFile::open("tarvo.db", tarvodb::StoreFile::kDefaultInitialMapSize,
                                           std::chrono::milliseconds(5000));
    EXPECT_TRUE(waited) << (waited ? "" : waited.error());
  }

  const int foreign = ::open("tarvo.db", O_RDWR);  // its own open file: another holder
  ASSERT_GE(foreign, 0);
  // flock locks belong to the open file, not the process, so this one shuts out the store's own
  // descriptor even within the same process.
  ASSERT_EQ(::flock(foreign, LOCK_EX), 0);
  constexpr int kCallers = 12;
  constexpr auto kLimit = 500ms;
  std::atomic<int> refused{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&] {
        auto r = tarvodb::opendb_checked("tarvo.db", "x", 511, "", kLimit);
        if (!r && r.error().kind == tarvodb::RegistryErrorKind::kStoreUnavailable) ++refused;
      });
  }
  const auto took = Clock::now() - start;
  EXPECT_EQ(refused.load(), kCallers);
  EXPECT_GE(took, kLimit);
  // Twelve callers giving up together take about 500 ms; one after another they would need 6000
  // ms. The bound of 3000 ms tells the two apart and leaves room for a slow machine.
  EXPECT_LT(took, kLimit * kCallers / 2) << "callers gave up one after another";
  ::flock(foreign, LOCK_UN);
  ::close(foreign);
  // With the lock gone the same call succeeds, although topic "x" was never registered: not
  // finding a topic is no error here.
  EXPECT_TRUE(tarvodb::opendb_checked("tarvo.db", "x", 511, "", kLimit));
}

TEST_F(RegistryStoreTest, AWriterKilledInsideARecordLeavesNoTraceOfIt) {
  call(51, "before", topic_args("before"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    quiet_child();
    int puts = 0;
    // Stops the writer at its twelfth put, while its 23-key record is unfinished and the
    // transaction is still open. The byte tells the parent that this point has been reached.
    tarvodb::testing::set_after_put_hook([&](std::string_view, std::string_view) {
      if (++puts == 12) {
        (void)!::write(ready[1], "x", 1);
        // pause returns after a handled signal, so the loop keeps the child here until it is
        // killed.
        for (;;) ::pause();
      }
    });
    tarvodb::Opendb("tarvo.db", "crash", 51, topic_args("crash"));
    ::_exit(1);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Proves that the child died from the signal and did not finish its registration first.
  ASSERT_TRUE(WIFSIGNALED(status));

  // That this call returns at all shows that the dead writer's lock is gone.
  EXPECT_EQ(call(511, "crash").result.error, "Producerid not found. You can create a topic.");
  EXPECT_EQ(buckets(), std::vector<std::string>{"TopicId-before"});
  // No error means a fresh registration: the dead writer left nothing that counts as an existing
  // topic.
  Call again = call(51, "crash", topic_args("crash"));
  EXPECT_FALSE(again.result.error);
  EXPECT_EQ(record("TopicId-crash")->size(), 23u);
}

TEST_F(RegistryStoreTest, KillingAWriterAtAnyMomentLeavesWholeRecordsOrNone) {
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    quiet_child();
    // Keeps writing after the signal at i = 20, so the kill lands at an arbitrary point of a later
    // transaction.
    for (int i = 0;; ++i) {
      const std::string topic = "loop" + std::to_string(i);
      tarvodb::Opendb("tarvo.db", topic, 51, topic_args(topic));
      tarvodb::Opendb("tarvo.db", "", 5, consumer_args(topic));
      if (i == 20) (void)!::write(progress[1], "x", 1);
    }
  }
  char c;
  ASSERT_EQ(::read(progress[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  const std::vector<std::string> names = buckets();
  // Rounds 0 to 20 were complete before the signal: 21 topics and 21 consumers make 42 buckets.
  ASSERT_GE(names.size(), 42u);
  for (const std::string& name : names) {
    auto r = record(name);
    ASSERT_TRUE(r);
    // A topic has 23 keys and a consumer 17; any other size would be a half-written record.
    EXPECT_EQ(r->size(), name.starts_with("TopicId-") ? 23u : 17u) << name;
  }
}

}  // namespace
}  // namespace tarvo::test
