// Why a call of the Kafka library failed.
//
// The typed calls (`*_checked`) answer an `Error`: a kind callers can switch
// on and the text the named calls answer, byte for byte (it names a refused
// property or carries the client's or the cluster's reason, so it is kept
// whole instead of rebuilt from the kind).
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace tarvo::kafka {

enum class ErrorKind {
  kSettingRefused,  // the client library refused a configuration value
  kNoBrokers,       // no broker address given
  kClientFailed,    // the client library could not make the handle
  kUnreachable,     // every broker refused the connection, the TLS handshake or the login
  kTimedOut,        // the cluster did not answer in time
  kBadTopic,        // no topic named, or a name no broker accepts
  kRequestFailed,   // the cluster answered the request with an error
};

struct Error {
  ErrorKind kind = ErrorKind::kRequestFailed;
  std::string message;
};

// The named calls answer the text alone.
template <class T>
std::expected<T, std::string> with_text(std::expected<T, Error>&& result) {
  if (result) {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*result);
  }
  return std::unexpected(std::move(result.error().message));
}

}  // namespace tarvo::kafka
