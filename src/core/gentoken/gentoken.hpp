// Access tokens and generated identifiers.
//
// Two roles, "admin" and "user", each proven by a 60-character token kept in
// admin.tok / user.tok in the working directory (owner-only files, no line end)
// and sent by callers as the request parameter tarvotoken. Tokens and ids are
// made from the operating system's secure random source: each random byte b
// picks kTokenAlphabet[b % 63].
//
// Checktarvotoken compares in constant time (both sides are hashed first, so
// neither the content nor the length of a token leaks through timing) and never
// writes a token to a log line.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tarvo::core {

inline constexpr std::string_view kTokenAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
inline constexpr std::string_view kAdminTokenFile = "admin.tok";
inline constexpr std::string_view kUserTokenFile = "user.tok";
inline constexpr std::size_t kTokenLength = 60;
inline constexpr std::size_t kIdLength = 30;  // every caller's n for generated ids

// n bytes from the secure random source, or that source's error text.
std::expected<std::string, std::string> GenerateRandomBytes(std::size_t n);

// n characters of the alphabet; "" when the random source fails.
std::string random_alphabet_text(std::size_t n);

// Makes a token of n characters and writes it to admin.tok (kind "admin") or
// user.tok (any other kind), mode 0600, then prints "Token file <name> created".
// Returns the token, or "" (and writes nothing) when the random source fails.
// A file that cannot be written ends the process with the error (status 1).
std::string GenerateRandomString(std::size_t n, std::string_view kind);

// "ZEK-" followed by n random characters; "" when the random source fails.
std::string GenerateRandomStringConsumer(std::size_t n);

// The role of a token: "admin", "user" or "" (no role). Each file's digest is
// kept and the file read again only when it changed (device, inode, size or
// times), so a new, rewritten or deleted token file takes effect at once.
std::string Checktarvotoken(std::string_view token);

// The maketokens command: prints "Generating Tokens..wait" and makes both files.
void maketokens();

}  // namespace tarvo::core
