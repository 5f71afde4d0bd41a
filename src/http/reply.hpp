// The one writer of error replies.
//
// Every error object ({"ERROR":"<text>"}) and every "ERROR: <text>" line a
// client receives is made here; handlers pick the text (a named constant of
// their subsystem, or a text built from the request) and hand it over. Texts
// are JSON-escaped where they go into an object, so a topic name or a server
// message can never break the reply.
//
//   http::write_error(reply, streams::kTopicAndCompanyRequired);
//   // -> {"ERROR":"Topic, company name must be specified."}
//
// Subsystems keep their texts in their own replies.hpp and map their typed
// errors to them with one switch; only the wrapping lives here.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::http {

class Reply;

// {"ERROR":"<text>"} with text JSON-escaped.
std::string error_object(std::string_view text);
// {"ERROR":"<text>"} with only quote, backslash and control characters
// escaped: for messages that carry caller or server text which must keep its
// bytes ("<", ">", "&" stay as they are).
std::string error_object_text(std::string_view text);
// {"ERROR": "<text>"}: the spaced form the TLS guard has always answered with.
std::string spaced_error_object(std::string_view text);
// "ERROR: <text>" (no line end).
std::string error_line(std::string_view text);

// Append the forms above to a reply's body.
void write_error(Reply& reply, std::string_view text);
void write_error_text(Reply& reply, std::string_view text);
void write_spaced_error(Reply& reply, std::string_view text);
void write_error_line(Reply& reply, std::string_view text);

// Texts of the edge itself.
inline constexpr std::string_view kWrongTokenReply =
    "{\"ERROR\":\"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator "
    "to get a valid token.\"}";
inline constexpr std::string_view kTlsGuardMessage =
    "You have enabled TLS (enabletls=1) yet some or all of the security configurations: "
    "SSL_CLIENT_CERT_FILE, SSL_CLIENT_KEY_FILE, SSL_SERVER_CERT_FILE in TARVO.ENV are empty.  "
    "If using TLS then these keys must be filled in with proper certificates/key store files";
inline constexpr std::string_view kInternalError = "internal error";
inline constexpr std::string_view kHeadersTooLarge = "request header fields too large";
inline constexpr std::string_view kBodyTooLarge = "request body too large";
inline constexpr std::string_view kRequestLineTooLong = "request line too long";
inline constexpr std::string_view kHeaderLineTooLong = "request header line too long";
inline constexpr std::string_view kBadRequestLine = "request line cannot be parsed";
inline constexpr std::string_view kMethodNotServed = "request method not served";
inline constexpr std::string_view kRequestRefused = "request refused";

// The refusal of an admin-only endpoint to another role; admin_action names
// what was refused, e.g. "retrieve stats".
std::string admin_only_reply(std::string_view admin_action);

}  // namespace tarvo::http
