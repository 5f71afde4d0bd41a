// /chatgptstream's domain: the language-model client (created, never called)
// and the negation text built from a sentence's part-of-speech tags.
//
// The service key is kept in a process variable guarded by Openaikeylock and
// handed to the client; it never goes into the environment, a log line, a
// record or a file. Each request stores its key and creates its client under
// the lock in one step, so no request's client holds another request's key.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "anomaly/tagger/tagger.hpp"

namespace tarvo::anomaly::textsearch {

// The setting naming the language-model service and its default.
inline constexpr std::string_view kLlmBaseUrlSetting = "LLM_BASE_URL";
inline constexpr std::string_view kDefaultLlmBaseUrl = "https://api.openai.com/v1";

// An error of the client: an answer of the service (with its HTTP status) or
// a failure of our own side (no answer, creation refused).
struct LlmError {
  bool service_answer = false;
  int status = 0;
  std::string message;
};

class LlmClient {
 public:
  // Refused with "missing API key" when key is empty.
  static std::expected<LlmClient, LlmError> create(std::string key, std::string base_url);
  const std::string& base_url() const { return base_url_; }
  std::chrono::seconds connect_timeout() const { return std::chrono::seconds(10); }
  bool has_key() const { return !key_.empty(); }

 private:
  LlmClient(std::string key, std::string base_url)
      : key_(std::move(key)), base_url_(std::move(base_url)) {}
  std::string key_;
  std::string base_url_;
};

std::mutex& Openaikeylock();

// Stores key as the process's service key and creates a client from it and
// the LLM_BASE_URL setting, both under Openaikeylock.
std::expected<LlmClient, LlmError> client_for_key(std::string key);

// 0 when err is a service answer of status 401, 429 or 500 (after its line),
// else 1.
int openaierrorcheck(const LlmError& err);

std::string nlpextract(const TextTagger& tagger, std::string_view maintext, std::string_view prefix,
                       std::string_view postfix);

// With negate 1 (as always here): the negation text of maintext followed by
// contextval; nothing is sent to the service.
std::string testchatgpt3(const LlmClient& llm, const TextTagger& tagger, std::string_view maintext,
                         std::string_view model, double temp, std::string_view prefix,
                         std::string_view postfix, int negate,
                         std::string_view keywordcheckinanswer, std::string_view contextval);

// The request of /chatgptstream after its form: line feeds dropped from the
// text, the client created from the key, the negation text logged. The error
// is the reply text when the client could not be created ("Error=<why>").
std::expected<void, std::string> negation_request(std::string key, std::string_view texttoanalyse,
                                                  std::string_view model, std::int64_t temperature,
                                                  const TextTagger* tagger = nullptr);

}  // namespace tarvo::anomaly::textsearch
