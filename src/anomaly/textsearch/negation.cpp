/*
 * Turns a sentence into a negated question by tagging its words and putting "not" before some of
 * them, and keeps the service key used to create a client. A request drops line feeds, stores its
 * key and creates the client under one lock, and only then has the text built. The built text
 * reaches the log and is not returned to the caller, who learns only whether the client could be
 * created.
 */
#include "anomaly/textsearch/negation.hpp"

#include "anomaly/rtms/search.hpp"
#include "common/split.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"

namespace tarvo::anomaly::textsearch {

namespace {

// Guarded by Openaikeylock.
std::string g_openai_key;

// A line whose text ends as given (no closing bracket): printed when quiet
// logging is off, shipped whenever a log stream is set.
void unbracketed_error_line(std::string_view tail) {
  // The tail brings the bracket that closes the one opened here, as in "ERROR [openaierrorcheck]
  // Rate Limited .. ".
  const std::string line = "[" + core::format_log_time(std::chrono::system_clock::now()) +
                           "] ERROR [" + std::string(tail);
  core::log_plain(line, core::LogGate::Quiet);
  core::ship_log_line(line, false);
}

// Compares whole tags, so an empty tag, as used for the word before the first token, matches none
// of the sets.
bool in(std::string_view tag, std::initializer_list<std::string_view> set) {
  for (auto t : set)
    if (t == tag) return true;
  return false;
}

}  // namespace

std::expected<LlmClient, LlmError> LlmClient::create(std::string key, std::string base_url) {
  // Marked as not being a service answer, so openaierrorcheck returns 1 for it.
  if (key.empty()) return std::unexpected(LlmError{false, 0, "missing API key"});
  return LlmClient(std::move(key), std::move(base_url));
}

std::mutex& Openaikeylock() {
  // A local static is initialised once, on first use and thread-safely, so the lock is ready
  // whenever it is first asked for.
  static std::mutex mu;
  return mu;
}

std::expected<LlmClient, LlmError> client_for_key(std::string key) {
  std::string base = core::setting(kLlmBaseUrlSetting);
  if (base.empty()) base = std::string(kDefaultLlmBaseUrl);
  // Held until the client has been built from the stored key. Releasing it between the two
  // statements would let another request replace the key in between. An empty key is stored too,
  // and then refused.
  std::lock_guard<std::mutex> hold(Openaikeylock());
  g_openai_key = std::move(key);
  return LlmClient::create(g_openai_key, std::move(base));
}

int openaierrorcheck(const LlmError& err) {
  // The status has meaning only for a service answer, so other errors never reach the switch.
  if (!err.service_answer) return 1;
  switch (err.status) {
    case 401:
      unbracketed_error_line("openaierrorcheck] Invalid Auth or Key");
      return 0;
    case 429:
      unbracketed_error_line("openaierrorcheck] Rate Limited .. ");
      return 0;
    case 500:
      unbracketed_error_line("openaierrorcheck] OPENAI Server Error");
      return 0;
    default:
      return 1;
  }
}

// Lowercases the text, drops a leading question verb, tags the rest and decides for each token,
// from its own tag and the one before it, whether " not " goes in front.
std::string nlpextract(const TextTagger& tagger, std::string_view maintext, std::string_view prefix,
                       std::string_view postfix) {
  core::log_info("nlpextract", core::LogGate::Quiet);
  if (maintext.empty()) return {};
  std::string text = rtms::unicode_lower(maintext);
  auto words = common::split(text, ' ');
  core::log_plain(words.front());
  // The comparison works on lowercased words, so "Is the pump broken" continues as "the pump
  // broken".
  if (in(words.front(), {"are", "do", "is", "does"})) {
    std::string rest;
    std::string shown = "here=[";
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Blanks go between words only, so the remaining text does not start with one.
      if (i > 1) {
        rest += ' ';
        shown += ' ';
      }
      rest += words[i];
      shown += words[i];
    }
    core::log_plain(shown + "]");
    text = rest;
  }
  std::vector<TaggedToken> tokens;
  if (auto tagged = tagger.tag(text)) {
    tokens = std::move(tagged->tokens);
  } else {
    // A tagging failure is logged and leaves the token list empty, so the result is just prefix
    // and postfix.
    core::log_error("nlpextract] Error=" + tagged.error().message, core::LogGate::Quiet,
                    core::Ship::Stream);
  }
  for (const auto& t : tokens) core::log_plain(t.text + " " + t.tag);

  std::string out(prefix);
  // A single token is not enough for the rules, which compare neighbours, and its word is left out
  // of the result.
  if (tokens.size() >= 2) {
    const std::initializer_list<std::string_view> verb = {"VB", "VBG", "VBN", "VBP"};
    const std::initializer_list<std::string_view> adverb = {"RB", "RBR", "RBS", "RP"};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string& tag = tokens[i].tag;
      // Views the tag inside the token list, which must not change during the loop.
      const std::string_view before = i == 0 ? std::string_view() : tokens[i - 1].tag;
      const bool first = i == 0;
      const std::string& word = tokens[i].text;
      bool negate = false;
      if (in(tag, {"NN", "NNS"})) {
        negate = false;
      } else if (in(tag, verb)) {
        // A verb is negated unless it comes first or follows an adjective, conjunction, adverb or
        // particle. Tags outside these sets, such as VBD and VBZ, are copied without negation.
        negate = !(first || in(before, {"JJ", "CC", "RB", "RBR", "RBS", "RP"}));
      } else if (in(tag, adverb)) {
        // Adverbs work the other way round at the start: a first one is negated, and a later one
        // unless a verb precedes it.
        negate = first || !in(before, verb);
      } else if (tag == "IN") {
        negate = first || !in(before, {"JJ", "DT"});
      } else if (tag == "JJ") {
        // An adjective is negated only right after a noun: pump/NN broken/JJ with prefix "If "
        // gives "If pump  not broken ", with two blanks before "not".
        negate = !first && in(before, {"NN", "NNS"});
      } else if (tag == ".") {
        // The full stop is left out of the text but still counts as the previous token of the next
        // word.
        continue;
      }
      if (negate) out += " not ";
      out += word;
      out += ' ';
    }
  }
  out += postfix;
  core::log_line(core::LogLevel::Debug, core::LogGate::Quiet, "nlpextract] Negation String=" + out);
  return out;
}

std::string testchatgpt3(const LlmClient& /*llm*/, const TextTagger& tagger,
                         std::string_view maintext, std::string_view /*model*/, double /*temp*/,
                         std::string_view prefix, std::string_view postfix, int negate,
                         std::string_view /*keywordcheckinanswer*/, std::string_view contextval) {
  // Any other value returns an empty text without tagging or logging.
  if (negate != 1) return {};
  return nlpextract(tagger, maintext, prefix, postfix) + std::string(contextval);
}

std::expected<void, std::string> negation_request(std::string key, std::string_view texttoanalyse,
                                                  std::string_view model, std::int64_t temperature,
                                                  const TextTagger* tagger) {
  std::string text(texttoanalyse);
  // Line feeds are removed, not replaced by blanks, so words separated only by a line feed become
  // one.
  std::erase(text, '\n');
  auto client = client_for_key(std::move(key));
  if (!client) {
    const std::string line = "chatgptstream Error=" + client.error().message;
    core::log_error(line);
    if (openaierrorcheck(client.error()) == 0)
      core::log_error(line, core::LogGate::None, core::Ship::Stream);
    return std::unexpected("Error=" + client.error().message);
  }
  (void)testchatgpt3(*client, tagger ? *tagger : shared_tagger(), text, model,
                     static_cast<double>(temperature) / 100.0, "If ",
                     ", is this low, medium or high priority?", 1, "high,medium,low",
                     " This is in a critical area.");
  // Success depends on the client alone, as a tagging failure is only logged inside nlpextract.
  return {};
}

}  // namespace tarvo::anomaly::textsearch
