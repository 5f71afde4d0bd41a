// Port checks and the host-and-port rule, in-process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/settings.hpp"
#include "server/startup.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace {

struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd, port;
};

class HostPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TARVO_IP");
    ::unsetenv("TARVO_PORT");
    tarvo::core::reset_settings_for_testing();
  }
  tarvo::test::TempDir dir_;  // no tarvo.env here
  tarvo::test::ScopedCwd cwd_{dir_.path()};
};

TEST_F(HostPort, IsPortFree) {
  Listener busy1, busy2;
  int free_port = 0;
  {
    Listener probe;
    free_port = probe.port;
  }
  tarvo::test::start_log_capture();
  EXPECT_EQ(tarvo::server::isportfree(std::to_string(busy1.port)), -1);
  EXPECT_EQ(tarvo::server::isportfree(std::to_string(free_port)), free_port);
  EXPECT_EQ(tarvo::server::isportfree("abc"), -1) << "not a number never names a free port";
  EXPECT_EQ(tarvo::server::isportfree("*"), -1);
  EXPECT_EQ(tarvo::server::isportfree("1:2:3"), -1);
  EXPECT_EQ(tarvo::server::isportfree("70000"), -1);
  // A range: the first port on which a listener can be opened, else -1.
  EXPECT_EQ(
      tarvo::server::isportfree(std::to_string(busy1.port) + ":" + std::to_string(busy1.port)), -1);
  if (busy2.port == busy1.port + 1) {
    EXPECT_EQ(
        tarvo::server::isportfree(std::to_string(busy1.port) + ":" + std::to_string(busy2.port)),
        -1);
  }
  int lo = std::min(busy1.port, free_port), hi = std::max(busy1.port, free_port);
  int first = tarvo::server::isportfree(std::to_string(lo) + ":" + std::to_string(hi));
  EXPECT_GE(first, lo);
  EXPECT_LE(first, hi);
  EXPECT_NE(first, busy1.port);
  tarvo::test::stop_log_capture();
}

TEST_F(HostPort, RuleWithoutEnvironment) {
  Listener busy;
  tarvo::test::start_log_capture();
  const std::string ip = tarvo::server::GetFreePort().first;
  // No arguments: this machine's address and a free port.
  auto none = tarvo::server::choose_host_port(0, "", "");
  EXPECT_EQ(none.first, ip);
  EXPECT_GT(none.second, 0);
  // "*" with a fully busy range keeps the automatic free port.
  auto star = tarvo::server::choose_host_port(
      2, "*", std::to_string(busy.port) + ":" + std::to_string(busy.port));
  EXPECT_EQ(star.first, ip);
  EXPECT_GT(star.second, 0);
  EXPECT_NE(star.second, busy.port);
  // A named host keeps its name; a busy or unusable port becomes -1.
  EXPECT_EQ(tarvo::server::choose_host_port(2, "myhost", std::to_string(busy.port)),
            (std::pair<std::string, int>{"myhost", -1}));
  EXPECT_EQ(tarvo::server::choose_host_port(2, "myhost", "x"),
            (std::pair<std::string, int>{"myhost", -1}));
  // "localhost" means this machine's address and a free port, whatever the port says.
  auto local = tarvo::server::choose_host_port(2, "localhost", std::to_string(busy.port));
  EXPECT_EQ(local.first, ip);
  EXPECT_GT(local.second, 0);
  EXPECT_NE(local.second, busy.port);
  tarvo::test::stop_log_capture();
}

TEST_F(HostPort, RuleWithEnvironment) {
  Listener busy;
  tarvo::test::start_log_capture();
  const std::string ip = tarvo::server::GetFreePort().first;
  // TARVO_IP alone: its host; the port element is "*", so the free port stays.
  ::setenv("TARVO_IP", "10.0.0.9", 1);
  tarvo::core::reset_settings_for_testing();
  auto only_ip = tarvo::server::choose_host_port(2, "other", "1");
  EXPECT_EQ(only_ip.first, "10.0.0.9");
  EXPECT_GT(only_ip.second, 0);
  // TARVO_IP with a busy TARVO_PORT: -1.
  ::setenv("TARVO_PORT", std::to_string(busy.port).c_str(), 1);
  tarvo::core::reset_settings_for_testing();
  EXPECT_EQ(tarvo::server::choose_host_port(0, "", ""),
            (std::pair<std::string, int>{"10.0.0.9", -1}));
  // TARVO_IP "*" with a busy TARVO_PORT: this machine's address and the free port.
  ::setenv("TARVO_IP", "*", 1);
  tarvo::core::reset_settings_for_testing();
  auto star = tarvo::server::choose_host_port(0, "", "");
  EXPECT_EQ(star.first, ip);
  EXPECT_GT(star.second, 0);
  EXPECT_NE(star.second, busy.port);
  tarvo::test::stop_log_capture();
}

}  // namespace
