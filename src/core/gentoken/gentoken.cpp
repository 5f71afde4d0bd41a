#include "core/gentoken/gentoken.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// SHA-256 fetched from the provider once: the one-call SHA256() looks the
// algorithm up by name (under the library's locks) on every token check.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

Digest digest_of(std::string_view text) {
  Digest d{};
  unsigned int size = 0;
  if (const EVP_MD* md = sha256();
      md == nullptr || EVP_Digest(text.data(), text.size(), d.data(), &size, md, nullptr) != 1)
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// What identifies one version of a token file: a replaced file has another
// inode, a rewritten one another size or time.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

FileVersion version_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The digest and length of a token file's content, kept between requests and
// read again only when the file changed. The content itself is not kept.
struct TokenDigest {
  Digest digest{};
  std::size_t length = 0;
};

class TokenFileCache {
 public:
  explicit TokenFileCache(std::string_view path) : path_(path) {}

  std::optional<TokenDigest> get() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return std::nullopt;  // deleted: no token
    const FileVersion now = version_of(st);
    {
      std::lock_guard lock(mu_);
      if (cached_ && now == version_) return *cached_;
    }
    auto content = read_whole(path_);
    if (!content) return std::nullopt;
    TokenDigest d{digest_of(*content), content->size()};
    struct stat after {};
    // Kept only when the file did not change while it was read.
    if (::stat(path_.c_str(), &after) == 0 && version_of(after) == now) {
      std::lock_guard lock(mu_);
      version_ = now;
      cached_ = d;
    }
    return d;
  }

 private:
  std::string path_;
  std::mutex mu_;
  FileVersion version_;
  std::optional<TokenDigest> cached_;
};

bool same_token(const TokenDigest& file, const Digest& token, std::size_t token_length) {
  // The digests decide in constant time; the length check only rules out the
  // (practically impossible) collision of different texts.
  bool digest_equal = CRYPTO_memcmp(file.digest.data(), token.data(), token.size()) == 0;
  return digest_equal & (file.length == token_length);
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
  // Each byte becomes its character in place, through the table of the
  // character every byte value picks (kTokenAlphabet[b % 63]): keys are made
  // for every record a pass writes.
  static constexpr auto kPick = [] {
    std::array<char, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) t[b] = kTokenAlphabet[b % kTokenAlphabet.size()];
    return t;
  }();
  for (char& c : *bytes) c = kPick[static_cast<unsigned char>(c)];
  return std::move(*bytes);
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
      if (w < 0)
        ok = false;
      else
        rest.remove_prefix(static_cast<std::size_t>(w));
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
    // The files are read again only when they changed; a replaced or deleted
    // file takes effect on the next request.
    static TokenFileCache admin_file(kAdminTokenFile);
    static TokenFileCache user_file(kUserTokenFile);
    const Digest digest = digest_of(token);
    if (auto admin = admin_file.get(); admin && same_token(*admin, digest, token.size()))
      return "admin";
    if (auto user = user_file.get(); user && same_token(*user, digest, token.size())) return "user";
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
