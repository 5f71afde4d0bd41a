#include "persist/secrets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "outbound/mainemail/mainemail.hpp"
#include "support/registry_helpers.hpp"

using namespace tarvo;
using namespace tarvo::test;

namespace {

const std::string kMask(20, '*');

mode_t mode_of(const char* path) {
  struct stat st {};
  EXPECT_EQ(::stat(path, &st), 0) << path;
  return st.st_mode & 07777;
}

// One start of the service as far as secrets go: a fresh settings map (the
// process keeps no value from the last start), the backup as start-up makes
// it, then getcreds.
void start_once() {
  core::reset_settings_for_testing();
  if (std::filesystem::file_size("tarvo.env") > 0) {
    std::filesystem::copy_file("tarvo.env", "tarvo.env.bak",
                               std::filesystem::copy_options::overwrite_existing);
  }
  persist::getcreds();
}

// Runs the body in a child process with a mount namespace of its own, its
// standard output in log_path; the body's result is the child's exit status.
// nullopt when this process may not make a mount namespace.
constexpr int kNoNamespace = 77;
std::optional<int> in_mount_namespace(const std::filesystem::path& log_path,
                                      const std::function<int()>& body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    const int rc = body();
    std::fflush(stdout);
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  return WEXITSTATUS(status);
}

int bind(const std::filesystem::path& from, const std::filesystem::path& to, bool read_only) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return 10;
  if (read_only &&
      ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return 11;
  }
  return 0;
}

class Secrets : public WorkDir {
 protected:
  void SetUp() override {
    WorkDir::SetUp();
    outbound::set_sender_credentials({});
  }
};

}  // namespace

TEST_F(Secrets, ClearValuesMoveIntoTheRegistryAndComeBackOnTheNextStart) {
  const std::string env =
      "KAFKA_CONNECT_BOOTSTRAP_SERVERS=k1:9092\n"
      "CLOUD_PASSWORD=pw-one\n"
      "# a comment\n"
      "MYSQLPASS=my-secret\n"
      "MYSQLUSER=tarvo\n"
      "SMTP_PASSWORD=mail-pw\n"
      "SERVICE_USERNAME=snow\n";
  spit("tarvo.env", env);
  ::chmod("tarvo.env", 0640);

  // First start: the store takes the values, the file and its backup are masked.
  start_once();
  EXPECT_EQ(core::setting("CLOUD_PASSWORD"), "pw-one");
  EXPECT_EQ(core::setting("MYSQLPASS"), "my-secret");
  EXPECT_EQ(core::setting("MYSQLUSER"), "tarvo");
  EXPECT_EQ(core::setting("SMTP_PASSWORD"), "mail-pw");
  EXPECT_EQ(outbound::sender_credentials().SMTP_PASSWORD, "mail-pw");
  EXPECT_EQ(outbound::sender_credentials().SERVICE_USERNAME, "snow");
  EXPECT_EQ(core::setting("SERVICE_USERNAME"), "");  // senders' copy only
  EXPECT_EQ(core::setting("RTMSMAXWINDOWS"), "1000");
  EXPECT_EQ(stored("CLOUD_PASSWORD", "CLOUD_PASSWORD"), "pw-one");
  EXPECT_EQ(stored("MYSQLPASS", "MYSQLPASS"), "my-secret");
  const std::string masked =
      "KAFKA_CONNECT_BOOTSTRAP_SERVERS=k1:9092\n"
      "CLOUD_PASSWORD=" +
      kMask +
      "\n"
      "# a comment\n"
      "MYSQLPASS=" +
      kMask +
      "\n"
      "MYSQLUSER=tarvo\n"
      "SMTP_PASSWORD=" +
      kMask +
      "\n"
      "SERVICE_USERNAME=" +
      kMask + "\n";
  EXPECT_EQ(slurp("tarvo.env"), masked);
  EXPECT_EQ(slurp("tarvo.env.bak"), masked);
  EXPECT_EQ(mode_of("tarvo.env"), 0640u);  // keeps its permissions
  EXPECT_EQ(mode_of("tarvo.env.bak"), 0600u);
  EXPECT_EQ(mode_of("tarvo.db"), 0600u);

  // Second start: the masks resolve from the store, the file stays as it is.
  start_once();
  EXPECT_EQ(core::setting("CLOUD_PASSWORD"), "pw-one");
  EXPECT_EQ(core::setting("MYSQLPASS"), "my-secret");
  EXPECT_EQ(slurp("tarvo.env"), masked);

  // The operator writes a new clear value: stored, used, masked again.
  std::string edited = masked;
  edited.replace(edited.find("MYSQLPASS=" + kMask), 10 + kMask.size(), "MYSQLPASS=new-pw");
  spit("tarvo.env", edited);
  start_once();
  EXPECT_EQ(core::setting("MYSQLPASS"), "new-pw");
  EXPECT_EQ(stored("MYSQLPASS", "MYSQLPASS"), "new-pw");
  EXPECT_EQ(core::setting("CLOUD_PASSWORD"), "pw-one");
  EXPECT_EQ(slurp("tarvo.env"), masked);
  EXPECT_EQ(slurp("tarvo.env.bak"), masked);
  // An empty settings file is restored from the backup and still resolves.
  spit("tarvo.env", "");
  std::filesystem::copy_file("tarvo.env.bak", "tarvo.env",
                             std::filesystem::copy_options::overwrite_existing);
  start_once();
  EXPECT_EQ(core::setting("MYSQLPASS"), "new-pw");
}

// Every line the reader takes as the key's value is masked, in whichever form
// it is written, keeping the rest of the line; lines the reader would not
// take as that value stay as they are.
TEST_F(Secrets, MaskingTouchesEveryFormOfTheKeysValueAndNothingElse) {
  struct Case {
    std::string line;
    std::string after;
  };
  const Case cases[] = {
      {"CLOUD_PASSWORD=pw", "CLOUD_PASSWORD=" + kMask},
      {"CLOUD_PASSWORD=pw   # prod", "CLOUD_PASSWORD=" + kMask + "   # prod"},
      {"export CLOUD_PASSWORD=pw", "export CLOUD_PASSWORD=" + kMask},
      {"  CLOUD_PASSWORD=pw\r", "  CLOUD_PASSWORD=" + kMask + "\r"},
      {"CLOUD_PASSWORD=\"pw\"", "CLOUD_PASSWORD=\"" + kMask + "\""},
      {"CLOUD_PASSWORD='pw' # q", "CLOUD_PASSWORD='" + kMask + "' # q"},
      {"CLOUD_PASSWORD = pw", "CLOUD_PASSWORD = " + kMask},
      {"CLOUD_PASSWORD\t=\t\"pw\"\t", "CLOUD_PASSWORD\t=\t\"" + kMask + "\"\t"},
      {"CLOUD_PASSWORD:pw", "CLOUD_PASSWORD:" + kMask},
      {"CLOUD_PASSWORD: pw", "CLOUD_PASSWORD: " + kMask},
      {"CLOUD_PASSWORD=\"p\\w\"", "CLOUD_PASSWORD=\"" + kMask + "\""},
      {"CLOUD_PASSWORD=pwlonger", "CLOUD_PASSWORD=pwlonger"},
      {"OLD_CLOUD_PASSWORD=pw", "OLD_CLOUD_PASSWORD=pw"},
      {"# CLOUD_PASSWORD=other", "# CLOUD_PASSWORD=other"},
  };
  for (const auto& c : cases) {
    spit("tarvo.env", "A=1\n" + c.line + "\nB=2");
    persist::dohideescape("CLOUD_PASSWORD", "pw");
    EXPECT_EQ(slurp("tarvo.env"), "A=1\n" + c.after + "\nB=2") << c.line;
  }
}

TEST_F(Secrets, MaskedFileOnAnEmptyStoreAndValuesFromTheEnvironment) {
  // A masked file copied to a machine with an empty store: the mask itself is
  // kept and is what the variable holds.
  spit("tarvo.env", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=k\nCLOUD_USERNAME=" + kMask + "\n");
  // A value only in the process environment is stored; the file stays.
  ::setenv("SMTP_USERNAME", "env-user", 1);
  start_once();
  ::unsetenv("SMTP_USERNAME");
  EXPECT_EQ(core::setting("CLOUD_USERNAME"), kMask);
  EXPECT_EQ(core::setting("SMTP_USERNAME"), "env-user");
  EXPECT_EQ(stored("SMTP_USERNAME", "SMTP_USERNAME"), "env-user");
  EXPECT_EQ(slurp("tarvo.env"),
            "KAFKA_CONNECT_BOOTSTRAP_SERVERS=k\nCLOUD_USERNAME=" + kMask + "\n");
}

// A store that cannot be used: the clear value stays in the file (nothing is
// lost) and serves this run; a mask that cannot be resolved gives nothing.
TEST_F(Secrets, UnusableStoreLosesNothingAndHalfWritesNothing) {
  std::filesystem::create_directory("tarvo.db");  // not a store file
  const std::string env =
      "KAFKA_CONNECT_BOOTSTRAP_SERVERS=k\nCLOUD_PASSWORD=clear-pw\nMYSQLPASS=" + kMask + "\n";
  spit("tarvo.env", env);
  start_once();
  EXPECT_EQ(core::setting("CLOUD_PASSWORD"), "clear-pw");
  EXPECT_EQ(core::setting("MYSQLPASS"), "");
  EXPECT_EQ(slurp("tarvo.env"), env);
  EXPECT_EQ(slurp("tarvo.env.bak"), env);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tarvo.env")) << e.path();
  }
  // Once the store works again the clear value moves in at the next start.
  std::filesystem::remove("tarvo.db");
  start_once();
  EXPECT_EQ(stored("CLOUD_PASSWORD", "CLOUD_PASSWORD"), "clear-pw");
  EXPECT_EQ(slurp("tarvo.env").find("clear-pw"), std::string::npos);
}

TEST_F(Secrets, SecretFilesBecomeOwnerOnlyAlsoWhenTheyExisted) {
  for (const char* f : {"admin.tok", "user.tok", "tarvo.env.bak"}) {
    spit(f, "x");
    ::chmod(f, 0644);
  }
  spit("tarvo.env", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=k\n");
  start_once();
  reg("", 21);  // any registry call makes the store file
  ::chmod("tarvo.db", 0644);
  persist::secure_secret_files();
  for (const char* f : {"admin.tok", "user.tok", "tarvo.env.bak", "tarvo.db"}) {
    EXPECT_EQ(mode_of(f), 0600u) << f;
  }
  EXPECT_EQ(slurp("admin.tok"), "x");
}

TEST_F(Secrets, UnreadableSettingsFileTouchesNothing) {
  spit("tarvo.env", "FOO\nCLOUD_PASSWORD=pw\n");  // a malformed line: unreadable
  start_once();
  EXPECT_EQ(core::setting("CLOUD_PASSWORD"), "");
  EXPECT_EQ(slurp("tarvo.env"), "FOO\nCLOUD_PASSWORD=pw\n");
  EXPECT_FALSE(stored("CLOUD_PASSWORD", "CLOUD_PASSWORD").has_value());
}

// The usual container set-up: tarvo.env is a file mounted on its own, so it
// cannot be renamed over. It is masked in place and the backup is masked too.
TEST_F(Secrets, BindMountedSettingsFileIsMaskedInPlace) {
  TempDir outside;
  const auto source = outside.path() / "tarvo.env";
  const std::string env =
      "KAFKA_CONNECT_BOOTSTRAP_SERVERS=k\nCLOUD_PASSWORD=pw-bind\nMYSQLUSER=u\n";
  spit(source, env);
  spit("tarvo.env", "");
  const auto rc = in_mount_namespace(outside.path() / "child.log", [&] {
    if (const int error = bind(source, path() / "tarvo.env", false)) return error;
    std::filesystem::copy_file("tarvo.env", "tarvo.env.bak");
    persist::getcreds();
    return core::setting("CLOUD_PASSWORD") == "pw-bind" ? 0 : 1;
  });
  if (!rc) GTEST_SKIP() << "no mount namespace can be made here (needs root or user namespaces)";
  ASSERT_EQ(*rc, 0) << slurp(outside.path() / "child.log");
  EXPECT_EQ(slurp(source),
            "KAFKA_CONNECT_BOOTSTRAP_SERVERS=k\nCLOUD_PASSWORD=" + kMask + "\nMYSQLUSER=u\n");
  EXPECT_EQ(slurp("tarvo.env.bak"), slurp(source));
  EXPECT_EQ(stored("CLOUD_PASSWORD", "CLOUD_PASSWORD"), "pw-bind");
  EXPECT_EQ(slurp(outside.path() / "child.log").find("ERROR"), std::string::npos)
      << slurp(outside.path() / "child.log");
}

// A folder where no temporary file can be made, with the settings file
// itself writable: the file is masked in place, longer or shorter text cut
// to its new length.
TEST_F(Secrets, ReadOnlyFolderMasksTheFileInPlace) {
  TempDir outside;
  const auto source = outside.path() / "tarvo.env";
  spit(source, "A=1\nCLOUD_PASSWORD=a-rather-long-password-value-here\nB=2\n");
  spit("tarvo.env", "");
  const auto rc = in_mount_namespace(outside.path() / "child.log", [&] {
    if (const int error = bind(path(), path(), true)) return error;
    if (const int error = bind(source, path() / "tarvo.env", false)) return error;
    // The working directory still points below the new mounts until entered again.
    if (::chdir(path().c_str()) != 0) return 13;
    // The folder really is read-only now.
    if (::open((path() / "probe").c_str(), O_WRONLY | O_CREAT, 0600) >= 0) return 12;
    persist::dohideescape("CLOUD_PASSWORD", "a-rather-long-password-value-here");
    return 0;
  });
  if (!rc) GTEST_SKIP() << "no mount namespace can be made here (needs root or user namespaces)";
  ASSERT_EQ(*rc, 0) << slurp(outside.path() / "child.log");
  EXPECT_EQ(slurp(source), "A=1\nCLOUD_PASSWORD=" + kMask + "\nB=2\n");
  EXPECT_EQ(slurp(outside.path() / "child.log").find("ERROR"), std::string::npos);
}

// A settings file that cannot be written at all: the value stays clear in
// it, an ERROR line says so, and the backup is not rewritten from the clear
// file.
TEST_F(Secrets, UnwritableSettingsFileNeverClearsTheBackup) {
  TempDir outside;
  const auto source = outside.path() / "tarvo.env";
  const std::string env = "KAFKA_CONNECT_BOOTSTRAP_SERVERS=k\nCLOUD_PASSWORD=pw-stuck\n";
  spit(source, env);
  spit("tarvo.env", "");
  const std::string old_backup = "CLOUD_PASSWORD=" + kMask + "\n";
  spit("tarvo.env.bak", old_backup);
  const auto rc = in_mount_namespace(outside.path() / "child.log", [&] {
    if (const int error = bind(source, path() / "tarvo.env", true)) return error;
    persist::getcreds();
    return 0;
  });
  if (!rc) GTEST_SKIP() << "no mount namespace can be made here (needs root or user namespaces)";
  ASSERT_EQ(*rc, 0);
  const std::string log = slurp(outside.path() / "child.log");
  EXPECT_EQ(slurp(source), env);
  EXPECT_EQ(slurp("tarvo.env.bak"), old_backup);
  EXPECT_NE(log.find("dohideescape File not found writing - "), std::string::npos) << log;
  EXPECT_NE(log.find("tarvo.env.bak is not rewritten"), std::string::npos) << log;
}
