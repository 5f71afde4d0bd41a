#include "core/gentoken/gentoken.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/logline.hpp"

namespace tarvo::core {
namespace {

std::optional<std::string> read_whole(std::string_view path) {
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool same_token(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // The digests decide in constant time; the length check only rules out the
  // (practically impossible) collision of different texts.
  bool digest_equal = CRYPTO_memcmp(da, db, sizeof da) == 0;
  return digest_equal & (a.size() == b.size());
}

}  // namespace

std::expected<std::string, std::string> GenerateRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string random_alphabet_text(std::size_t n) {
  auto bytes = GenerateRandomBytes(n);
  if (!bytes) return "";
  std::string out(n, '0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = kTokenAlphabet[static_cast<unsigned char>((*bytes)[i]) % kTokenAlphabet.size()];
  return out;
}

std::string GenerateRandomString(std::size_t n, std::string_view kind) {
  std::string token = random_alphabet_text(n);
  if (token.empty() && n > 0) return "";
  std::string file(kind == "admin" ? kAdminTokenFile : kUserTokenFile);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    // An existing file keeps its old bits on open(); tokens are owner-only.
    ok = ::fchmod(fd, 0600) == 0;
    std::string_view rest = token;
    while (ok && !rest.empty()) {
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) ok = false;
      else rest.remove_prefix(static_cast<std::size_t>(w));
    }
    if (::close(fd) != 0) ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "open %s: %s\n", file.c_str(), std::strerror(errno));
    std::exit(1);
  }
  log_plain("Token file " + file + " created");
  return token;
}

std::string GenerateRandomStringConsumer(std::size_t n) {
  std::string chars = random_alphabet_text(n);
  if (chars.empty() && n > 0) return "";
  return "ZEK-" + chars;
}

std::string Checktarvotoken(std::string_view token) {
  log_info("Checktarvotoken", LogGate::None);
  if (!token.empty()) {
    if (auto admin = read_whole(kAdminTokenFile); admin && same_token(*admin, token))
      return "admin";
    if (auto user = read_whole(kUserTokenFile); user && same_token(*user, token)) return "user";
  }
  log_error("Checktarvotoken invalid user token", LogGate::None);
  return "";
}

void maketokens() {
  log_plain("Generating Tokens..wait");
  GenerateRandomString(kTokenLength, "admin");
  GenerateRandomString(kTokenLength, "user");
}

}  // namespace tarvo::core
