#include "persist/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/text.hpp"
#include "core/files.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "core/settings_table.hpp"
#include "outbound/mainemail/mainemail.hpp"
#include "persist/indented_json.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::persist {
namespace {

namespace fs = std::filesystem;

bool looks_masked(std::string_view value) {
  return value == core::kSecretMask || value.find("********") != std::string_view::npos;
}

// Reads a whole file; nullopt with the reason in why.
std::optional<std::string> read_file(const fs::path& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = "open " + path.string() + ": " + common::errno_text(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = "read " + path.string() + ": " + common::errno_text(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> write_all(int fd, const std::string& text, const std::string& name) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write " + name + ": " + common::errno_text(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Rewrites the file where it stands: the new text over the old, the rest cut
// off, synced. Used where a rename cannot replace the file: a file mounted
// on its own (a container's bind mount answers EBUSY) or a folder in which
// no temporary file can be made. The file keeps its inode and mode.
std::optional<std::string> rewrite_in_place(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path.string() + ": " + common::errno_text(errno);
  std::optional<std::string> error = write_all(fd, text, path.string());
  if (!error && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    error = "truncate " + path.string() + ": " + common::errno_text(errno);
  }
  if (!error && ::fsync(fd) != 0)
    error = "sync " + path.string() + ": " + common::errno_text(errno);
  if (::close(fd) != 0 && !error)
    error = "close " + path.string() + ": " + common::errno_text(errno);
  return error;
}

// Replaces the file's content as a whole: a temporary file beside it with
// the given mode, synced (core::write_temp_beside), then renamed over it, so
// readers see the old or the new content, never a part. A symbolic link is followed, not replaced.
// When the temporary file cannot be made or the rename is refused, the file
// is rewritten in place instead; only when that fails too is there an error.
std::optional<std::string> replace_file(const fs::path& path, const std::string& text,
                                        mode_t mode) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(path, ec)) {
    target = fs::canonical(path, ec);
    if (ec) return "resolve " + path.string() + ": " + ec.message();
  }
  auto in_place = [&](const std::string& first) -> std::optional<std::string> {
    if (!fs::exists(target, ec)) return first;
    if (const auto second = rewrite_in_place(target, text)) return first + "; " + *second;
    return std::nullopt;
  };
  auto temp = core::write_temp_beside(target.string(), text, {.mode = mode, .sync = true});
  if (!temp && temp.error().step == "create") return in_place(temp.error().text());
  if (!temp) return temp.error().text();
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    const std::string reason = "rename to " + target.string() + ": " + common::errno_text(errno);
    ::unlink(temp->c_str());
    return in_place(reason);
  }
  return std::nullopt;
}

// Set when a protected value could not be masked in tarvo.env during this
// start; the backup is then not rewritten from the file.
bool g_mask_failed = false;

// The value in force for a protected key read from the settings (not empty).
std::string value_in_force(const std::string& key, const std::string& value) {
  const std::string reply = checkdbsecret(key, value);
  if (!reply.empty()) {
    if (looks_masked(reply)) {
      // The store had no value for the key and kept the mask itself.
      core::log_error("getcreds " + key +
                      " has no stored value; write its value into tarvo.env again");
    }
    dohideescape(key, reply);
    return reply;
  }
  if (looks_masked(value)) {
    core::log_error("getcreds " + key +
                    " is masked in tarvo.env but the registry cannot give its value");
    return "";
  }
  core::log_error(
      "getcreds " + key +
      " cannot be kept in the registry; its value in tarvo.env is used and stays unmasked");
  g_mask_failed = true;
  return value;
}

// Reads a protected key and returns its value in force ("" when not set).
std::string protected_value(const std::string& key) {
  const std::string value = core::DotEnvVariable(key);
  if (value.empty()) return "";
  return value_in_force(key, value);
}

// Reads a setting that is not protected: its default and range come from the
// settings table.
void set_from_setting(const char* key) {
  core::load_setting(key);
}

}  // namespace

std::string checkdbsecret(const std::string& key, const std::string& value) {
  persist::IndentedJson arg;
  arg.text("Key", key).text("Value", value);
  // Start-up waits its turn however long: a secret not kept would leave the
  // service without it.
  const auto result = tarvodb::opendb_checked(std::string(tarvodb::kRegistryFile), key,
                                              tarvodb::Op::Secret, arg.str(), std::nullopt);
  if (!result) {
    core::log_error("checkdbsecret " + key + " - " + result.error().message);
    return "";
  }
  return result->text();
}

void dohideescape(const std::string& key, const std::string& value) {
  const fs::path file{std::string(core::kSettingsFile)};
  std::string why;
  const auto text = read_file(file, why);
  if (!text) {
    core::log_error("dohideescape File not found for reading - " + why);
    g_mask_failed = true;
    return;
  }
  struct stat st {};
  const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  const std::string masked = core::mask_dotenv_value(*text, key, value);
  if (const auto error = replace_file(file, masked, mode)) {
    core::log_error("dohideescape File not found writing - " + *error);
    g_mask_failed = true;
  }
}

void secure_secret_files() {
  const fs::path settings{std::string(core::kSettingsFile)};
  const fs::path backup{std::string(core::kSettingsBackupFile)};
  std::string why;
  if (g_mask_failed) {
    core::log_error("getcreds tarvo.env could not be masked; " + backup.string() +
                    " is not rewritten from it");
  } else if (const auto text = read_file(settings, why); text && !text->empty()) {
    if (const auto error = replace_file(backup, *text, 0600)) {
      core::log_error("getcreds cannot rewrite " + backup.string() + " - " + *error);
    }
  }
  for (const fs::path& file : {fs::path(std::string(tarvodb::kRegistryFile)), fs::path("admin.tok"),
                               fs::path("user.tok"), backup}) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 07777) != 0600 && ::chmod(file.c_str(), 0600) != 0) {
      core::log_error("getcreds cannot make " + file.string() + " owner-only - " +
                      common::errno_text(errno));
    }
  }
}

void getcreds() {
  g_mask_failed = false;
  core::log_info("getcreds Getting credentials", core::LogGate::None);
  set_from_setting("SSL_CLIENT_CERT_FILE");
  set_from_setting("RTMSMAXWINDOWS");

  for (const char* key : {"SSL_CLIENT_CERT_FILE", "SSL_CLIENT_KEY_FILE", "SSL_SERVER_CERT_FILE",
                          "CLOUD_USERNAME", "CLOUD_PASSWORD"}) {
    core::set_setting(key, protected_value(key));
  }

  for (const char* key : {"MYSQLHOSTNAME", "MYSQLDRIVERNAME", "MYSQLDB", "MYSQLUSER"}) {
    set_from_setting(key);
  }
  core::set_setting("MYSQLPASS", protected_value("MYSQLPASS"));
  for (const char* key : {"MYSQLMAXLIFETIMEMINUTES", "MYSQLMAXCONN", "MYSQLMAXIDLE"}) {
    set_from_setting(key);
  }

  outbound::SenderCredentials senders = outbound::sender_credentials();
  senders.SMTP_USERNAME = protected_value("SMTP_USERNAME");
  core::set_setting("SMTP_USERNAME", senders.SMTP_USERNAME);
  senders.SMTP_PASSWORD = protected_value("SMTP_PASSWORD");
  core::set_setting("SMTP_PASSWORD", senders.SMTP_PASSWORD);

  // The ServiceNow credentials live only in the senders' copy.
  senders.SERVICE_USERNAME = protected_value("SERVICE_USERNAME");
  set_from_setting("MAXPERCMESSAGES");
  senders.SERVICE_PASSWORD = protected_value("SERVICE_PASSWORD");
  outbound::set_sender_credentials(std::move(senders));

  secure_secret_files();
}

}  // namespace tarvo::persist
