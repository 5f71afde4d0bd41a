// The frame every registry call runs: arguments, the entry log line, open
// and lock, one operation, close.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/number_text.hpp"
#include "tarvodb/answers.hpp"
#include "tarvodb/ops.hpp"
#include "tarvodb/tarvodb.hpp"
#include "tarvodb/testing.hpp"

namespace tarvo::tarvodb {
namespace {

// Turns an operation code and a JSON argument text into a checked call of op_create, op_walk or
// op_update. The code picks a table of argument names and types, parse_args tests the text against
// it, the bucket names are tested for NUL bytes, and only then is the store opened. While an
// operation runs, its log lines collect in Lines and are flushed afterwards, because a transaction
// body may run more than once. OpContext gives the operation either transactions of its own or the
// one shared by a batch. The test seams are process-wide state, read and set under g_seams_mutex.
constexpr ArgType T = ArgType::kText;
constexpr ArgType I = ArgType::kInt;
constexpr ArgType N = ArgType::kNumber;

// In these tables a listed key that is absent or null passes, and a key that is not listed goes
// unchecked but can still be read through Args. A type listed here is therefore what lets an
// operation rely on the value's type.
constexpr ArgSpec kArgs1[] = {
    {"Algokey", T},         {"Algo", T},       {"DependentVariable", T}, {"Filename", T},
    {"TestResultsFile", T}, {"Fieldnames", T}, {"Forecastaccuracy", N},  {"Deployed", I},
    {"DeployedTo", T},      {"Created", T}};
constexpr ArgSpec kArgs5[] = {{"Companyname", T}, {"Brokerhost", T},  {"Brokerport", I},
                              {"Created", T},     {"Contactname", T}, {"Contactemail", T},
                              {"Location", T},    {"Description", T}, {"Algotopic", T},
                              {"Groupid", T},     {"Producerid", T}};
constexpr ArgSpec kArgs51[] = {
    {"Zundaalgokey", T}, {"Zundatoken", T},        {"Companyname", T},
    {"Brokerhost", T},   {"Brokerport", I},        {"Created", T},
    {"Contactname", T},  {"Contactemail", T},      {"Location", T},
    {"Description", T},  {"Algotopic", T},         {"Replicationfactor", I},
    {"Partitions", I},   {"Zundaalgoserver", T},   {"Zundamicroservice", T},
    {"Zundaport", I},    {"Dependentvariable", T}, {"Independentvariables", T}};
constexpr ArgSpec kArgs52[] = {
    {"Companyname", T}, {"Brokerhost", T},       {"Brokerport", I},        {"Created", T},
    {"Contactname", T}, {"Contactemail", T},     {"Location", T},          {"Description", T},
    {"Algotopic", T},   {"Algotopicstojoin", T}, {"Replicationfactor", I}, {"Partitions", I}};
constexpr ArgSpec kArgs6[] = {{"Consumerid", T}, {"Reinstate", I}};
constexpr ArgSpec kArgs7[] = {{"Consumerid", T}, {"Topic", T}};
constexpr ArgSpec kArgs10[] = {
    {"Consumerid", T}, {"Created", T}, {"Offset", I}, {"Activereaddays", I}, {"Bytesread", N}};
constexpr ArgSpec kArgs12[] = {{"Zundaserver", T}, {"Zundamicroservice", T}, {"Created", T},
                               {"Zundaport", I},   {"Activewritedays", I},   {"Byteswritten", N}};
constexpr ArgSpec kArgs13[] = {{"Producerid", T}};
constexpr ArgSpec kArgs15[] = {{"Companyname", T},  {"Created", T},    {"Contactname", T},
                               {"Contactemail", T}, {"Location", T},   {"Description", T},
                               {"Brokerhost", T},   {"Brokerport", I}, {"Partition", I}};
constexpr ArgSpec kArgs16[] = {{"Companyname", T},  {"Created", T},  {"Contactname", T},
                               {"Contactemail", T}, {"Location", T}, {"Description", T},
                               {"Brokerhost", T},   {"Groupid", T},  {"Consumerid", T},
                               {"Brokerport", I}};
constexpr ArgSpec kArgs19[] = {{"Groupid", T},     {"Groupname", T},    {"Companyname", T},
                               {"Contactname", T}, {"Contactemail", T}, {"Location", T},
                               {"Description", T}, {"Algotopic", T},    {"Created", T},
                               {"Brokerhost", T},  {"Brokerport", I}};
constexpr ArgSpec kArgs22[] = {{"Groupid", T}};
constexpr ArgSpec kArgs30[] = {{"Key", T}, {"Value", T}};
constexpr ArgSpec kArgs38[] = {{"Topic", T},   {"Depvar", T}, {"Indepvar", T},
                               {"Algokey", T}, {"Algo", T},   {"Deployed", I}};

// Guards the three seams below. Readers copy a seam out under the lock and use the copy after
// releasing it.
std::mutex g_seams_mutex;
std::function<std::string(int)> g_id_source;
std::function<void(std::string_view, std::string_view)> g_after_put;
// Zero means that no test has set a size, and open_store then uses the default of StoreFile.
std::size_t g_initial_map_size = 0;

// Names that the operation uses as bucket names, to be checked before the
// store is touched.
std::vector<std::string> bucket_names(std::int64_t code, const std::string& bkname, const Args& a) {
  if (is_walk_code(code)) return {};  // walks read every bucket, naming none
  switch (code) {
    case 51:
    case 52:
    case 511:
    case 242:
      // With bkname "orders" the name tested is "TopicId-orders".
      return {"TopicId-" + bkname};
    case 4:
    case 17:
    case 23:
    case 231:
    case 25:
      // An empty list means that no name is tested for these codes, so the call goes straight on
      // to opening the store.
      return {};
    case 5:
      // An Algotopic that is absent reads as "", which leaves the bare prefix "TopicId-" as the
      // name.
      return {"TopicId-" + a.text("Algotopic")};
    case 6:
    case 10:
      return {a.text("Consumerid")};
    case 7:
      return {a.text("Consumerid"), "TopicId-" + a.text("Topic")};
    case 19:
      return {a.text("Groupid")};
    case 38:
      return {"TopicId-" + a.text("Topic")};
    default:
      return {bkname};
  }
}

// Words the "not ..." half of parse_args' refusal. The fractional test has to come before
// is_number, which is true for fractions as well.
std::string describe_type(const nlohmann::json& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_float()) return "a fractional number";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

}  // namespace

// ---- seams -----------------------------------------------------------------

namespace testing {
void set_id_source(std::function<std::string(int)> source) {
  std::lock_guard lock(g_seams_mutex);
  g_id_source = std::move(source);
}
void set_after_put_hook(std::function<void(std::string_view, std::string_view)> hook) {
  std::lock_guard lock(g_seams_mutex);
  g_after_put = std::move(hook);
}
void set_initial_map_size(std::size_t bytes) {
  std::lock_guard lock(g_seams_mutex);
  g_initial_map_size = bytes;
}
}  // namespace testing

namespace {
// Opens the store with the initial map size a test may have set.
std::expected<StoreFile, std::string> open_store(
    const std::string& dbname, std::optional<std::chrono::milliseconds> lock_wait = kLockWait) {
  std::size_t map_size = 0;
  {
    std::lock_guard lock(g_seams_mutex);
    map_size = g_initial_map_size;
  }
  // The seam mutex is already released here, so a slow open does not hold up other threads that
  // need a seam.
  return StoreFile::open(dbname, map_size ? map_size : StoreFile::kDefaultInitialMapSize,
                         lock_wait);
}
}  // namespace

// Runs the test hook on a copy taken under the lock. The hook may therefore call the set_
// functions itself without deadlocking, and a hook that has just been replaced may still finish
// one last call.
void after_put(std::string_view bucket, std::string_view key) {
  std::function<void(std::string_view, std::string_view)> hook;
  {
    std::lock_guard lock(g_seams_mutex);
    hook = g_after_put;
  }
  // Calling an empty std::function would throw, and without a test hook it is empty.
  if (hook) hook(bucket, key);
}

std::string generate_random_id(int n);  // id_source.cpp

// Appends a random part, requested with length 30, to the prefix; the prefix does not count
// towards the 30. A test's id source takes the place of the real generator when one is set.
std::optional<std::string> new_id(std::string_view prefix) {
  std::function<std::string(int)> source;
  {
    std::lock_guard lock(g_seams_mutex);
    source = g_id_source;
  }
  std::string random = source ? source(30) : generate_random_id(30);
  // Without this check an empty random part would give the bare prefix as the id, the same one
  // each time.
  if (random.empty()) return std::nullopt;
  return std::string(prefix) + random;
}

// ---- arguments ---------------------------------------------------------------

std::span<const ArgSpec> arg_spec(std::int64_t code) {
  switch (code) {
    case 1:
      return kArgs1;
    case 5:
      return kArgs5;
    case 51:
      return kArgs51;
    case 52:
      return kArgs52;
    case 6:
      return kArgs6;
    case 7:
      return kArgs7;
    case 10:
      return kArgs10;
    case 12:
      return kArgs12;
    case 13:
      return kArgs13;
    case 15:
      return kArgs15;
    case 16:
      return kArgs16;
    case 19:
      return kArgs19;
    case 22:
      return kArgs22;
    case 30:
      return kArgs30;
    case 38:
      return kArgs38;
    default:
      // An empty table also tells the callers of parse_args that no JSON object is required for
      // this code.
      return {};
  }
}

// Treats three cases alike as null: no object was given, the key is absent, or its value is JSON
// null. The pointer refers into obj_, so it must not outlive this Args.
const nlohmann::json* Args::find(std::string_view key) const {
  if (!is_object_) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

// A value of another type reads as "", the same as an absent one.
std::string Args::text(std::string_view key) const {
  const auto* v = find(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// JSON 5 gives 5, but 5.0 is stored as a fraction and gives nullopt. For keys listed as kInt,
// parse_args has already refused values above INT64_MAX, so the conversion cannot wrap.
std::optional<std::int64_t> Args::integer_if_given(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<std::int64_t>();
}

// An absent key and a given 0 look the same here; use integer_if_given where the difference
// matters.
std::int64_t Args::integer(std::string_view key) const {
  return integer_if_given(key).value_or(0);
}

// Whole numbers are accepted too and converted to double.
double Args::number(std::string_view key) const {
  const auto* v = find(key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// Checks the text against the table and keeps the whole document. With object_required false, text
// that is broken or not an object counts as no arguments: "[1]" is accepted for code 30 but
// refused for code 7.
std::expected<Args, std::string> parse_args(std::string_view alginfo, std::span<const ArgSpec> spec,
                                            bool object_required) {
  // Blank text means no arguments, even where an object is required.
  if (alginfo.find_first_not_of(" \t\r\n") == std::string_view::npos) return Args();
  // With exceptions off, a syntax error comes back as a discarded value, which the next test
  // catches.
  nlohmann::json doc = nlohmann::json::parse(alginfo, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    if (doc.is_null() || !object_required) return Args();
    return std::unexpected(std::string("the argument is not a JSON object"));
  }
  for (const ArgSpec& s : spec) {
    auto it = doc.find(s.key);
    if (it == doc.end() || it->is_null()) continue;
    bool ok = false;
    const char* want = "";
    switch (s.type) {
      case ArgType::kText:
        ok = it->is_string();
        want = "a string";
        break;
      case ArgType::kInt:
        // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes as an
        // integer although it is one above INT64_MAX. Read as a signed value it would turn
        // negative, hence the range test.
        ok = it->is_number_integer() &&
             !(it->is_number_unsigned() &&
               it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
        want = "a whole number";
        break;
      case ArgType::kNumber:
        ok = it->is_number();
        want = "a number";
        break;
    }
    if (!ok) {
      // Brokerport given as "9092" yields: argument "Brokerport" must be a whole number, not a
      // string.
      return std::unexpected("argument \"" + std::string(s.key) + "\" must be " + want + ", not " +
                             describe_type(*it));
    }
  }
  return Args(std::move(doc), true);
}

// ---- lines -------------------------------------------------------------------

void Lines::flush() {
  for (const Line& l : lines_) write_line(l.kind, l.text);
  // Clearing keeps a second flush from writing the same lines again.
  lines_.clear();
}

// ---- context -------------------------------------------------------------------

std::expected<void, RegistryError> OpContext::read(const std::function<void(Txn&)>& fn) {
  // Inside a batch the body joins the transaction that is already open. A failure of that
  // transaction shows up in Opendb_batch, not here, so this path reports success.
  if (batch != nullptr) {
    fn(*batch);
    return {};
  }
  // The body may run again from the start. Cutting back to the mark drops the lines of the
  // abandoned attempt and keeps those logged before this call.
  const std::size_t mark = lines.mark();
  auto r = store.read([&](Txn& t) {
    lines.truncate(mark);
    fn(t);
  });
  if (r) return {};
  lines.error("Opendb tarvodb - " + r.error());
  return std::unexpected(RegistryError{RegistryErrorKind::kWriteFailed, r.error()});
}

// Works like read, but in a write transaction. failure_level only chooses between a warning and an
// error line; the error returned is the same either way.
std::expected<void, RegistryError> OpContext::write(const std::function<void(Txn&)>& fn,
                                                    LineKind failure_level) {
  if (batch != nullptr) {
    fn(*batch);
    return {};
  }
  const std::size_t mark = lines.mark();
  auto r = store.write([&](Txn& t) {
    lines.truncate(mark);
    fn(t);
  });
  if (r) return {};
  std::string text = "Opendb tarvodb - " + r.error();
  if (failure_level == LineKind::kWarn) {
    lines.warn(std::move(text));
  } else {
    lines.error(std::move(text));
  }
  return std::unexpected(RegistryError{RegistryErrorKind::kWriteFailed, r.error()});
}

// ---- helpers -------------------------------------------------------------------

std::string value_or_empty(const Txn& txn, std::string_view bucket, std::string_view key) {
  // An absent key and a stored empty value cannot be told apart in the result.
  return txn.get(bucket, key).value_or(std::string());
}

// Only the exact text "1" counts as active; an absent bucket or key, or any other text, does not.
bool is_active(const Txn& txn, std::string_view bucket) {
  auto v = txn.get(bucket, "Isactive");
  return v && *v == "1";
}

// The whole text must be a finite number: "1.5" gives 1.5, while "1.5x", "" and "inf" give 0. The
// leading plus is removed first because from_chars does not accept one.
double parse_double_or_zero(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

std::int64_t parse_int_or_zero(std::string_view text) {
  return common::parse_whole(text).value_or(0);
}

std::string one_decimal(double v) {
  // The largest double prints as 309 digits before the point, so with sign, point, decimal and
  // terminator the text fits in 512 bytes.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace tarvo::tarvodb

namespace tarvo::tarvodb {

std::expected<OpendbResult, RegistryError> opendb_checked(
    const std::string& dbname, const std::string& bkname, std::int64_t doupdate,
    std::string_view alginfo, std::optional<std::chrono::milliseconds> lock_wait) {
  // Code 30 has an argument table but is exempt from needing an object, so other text reaches it
  // as empty arguments.
  auto args = parse_args(alginfo, arg_spec(doupdate),
                         /*object_required=*/doupdate != 30 && !arg_spec(doupdate).empty());
  // Comes after parsing but before its result is looked at, so a refused call still logs its entry
  // line ahead of the error line.
  write_line(LineKind::kInfo, "Opendb tarvodb");
  if (!args) {
    write_line(LineKind::kError, "Opendb tarvodb - " + args.error());
    return std::unexpected(RegistryError{RegistryErrorKind::kBadArgument, args.error()});
  }
  for (const std::string& name : bucket_names(doupdate, bkname, *args)) {
    if (name.find('\0') != std::string::npos) {
      std::string msg = "bucket name holds a NUL byte";
      write_line(LineKind::kError, "Opendb tarvodb - " + msg);
      return std::unexpected(RegistryError{RegistryErrorKind::kBadBucketName, msg});
    }
  }

  auto store = open_store(dbname, lock_wait);
  if (!store) {
    write_line(LineKind::kError, "Opendb tarvodb - " + store.error());
    return std::unexpected(RegistryError{RegistryErrorKind::kStoreUnavailable, store.error()});
  }

  Lines lines;
  OpContext ctx{*store, bkname, *args, lines};
  // Create codes are tested first, then walk codes; whatever is left goes to op_update, codes
  // unknown to this function included.
  OpResult result = is_create_code(doupdate) ? op_create(doupdate, ctx)
                    : is_walk_code(doupdate) ? op_walk(doupdate, ctx)
                                             : op_update(doupdate, ctx);
  // Runs whether the operation succeeded or not, so the lines explaining a failure are written
  // too.
  lines.flush();
  return result;
}

// Runs one code over many items in a single write transaction. The answers line up with the items
// by index, and an item without an answer holds an empty result.
std::vector<OpendbResult> Opendb_batch(const std::string& dbname, std::int64_t doupdate,
                                       const std::vector<BatchItem>& items) {
  std::vector<OpendbResult> results(items.size());
  // Arguments and bucket names are checked per item, as Opendb checks them;
  // an item refused here answers with neither error nor bytes.
  std::vector<std::optional<Args>> args(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    write_line(LineKind::kInfo, "Opendb tarvodb");
    auto a = parse_args(items[i].alginfo, arg_spec(doupdate),
                        /*object_required=*/doupdate != 30 && !arg_spec(doupdate).empty());
    if (!a) {
      write_line(LineKind::kError, "Opendb tarvodb - " + a.error());
      continue;
    }
    bool bad_name = false;
    for (const std::string& name : bucket_names(doupdate, items[i].bkname, *a))
      bad_name = bad_name || name.find('\0') != std::string::npos;
    if (bad_name) {
      write_line(LineKind::kError, "Opendb tarvodb - bucket name holds a NUL byte");
      continue;
    }
    // A slot left unset marks a refused item, which the transaction below passes over.
    args[i] = std::move(*a);
  }
  auto store = open_store(dbname);
  if (!store) {
    write_line(LineKind::kError, "Opendb tarvodb - " + store.error());
    return results;
  }
  Lines lines;
  // Answers are staged apart from results, because those of a transaction that fails must not
  // reach the caller.
  std::vector<OpendbResult> staged(items.size());
  auto r = store->write([&](Txn& t) {
    lines.truncate(0);  // the transaction may run again from the start
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Clears what an earlier attempt of this transaction may have left in the slot.
      staged[i] = {};
      if (!args[i]) continue;
      // Passing the transaction makes the context's read and write run inside it instead of
      // opening their own.
      OpContext ctx{*store, items[i].bkname, *args[i], lines, &t};
      OpResult one = is_create_code(doupdate) ? op_create(doupdate, ctx)
                     : is_walk_code(doupdate) ? op_walk(doupdate, ctx)
                                              : op_update(doupdate, ctx);
      // A failed operation leaves its slot empty and the loop goes on. Nothing here rolls back
      // what that item had already written.
      if (one) staged[i] = std::move(*one);
    }
  });
  if (!r) {
    lines.error("Opendb tarvodb - " + r.error());
    lines.flush();
    return results;  // nothing was written: no item has an answer
  }
  lines.flush();
  return staged;
}

// Drops the reason for a failure: the caller gets a result with neither error nor bytes. Use
// opendb_checked where the kind of failure matters.
OpendbResult Opendb(const std::string& dbname, const std::string& bkname, std::int64_t doupdate,
                    std::string_view alginfo) {
  auto r = opendb_checked(dbname, bkname, doupdate, alginfo);
  if (!r) return {};  // already logged; callers read this as "the store could not be used"
  return std::move(*r);
}

// Prefers non-empty bytes and falls back to the error text, which is handed back as a value.
// kNoAnswer means that both were absent or empty.
std::expected<std::string, ProducerIdError> registered_producer_id(const OpendbResult& result) {
  if (result.bytes && !result.bytes->empty()) return *result.bytes;
  if (result.error && !result.error->empty()) return *result.error;
  return std::unexpected(ProducerIdError::kNoAnswer);
}

// For a lookup the answer travels in the error field, the found id included. An unregistered topic
// is recognised by exact comparison with kAnswerProducerNotFound, so the two texts must stay
// identical.
std::expected<std::string, ProducerIdError> looked_up_producer_id(const OpendbResult& result) {
  if (!result.error) return std::unexpected(ProducerIdError::kNoAnswer);
  if (*result.error == kAnswerProducerNotFound)
    return std::unexpected(ProducerIdError::kNotRegistered);
  return *result.error;
}

// Reads the chosen fields of one bucket in one transaction. An inner nullopt means that the bucket
// does not exist; a field that is absent is left out of the map, so an existing bucket may give an
// empty map.
std::expected<std::optional<RecordFields>, RegistryError> read_record(
    const std::string& dbname, const std::string& bucket,
    std::initializer_list<std::string_view> fields) {
  if (bucket.find('\0') != std::string::npos)
    return std::unexpected(
        RegistryError{RegistryErrorKind::kBadBucketName, "bucket name holds a NUL byte"});
  auto store = open_store(dbname);
  if (!store)
    return std::unexpected(RegistryError{RegistryErrorKind::kStoreUnavailable, store.error()});
  std::optional<RecordFields> out;
  auto r = store->read([&](Txn& t) {
    // Starts each attempt afresh, so a repeated body cannot mix fields from two attempts.
    out.reset();
    if (!t.has_bucket(bucket)) return;
    out.emplace();
    for (std::string_view f : fields)
      if (auto v = t.get(bucket, f)) out->emplace(std::string(f), std::move(*v));
  });
  if (!r) return std::unexpected(RegistryError{RegistryErrorKind::kStoreUnavailable, r.error()});
  return out;
}

}  // namespace tarvo::tarvodb
