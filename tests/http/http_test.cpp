// The route table and request conventions over real HTTP on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/request_gone.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "support/fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace std::chrono_literals;
using tarvo::test::header_values;

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo::http::unbind_all_routes_for_testing();
    tarvo::http::reset_busy_for_testing();
    tarvo::core::set_setting("MAINHOST", "myhost");
    tarvo::core::set_setting("MAINPORT", "8123");
    tarvo::core::set_setting("MAINOS", "Linux");
    const char* argv[] = {"/opt/bin/tarvo"};
    tarvo::http::set_program_arguments(1, argv);
  }
  void start(tarvo::http::ServeOptions o = {}) { http_.start(o); }
  // HTTPS with the test services' server certificate.
  static void use_tls(tarvo::http::ServeOptions& o) {
    o.https = true;
    o.cert_file = tarvo::test::service_env("TARVO_TEST_TLS_SERVER_CERT");
    o.key_file = tarvo::test::service_env("TARVO_TEST_TLS_SERVER_KEY");
  }
  void TearDown() override {
    http_.stop();
    tarvo::http::unbind_all_routes_for_testing();
  }
  httplib::Client client() {
    httplib::Client c = http_.client(20);
    c.set_url_encode(false);  // send targets exactly as written
    return c;
  }
  std::string get_body(const std::string& target) {
    auto r = client().Get(target);
    EXPECT_TRUE(r) << target;
    return r ? r->body : "";
  }

  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  tarvo::test::LoopbackServer http_;
};

// A handler that binds a small record and echoes it: a text, an integer, a text.
struct Echo {
  std::string name = "default";
  std::int64_t count = -7;
  std::string tail;
};
void echo_handler(tarvo::http::CounterStore&, const tarvo::http::Request& req,
                  tarvo::http::Reply& reply) {
  Echo e;
  if (!tarvo::http::begin_request("listtopics", req, reply, [&](tarvo::http::FormBinder& b) {
        b.text("name", e.name).integer("count", e.count).text("tail", e.tail);
      }))
    return;
  tarvo::http::mark_busy(req);
  reply.write(e.name + "|" + std::to_string(e.count) + "|" + e.tail);
}

TEST_F(Served, AreYouBusyTurnsYesOnlyAfterABusyHandlerRan) {
  tarvo::http::bind_route("/listtopics", echo_handler);        // sets busy
  tarvo::http::bind_route("/streamquerybatch", echo_handler);  // does not
  start();
  const std::string no = "tarvo,no,myhost,8123,Linux," + dir_.path().string() + "/tarvo";
  auto r = client().Get("/areyoubusy");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, no);
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));

  // A request that fails while parsing never reaches the busy step.
  EXPECT_EQ(client().Get("/listtopics?count=12ab")->status, 400);
  EXPECT_EQ(get_body("/streamquerybatch?name=x"), "x|-7|");
  EXPECT_EQ(get_body("/areyoubusy"), no);

  EXPECT_EQ(get_body("/listtopics"), "default|-7|");
  EXPECT_EQ(get_body("/areyoubusy"),
            "tarvo,yes,myhost,8123,Linux," + dir_.path().string() + "/tarvo");
}

TEST_F(Served, EveryOtherPathAndMethodGetsTheFallbackWithCors) {
  start();
  auto c = client();
  std::vector<std::pair<std::string, httplib::Result>> results;
  results.emplace_back("GET unknown", c.Get("/no/such/path?a=1&b=%zz"));
  results.emplace_back("GET /", c.Get("/"));
  results.emplace_back("POST /", c.Post("/", "a=1", "application/x-www-form-urlencoded"));
  results.emplace_back("PUT", c.Put("/x", "body", "text/plain"));
  results.emplace_back("PATCH", c.Patch("/x", "body", "text/plain"));
  results.emplace_back("DELETE", c.Delete("/x"));
  results.emplace_back("OPTIONS", c.Options("/x"));
  results.emplace_back("unbound table path", c.Get("/listtopics?tarvotoken=x"));
  for (auto& [what, r] : results) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "Dont understand what you want?\n");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET,HEAD,OPTIONS,POST,PUT");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"),
              "Access-Control-Allow-Headers, Access-Control-Allow-Origin,Accept, "
              "X-Requested-With, Content-Type, Access-Control-Request-Method, "
              "Access-Control-Request-Headers");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Connection"), "close") << "plain HTTP keeps keep-alive off";
  }
  auto head = c.Head("/whatever");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(Served, FormBinderTable) {
  tarvo::http::bind_route("/listtopics", echo_handler);
  start();
  struct Case {
    const char* name;
    std::string query;
    std::string body;  // sent as a URL-encoded POST when not empty
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"defaults", "", "", 200, "default|-7|"},
      {"query values", "name=a+b%21&count=42&tail=t", "", 200, "a b!|42|t"},
      {"first value wins", "name=one&name=two&count=1&count=x", "", 200, "one|1|"},
      {"body before query", "name=fromquery&count=5", "name=frombody", 200, "frombody|5|"},
      {"empty keeps default", "name=&count=&tail=z", "", 200, "default|-7|z"},
      {"empty first value keeps default", "name=&name=second", "", 200, "default|-7|"},
      {"negative and plus", "count=-12", "", 200, "default|-12|"},
      {"bad integer stops", "name=kept&count=12ab&tail=never", "", 400,
       "invalid integer for count: \"12ab\"\n"},
      {"out of range", "count=9223372036854775808", "", 400,
       "integer out of range for count: \"9223372036854775808\"\n"},
      {"bad escape in query", "name=%zz", "", 400, "invalid URL escape \"%zz\"\n"},
      {"bad escape in body", "", "name=ok&x=%4", 400, "invalid URL escape \"%4\"\n"},
      {"semicolon separator", "a=1;b=2", "", 400, "invalid semicolon separator in query\n"},
      {"percent-encoded names", "%6Eame=enc", "", 200, "enc|-7|"},
      {"key without a value", "name&count=3&tail", "", 200, "default|3|"},
      {"escape cut at the end of the body", "", "name=ok&tail=%", 400,
       "invalid URL escape \"%\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = "/listtopics" + (c.query.empty() ? "" : "?" + c.query);
    auto r = c.body.empty() ? client().Get(target)
                            : client().Post(target, c.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
  }
  // A body that is not URL-encoded carries no form values.
  auto r = client().Post("/listtopics?name=q", "name=b", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "q|-7|");
}

TEST_F(Served, TokenAndTlsGuardReplies) {
  std::ofstream(dir_.path() / "admin.tok") << "ADMINTOKEN";
  std::ofstream(dir_.path() / "user.tok") << "USERTOKEN";
  tarvo::http::bind_route("/createtopics", [](tarvo::http::CounterStore&,
                                              const tarvo::http::Request& req,
                                              tarvo::http::Reply& reply) {
    std::string token;
    std::int64_t enabletls = 0;
    if (!tarvo::http::begin_request("createtopics", req, reply, [&](tarvo::http::FormBinder& b) {
          b.text("tarvotoken", token).integer("enabletls", enabletls);
        }))
      return;
    if (!tarvo::http::check_access(token, tarvo::http::Access::AdminOnly, "create topics", reply))
      return;
    if (!tarvo::http::tls_guard("createtopics", enabletls, reply)) return;
    reply.write("done");
  });
  start();
  const std::string wrong =
      "{\"ERROR\":\"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to "
      "get a valid token.\"}";
  const std::string guard =
      "{\"ERROR\": \"You have enabled TLS (enabletls=1) yet some or all of the security "
      "configurations: SSL_CLIENT_CERT_FILE, SSL_CLIENT_KEY_FILE, SSL_SERVER_CERT_FILE in "
      "TARVO.ENV are empty.  If using TLS then these keys must be filled in with proper "
      "certificates/key store files\"}";
  EXPECT_EQ(get_body("/createtopics"), wrong);
  EXPECT_EQ(get_body("/createtopics?tarvotoken=nope"), wrong);
  EXPECT_EQ(get_body("/createtopics?tarvotoken=USERTOKEN"),
            "{\"ERROR\":\"Only TARVO administrators can create topics.  Contact your ZUNDA-TARVO "
            "administrator to get a valid token.\"}");
  EXPECT_EQ(get_body("/createtopics?tarvotoken=ADMINTOKEN"), "done");

  struct {
    const char* client_cert;
    const char* client_key;
    const char* server_cert;
    const char* enabletls;
    bool refused;
  } guard_cases[] = {
      {"", "", "", "0", false},  {"c", "k", "", "1", true},   {"", "k", "s", "1", true},
      {"c", "", "s", "1", true}, {"c", "k", "s", "1", false}, {"", "", "", "2", false},
  };
  for (const auto& g : guard_cases) {
    SCOPED_TRACE(std::string(g.client_cert) + "/" + g.client_key + "/" + g.server_cert +
                 " tls=" + g.enabletls);
    tarvo::core::set_setting("SSL_CLIENT_CERT_FILE", g.client_cert);
    tarvo::core::set_setting("SSL_CLIENT_KEY_FILE", g.client_key);
    tarvo::core::set_setting("SSL_SERVER_CERT_FILE", g.server_cert);
    EXPECT_EQ(get_body(std::string("/createtopics?tarvotoken=ADMINTOKEN&enabletls=") + g.enabletls),
              g.refused ? guard : "done");
  }
}

// The shared preamble: each step refuses in its turn, the hooks see why, and
// only a request that passed every step marks the service busy.
TEST_F(Served, RequestStepsRefuseInOrderAndOnlyAPassedRequestIsBusy) {
  std::ofstream(dir_.path() / "admin.tok") << "ADMINTOKEN";
  std::ofstream(dir_.path() / "user.tok") << "USERTOKEN";
  tarvo::core::set_setting("SSL_CLIENT_CERT_FILE", "");
  std::vector<std::string> seen;  // what the hooks were told, per request
  std::mutex seen_mu;
  tarvo::http::bind_route(
      "/createtopics",
      [&](tarvo::http::CounterStore&, const tarvo::http::Request& req, tarvo::http::Reply& reply) {
        std::string token, name;
        std::int64_t enabletls = 0, count = 0;
        tarvo::http::RequestSteps steps{.handler = "createtopics",
                                        .nosniff = req.header("X-Plain") != "1",
                                        .access = tarvo::http::Access::AdminOnly,
                                        .admin_action = "create topics"};
        steps.on_bind_error = [&](const std::string& error) {
          std::lock_guard l(seen_mu);
          seen.push_back("bind:" + error);
          return req.query.find("goon=1") != std::string::npos;  // go on with what was bound
        };
        steps.on_refused = [&](tarvo::http::AccessError e) {
          std::lock_guard l(seen_mu);
          seen.push_back(e == tarvo::http::AccessError::WrongToken ? "wrong token" : "not admin");
        };
        steps.check = [&](tarvo::http::Reply& r) {
          if (!name.empty()) return true;
          tarvo::http::write_error(r, "name must be given");
          return false;
        };
        if (!tarvo::http::run_request_steps(
                steps, req, reply,
                [&](tarvo::http::FormBinder& b) {
                  b.text("tarvotoken", token)
                      .text("name", name)
                      .integer("count", count)
                      .integer("enabletls", enabletls);
                },
                token, enabletls))
          return;
        reply.write("done " + name + " " + std::to_string(count));
      });
  start();
  const std::string wrong(tarvo::http::kWrongTokenReply);
  const std::string guard = tarvo::http::spaced_error_object(tarvo::http::kTlsGuardMessage);
  struct Case {
    std::string target;
    bool plain;  // the steps ask for 400 replies without nosniff
    int status;
    std::string body;
    std::string hook;  // what the hooks were told ("" none)
  } cases[] = {
      {"/createtopics?name=%zz", false, 400, "invalid URL escape \"%zz\"\n", ""},
      {"/createtopics?name=%zz", true, 400, "invalid URL escape \"%zz\"\n", ""},
      {"/createtopics?tarvotoken=ADMINTOKEN&name=a&count=x", false, 400,
       "invalid integer for count: \"x\"\n", "bind:invalid integer for count: \"x\""},
      {"/createtopics?tarvotoken=ADMINTOKEN&name=a&count=x&goon=1", false, 200, "done a 0",
       "bind:invalid integer for count: \"x\""},
      {"/createtopics?name=a", false, 200, wrong, "wrong token"},
      {"/createtopics?tarvotoken=USERTOKEN&name=a", false, 200,
       tarvo::http::admin_only_reply("create topics"), "not admin"},
      // The check comes before the TLS guard.
      {"/createtopics?tarvotoken=ADMINTOKEN&enabletls=1", false, 200,
       "{\"ERROR\":\"name must be given\"}", ""},
      {"/createtopics?tarvotoken=ADMINTOKEN&name=a&enabletls=1", false, 200, guard, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.plain ? " plain" : ""));
    // Under the hooks' lock: a reply read from a socket orders nothing
    // between the handler's thread and this one for the thread sanitizer.
    {
      std::lock_guard l(seen_mu);
      seen.clear();
    }
    tarvo::http::reset_busy_for_testing();
    httplib::Headers headers;
    if (c.plain) headers.emplace("X-Plain", "1");
    auto r = client().Get(c.target, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status == 400) {
      EXPECT_EQ(r->has_header("X-Content-Type-Options"), !c.plain);
    }
    std::vector<std::string> told;
    {
      std::lock_guard l(seen_mu);
      told = seen;
    }
    EXPECT_EQ(told, c.hook.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.hook});
    EXPECT_EQ(get_body("/areyoubusy").starts_with("tarvo,yes,"), c.body.starts_with("done"));
  }
}

// Texts from requests and servers go into error objects escaped.
TEST(ReplyWriter, ErrorTextsAreEscapedIntoOneObject) {
  struct {
    std::string_view text;
    std::string object;
  } cases[] = {
      {"plain", R"({"ERROR":"plain"})"},
      {"Topic=a\"b", R"({"ERROR":"Topic=a\"b"})"},
      {"back\\slash\nline", R"({"ERROR":"back\\slash\nline"})"},
      {"", R"({"ERROR":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvo::http::error_object(c.text), c.object);
    tarvo::http::Reply reply;
    reply.write("x");
    tarvo::http::write_error(reply, c.text);
    EXPECT_EQ(reply.body, "x" + c.object);
  }
  EXPECT_EQ(tarvo::http::spaced_error_object("t\"x"), R"({"ERROR": "t\"x"})");
  EXPECT_EQ(tarvo::http::error_line("Missing producerid"), "ERROR: Missing producerid");
}

TEST_F(Served, LongHandlersDoNotHoldUpOtherRequests) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  tarvo::http::bind_route(
      "/preprocessbatch",
      [&](tarvo::http::CounterStore&, const tarvo::http::Request&, tarvo::http::Reply& reply) {
        ++waiting;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        reply.write("released");
      });
  start();
  constexpr int kBlocked = 40;  // more than any fixed pool on this machine
  std::vector<std::future<std::string>> blocked;
  for (int i = 0; i < kBlocked; ++i)
    blocked.push_back(std::async(std::launch::async, [this] {
      auto c = client();
      c.set_read_timeout(60, 0);
      auto r = c.Get("/preprocessbatch");
      return r ? r->body : std::string("failed");
    }));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (waiting < kBlocked && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting.load(), kBlocked);
  EXPECT_TRUE(get_body("/areyoubusy").starts_with("tarvo,no,"));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& f : blocked) EXPECT_EQ(f.get(), "released");
}

// A reply built while a read of the request noted lost partitions is turned
// into the error object, whatever the handler wrote; a later request on the
// same connection thread starts clean.
TEST_F(Served, AReplyFromAReadThatLostPartitionsBecomesAnError) {
  tarvo::http::bind_route(
      "/consumefromtopic",
      [](tarvo::http::CounterStore&, const tarvo::http::Request& req, tarvo::http::Reply& reply) {
        reply.set_header("Access-Control-Allow-Origin", "*");
        if (req.query == "lose=1") tarvo::core::note_read_lost();
        reply.write(R"({"StreamTopicDetails":{"TopicReads":[]}})");
      });
  start();
  auto c = client();
  auto lost = c.Get("/consumefromtopic?lose=1");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, 200);
  EXPECT_EQ(lost->body, R"({"ERROR":"Not every partition could be read: no window is returned."})");
  EXPECT_EQ(lost->get_header_value("Access-Control-Allow-Origin"), "*");
  for (int i = 0; i < 3; i++) {
    auto whole = c.Get("/consumefromtopic?lose=0");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, R"({"StreamTopicDetails":{"TopicReads":[]}})");
  }
}

TEST_F(Served, StreamedReplyArrivesInChunksAndStopsWhenTheClientLeaves) {
  std::atomic<bool> producer_saw_close{false};
  tarvo::http::bind_route(
      "/consumefromtopicbatch",
      [&](tarvo::http::CounterStore&, const tarvo::http::Request&, tarvo::http::Reply& reply) {
        reply.write("start;");
        reply.stream([&](tarvo::http::ReplyStream& out) {
          for (int i = 0;; ++i) {
            if (!out.write("pass " + std::to_string(i) + ";")) {
              producer_saw_close = true;
              return;
            }
            std::this_thread::sleep_for(2ms);
          }
        });
      });
  start();
  std::string got;
  auto c = client();
  auto r = c.Get("/consumefromtopicbatch", [&](const char* data, size_t len) {
    got.append(data, len);
    return got.size() < 200;  // then hang up
  });
  EXPECT_TRUE(got.starts_with("start;pass 0;pass 1;")) << got;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!producer_saw_close && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(producer_saw_close);
}

// Sends the bytes on a connected socket, returns all the server answered and
// closes the socket. With end_writes the client ends its side of the
// connection once the bytes are out (and still reads the reply).
std::string raw_exchange_on(int fd, const std::string& bytes, bool end_writes = false) {
  if (fd < 0) return "connect failed";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before reading everything
    sent += static_cast<std::size_t>(n);
  }
  if (end_writes) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends raw bytes and returns what the server answered before closing.
std::string raw_exchange(int port, const std::string& bytes) {
  return raw_exchange_on(tarvo::test::connect_from("127.0.0.1", port), bytes);
}

// Replies go out as they are, whatever codings the client offers (browsers
// offer brotli, which the HTTP library would apply at its slowest quality):
// whole replies, streamed ones and refusals alike.
TEST_F(Served, RepliesGoOutUncompressedWhateverTheClientOffers) {
  const std::string body = R"({"t":")" + std::string(20000, 'x') + R"("})";
  tarvo::http::bind_route("/listtopics",
                          [&](tarvo::http::CounterStore&, const tarvo::http::Request&,
                              tarvo::http::Reply& reply) { reply.write(body); });
  tarvo::http::bind_route(
      "/consumefromtopicbatch",
      [&](tarvo::http::CounterStore&, const tarvo::http::Request&, tarvo::http::Reply& reply) {
        reply.write("start;");
        reply.stream([&](tarvo::http::ReplyStream& out) { out.write(body); });
      });
  start();
  const int port = http_.port();
  for (const char* offer : {"br", "gzip", "deflate", "br, gzip, deflate", "gzip;q=1.0, br;q=0.5"}) {
    for (const char* path : {"/listtopics", "/consumefromtopicbatch"}) {
      SCOPED_TRACE(std::string(path) + " offering " + offer);
      const std::string raw = raw_exchange(
          port, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: " + offer +
                    "\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw.substr(0, 200);
      EXPECT_EQ(raw.find("Content-Encoding"), std::string::npos) << raw.substr(0, 400);
      EXPECT_NE(raw.find(body), std::string::npos);
    }
    // A refusal of the edge itself (a length coding it does not take) as well.
    const std::string refused = raw_exchange(
        port, std::string("POST /listtopics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: ") + offer +
                  "\r\nTransfer-Encoding: gzip\r\n\r\n");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 501")) << refused.substr(0, 200);
    EXPECT_EQ(refused.find("Content-Encoding"), std::string::npos) << refused.substr(0, 400);
  }
}

TEST_F(Served, BadInputGetsAClearRefusalAndServingGoesOn) {
  tarvo::http::bind_route("/listtopics", echo_handler);
  tarvo::http::ServeOptions o;
  o.max_body_bytes = 1 << 20;
  start(o);
  const int port = http_.port();
  struct {
    const char* name;
    std::string request;
    std::string expect_in_reply;  // the status line
  } cases[] = {
      {"malformed form", "GET /listtopics?count=%G1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"huge body",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: " +
           std::to_string(4 << 20) + "\r\n\r\n" + std::string(4 << 20, 'a'),
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"header flood (count)",
       [] {
         std::string r = "GET /listtopics HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 2000; ++i)
           r += "X-Flood-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"header flood (bytes)",
       [] {
         std::string r = "GET /listtopics HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 20; ++i)
           r += "X-Flood-" + std::to_string(i) + ": " + std::string(8000, 'f') + "\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"one huge header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"invalid UTF-8 path", "GET /\xff\xfe%C0%AF?name=\xff HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // Either length would frame the body differently: neither is trusted.
      {"conflicting Content-Length",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 9\r\nContent-Length: 4\r\n\r\nname=abcd",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"repeated equal Content-Length",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 9\r\nContent-Length: 9\r\n\r\nname=abcd",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = raw_exchange(port, c.request);
    EXPECT_TRUE(reply.starts_with(c.expect_in_reply)) << reply.substr(0, 300);
    // The process keeps serving, and nothing else changed.
    EXPECT_EQ(get_body("/listtopics?name=after"), "after|-7|");
  }
  EXPECT_NE(raw_exchange(port, "GET /\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n")
                .find("\r\n\r\nDont understand what you want?\n"),
            std::string::npos);
  std::string big_path = "/" + std::string(7000, 'p');
  EXPECT_EQ(get_body(big_path), "Dont understand what you want?\n");
}

// Message framing as clients send it: a POST with neither a length nor a
// coding has an empty body and is answered at once; lengths that are not
// digits, a length beside a coding, and codings other than chunked are
// refused. One rule for requests that do not arrive whole: a passed deadline
// (headers or body, whatever part came) is 408, a request cut by the client's
// own end of the connection or one that cannot be decoded is 400.
TEST_F(Served, RequestFramingAsClientsSendIt) {
  tarvo::http::bind_route("/listtopics", echo_handler);
  tarvo::http::ServeOptions o;
  o.header_timeout = 700ms;
  o.body_timeout = 700ms;
  o.body_min_rate = 0;
  start(o);
  const int port = http_.port();
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string late_headers = "ERROR: request headers not complete within their deadline\n";
  const std::string late_body = "ERROR: request body not complete within its deadline\n";
  struct {
    const char* name;
    std::string request;
    std::string status_line;
    std::string reply_end;
    bool end_writes = false;  // the client ends its side once the bytes are out
  } cases[] = {
      {"POST with neither length nor coding", "POST /listtopics?name=q HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "q|-7|"},
      {"the same with a form type",
       "POST /listtopics?name=q HTTP/1.1\r\nHost: x\r\n" + form + "\r\n", "HTTP/1.1 200 OK\r\n",
       "q|-7|"},
      {"Content-Length 0",
       "POST /listtopics?name=z HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "z|-7|"},
      {"chunked body",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form +
           "Transfer-Encoding: chunked\r\n\r\n5\r\nname=\r\n2\r\nck\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "ck|-7|"},
      {"a body on GET is not read",
       "GET /listtopics?name=g HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 6\r\n\r\nname=b",
       "HTTP/1.1 200 OK\r\n", "g|-7|"},
      {"length list",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 3, 50\r\n\r\nname=abc",
       "HTTP/1.1 400 Bad Request\r\n", "ERROR: Content-Length is not a number of bytes\n"},
      {"signed length",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: +5\r\n\r\nname=",
       "HTTP/1.1 400 Bad Request\r\n", "ERROR: Content-Length is not a number of bytes\n"},
      {"letters for a length",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: abc\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", "ERROR: Content-Length is not a number of bytes\n"},
      {"length and chunked",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nname=\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n",
       "ERROR: Content-Length and Transfer-Encoding together: the body's end would be a guess\n"},
      {"unknown coding",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form +
           "Transfer-Encoding: xchunked\r\n\r\n5\r\nname=\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n",
       "ERROR: unsupported Transfer-Encoding (only chunked is read)\n"},
      {"declared body never sent",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 10\r\n\r\n",
       "HTTP/1.1 408 Request Timeout\r\n", late_body},
      {"half the declared body, then nothing",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 10\r\n\r\nname=",
       "HTTP/1.1 408 Request Timeout\r\n", late_body},
      {"chunked body without its last chunk",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form +
           "Transfer-Encoding: chunked\r\n\r\n5\r\nname=\r\n",
       "HTTP/1.1 408 Request Timeout\r\n", late_body},
      {"request line cut by the deadline", "POST /listtop", "HTTP/1.1 408 Request Timeout\r\n",
       late_headers},
      {"header block cut by the deadline", "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form,
       "HTTP/1.1 408 Request Timeout\r\n", late_headers},
      {"body cut by the client's end",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 10\r\n\r\nname=",
       "HTTP/1.1 400 Bad Request\r\n",
       "ERROR: request body incomplete: the connection ended inside it\n", true},
      {"chunked body cut by the client's end",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form +
           "Transfer-Encoding: chunked\r\n\r\n5\r\nname=\r\n",
       "HTTP/1.1 400 Bad Request\r\n",
       "ERROR: request body incomplete: the connection ended inside it\n", true},
      {"header block cut by the client's end", "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form,
       "HTTP/1.1 400 Bad Request\r\n",
       "ERROR: request headers incomplete: the connection ended inside them\n", true},
      {"gzip coding that is not gzip",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form +
           "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\nname=abcde",
       "HTTP/1.1 400 Bad Request\r\n", "ERROR: request body cannot be decoded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = tarvo::test::connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    // Unless the case ends it, the write side stays open: only the request's
    // own framing tells the server where it ends (a client that waits gets no
    // reply otherwise).
    const std::string reply = raw_exchange_on(fd, c.request, c.end_writes);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 300);
    EXPECT_TRUE(reply.ends_with(c.reply_end)) << reply;
    EXPECT_EQ(get_body("/listtopics?name=after"), "after|-7|");
  }
}

// A chunked body is read only when its framing holds: sizes of hex digits,
// each line ended by CRLF, the body ended by an empty line. Anything else is refused
// with 400 at once rather than read in some way the client did not mean
// (or taken for a slow client). The refusals come before the handler: none of
// them runs it, whatever the bytes would have said.
TEST_F(Served, ChunkedBodiesAreReadOnlyWhenTheirFramingHolds) {
  tarvo::http::bind_route("/listtopics", echo_handler);
  start();
  const int port = http_.port();
  const std::string head =
      "POST /listtopics HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct {
    const char* name;
    std::string body;
    std::string reply_end;  // "" for the refusal
  } cases[] = {
      {"two chunks", "5\r\nname=\r\n2\r\nck\r\n0\r\n\r\n", "ck|-7|"},
      {"extensions", "5;a=b\r\nname=\r\n2 ; x\r\nck\r\n0;end\r\n\r\n", "ck|-7|"},
      {"capitals and leading zeros", "0005\r\nname=\r\n0A\r\nck&count=3\r\n000\r\n\r\n", "ck|3|"},
      // Leading zeros are not digits of the size, however many there are.
      {"sixteen digits with leading zeros",
       "0000000000000005\r\nname=\r\n00000000000000000000000000000002\r\nlz\r\n"
       "0000000000000000\r\n\r\n",
       "lz|-7|"},
      {"leading zeros before a size past 60 bits", "000001000000000000000\r\nname=\r\n0\r\n\r\n",
       ""},
      {"letters after the size", "5zz\r\nname=\r\n0\r\n\r\n", ""},
      {"no size", "zz\r\nname=\r\n0\r\n\r\n", ""},
      {"signed size", "-5\r\nname=\r\n0\r\n\r\n", ""},
      {"blank before the size", " 5\r\nname=\r\n0\r\n\r\n", ""},
      {"size past 60 bits", "1000000000000000\r\nname=\r\n0\r\n\r\n", ""},
      {"size past 64 bits", "ffffffffffffffffffff\r\nname=\r\n0\r\n\r\n", ""},
      {"data longer than its size", "5\r\nname=XX\r\n0\r\n\r\n", ""},
      {"data line ended by anything", "5\r\nname=X0\r\n\r\n", ""},
      {"carriage return without its line feed", "5\rname=\r\n0\r\n\r\n", ""},
      // The library would end the body after "name=" and leave the rest unread.
      {"lines ended by LF alone", "5\nname=\n2\nck\n0\n\n", ""},
      {"trailer fields", "5\r\nname=\r\n0\r\nX-Sum: 1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = raw_exchange(port, head + c.body);
    if (c.reply_end.empty()) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 300);
      EXPECT_TRUE(reply.ends_with("\r\n\r\nERROR: malformed chunked body\n")) << reply;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 300);
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.reply_end)) << reply;
    }
  }
  EXPECT_EQ(get_body("/listtopics?name=after"), "after|-7|");
}

// Any declared length past the body limit is refused with 413 before a byte
// of the body is read, however far past: the body deadline it would get
// saturates instead of overflowing (a length past about 3e14 bytes at the
// default minimum rate overflowed it, past 1.8e16 at one byte a second
// wrapped it). A body on GET is not read at all, so there the route answers.
TEST_F(Served, DeclaredLengthsPastTheLimitAreRefusedHoweverLarge) {
  tarvo::http::bind_route("/listtopics", echo_handler);
  const char* lengths[] = {
      "10485761",                    // one byte past 10 MiB
      "300000000000000",             // just below where the deadline overflowed
      "310000000000000",             // just past it
      "9223372036854775807",         // the largest signed 64-bit value
      "18446744073709551615",        // the largest unsigned one
      "18446744073709551616",        // one past 64 bits
      "99999999999999999999999999",  // far past them
  };
  for (std::size_t rate : {std::size_t{32 * 1024}, std::size_t{1}}) {
    SCOPED_TRACE("minimum rate " + std::to_string(rate));
    tarvo::http::ServeOptions o;
    o.body_min_rate = rate;
    start(o);
    const int port = http_.port();
    for (const char* length : lengths) {
      SCOPED_TRACE(length);
      const std::string posted =
          raw_exchange(port, std::string("POST /listtopics HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                         "application/x-www-form-urlencoded\r\nContent-Length: ") +
                                 length + "\r\n\r\nname=abc");
      EXPECT_TRUE(posted.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << posted;
      EXPECT_TRUE(posted.ends_with("\r\n\r\nERROR: request body too large\n")) << posted;
      const std::string got = raw_exchange(
          port, std::string("GET /listtopics?name=g HTTP/1.1\r\nHost: x\r\nContent-Length: ") +
                    length + "\r\n\r\n");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\ng|-7|")) << got;
    }
    EXPECT_EQ(get_body("/listtopics?name=after"), "after|-7|");
    http_.stop();
  }
}

// What a client met: the server's bytes, and whether the server ended the
// connection (rather than the client's read time-out).
struct Exchange {
  std::string reply;
  bool closed = false;
};

// Sends the bytes over a new connection, plain or TLS 1.3 (the server's
// certificate not checked), and reads until the server ends the connection.
// With end_writes the client ends its side once the bytes are out.
Exchange exchange(int port, bool tls, const std::string& bytes, bool end_writes = false) {
  Exchange out;
  const int fd = tarvo::test::connect_from("127.0.0.1", port);
  if (fd < 0) return {"connect failed", false};
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) {
      ::close(fd);
      return {"handshake failed", false};
    }
  }
  for (std::size_t sent = 0; sent < bytes.size();) {
    const std::size_t left = bytes.size() - sent;
    // The server may refuse before it has read everything.
    const ssize_t n = tls ? SSL_write(ssl.get(), bytes.data() + sent,
                                      static_cast<int>(std::min<std::size_t>(left, 1 << 20)))
                          : ::send(fd, bytes.data() + sent, left, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (end_writes) ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    errno = 0;
    const ssize_t n = tls ? SSL_read(ssl.get(), buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.reply.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    out.closed = errno != EAGAIN && errno != EWOULDBLOCK;
    break;
  }
  ::close(fd);
  return out;
}

// Every refusal the edge makes itself, plain and over TLS, names its reason
// in its body, carries one Connection header ("close"), and ends the
// connection: keep-alive under HTTPS included. The refusals written by the
// HTTP library's part of a reply and the ones written whole by the edge alike.
TEST_F(Served, EachRefusalOfTheEdgeNamesItsReasonAndClosesWithOneConnectionHeader) {
  tarvo::http::bind_route("/listtopics", echo_handler);
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string post = "POST /listtopics HTTP/1.1\r\nHost: x\r\n" + form;
  std::string many_fields = "GET /listtopics HTTP/1.1\r\nHost: x\r\n";
  for (std::size_t i = 0; i < tarvo::http::kMaxHeaderFields; ++i)
    many_fields += "X-F" + std::to_string(i) + ": f\r\n";
  std::string many_bytes = "GET /listtopics HTTP/1.1\r\nHost: x\r\n";
  while (many_bytes.size() <= tarvo::http::kMaxHeaderBytes)
    many_bytes += "X-B: " + std::string(4000, 'b') + "\r\n";
  struct {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
    bool end_writes = false;
  } cases[] = {
      {"two lengths", post + "Content-Length: 9\r\nContent-Length: 4\r\n\r\nname=abcd",
       "HTTP/1.1 400 Bad Request", "ERROR: conflicting Content-Length headers\n"},
      {"a length that is not digits", post + "Content-Length: 4x\r\n\r\nname",
       "HTTP/1.1 400 Bad Request", "ERROR: Content-Length is not a number of bytes\n"},
      {"a length beside a coding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       "ERROR: Content-Length and Transfer-Encoding together: the body's end would be a guess\n"},
      {"an unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented",
       "ERROR: unsupported Transfer-Encoding (only chunked is read)\n"},
      {"broken chunked framing",
       post + "Transfer-Encoding: chunked\r\n\r\n5zz\r\nname=\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "ERROR: malformed chunked body\n"},
      {"trailer fields",
       post + "Transfer-Encoding: chunked\r\n\r\n5\r\nname=\r\n0\r\nX-Sum: 1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "ERROR: malformed chunked body\n"},
      {"a body that does not decode",
       post + "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\nname=abcde",
       "HTTP/1.1 400 Bad Request", "ERROR: request body cannot be decoded\n"},
      {"a declared length past the limit", post + "Content-Length: 4097\r\n\r\nname=abc",
       "HTTP/1.1 413 Payload Too Large", "ERROR: request body too large\n"},
      {"a chunked body past the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'a') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "ERROR: request body too large\n"},
      {"a request line past its bound",
       "GET /" + std::string(tarvo::http::kMaxRequestLineBytes, 'p') +
           " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 URI Too Long", "ERROR: request line too long\n"},
      {"a header line past its bound",
       "GET /listtopics HTTP/1.1\r\nHost: x\r\nX-Big: " +
           std::string(tarvo::http::kMaxHeaderLineBytes, 'b') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "ERROR: request header line too long\n"},
      {"too many header fields", many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "ERROR: request header fields too large\n"},
      {"too many bytes of header fields", many_bytes + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "ERROR: request header fields too large\n"},
      {"a request line that does not parse", "\x01\x02 nonsense\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "ERROR: request line cannot be parsed\n"},
      {"a method no route serves", "TRACE /listtopics HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "ERROR: request method not served\n"},
      {"a method the HTTP library does not know", "FOO /listtopics HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "ERROR: request method not served\n"},
      {"a method in lower case", "get /listtopics HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "ERROR: request method not served\n"},
      {"a method with a body the edge does not read",
       "PRI /listtopics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nname=",
       "HTTP/1.1 400 Bad Request", "ERROR: request method not served\n"},
      {"a chunk size line past its bound",
       post + "Transfer-Encoding: chunked\r\n\r\n" +
           std::string(tarvo::http::kMaxChunkSizeLineBytes, '0') + "5\r\nname=\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "ERROR: chunk size line too long\n"},
      {"headers late", "GET /listtopics HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 Request Timeout",
       "ERROR: request headers not complete within their deadline\n"},
      {"body late", post + "Content-Length: 10\r\n\r\nname=", "HTTP/1.1 408 Request Timeout",
       "ERROR: request body not complete within its deadline\n"},
      {"a head cut by the client's end", post, "HTTP/1.1 400 Bad Request",
       "ERROR: request headers incomplete: the connection ended inside them\n", true},
      {"a body cut by the client's end",
       post + "Content-Length: 10\r\n\r\nname=", "HTTP/1.1 400 Bad Request",
       "ERROR: request body incomplete: the connection ended inside it\n", true},
  };
  for (const bool tls : {false, true}) {
    tarvo::http::ServeOptions o;
    o.header_timeout = 1500ms;
    o.body_timeout = 1500ms;
    o.body_min_rate = 0;
    o.max_body_bytes = 4096;
    if (tls) use_tls(o);
    start(o);
    for (const auto& c : cases) {
      // Ending the write side under TLS would cut the session, not the body.
      if (tls && c.end_writes) continue;
      SCOPED_TRACE(std::string(tls ? "TLS: " : "plain: ") + c.name);
      const Exchange e = exchange(http_.port(), tls, c.request, c.end_writes);
      EXPECT_TRUE(e.reply.starts_with(c.status_line + "\r\n")) << e.reply.substr(0, 300);
      EXPECT_EQ(header_values(e.reply, "Connection"), std::vector<std::string>{"close"})
          << e.reply.substr(0, 500);
      EXPECT_TRUE(header_values(e.reply, "Keep-Alive").empty()) << e.reply.substr(0, 500);
      EXPECT_EQ(header_values(e.reply, "Content-Length"),
                std::vector<std::string>{std::to_string(c.body.size())});
      EXPECT_TRUE(e.reply.ends_with("\r\n\r\n" + c.body)) << e.reply.substr(0, 500);
      EXPECT_TRUE(e.closed) << "the connection stays open after the refusal";
    }
    // Serving goes on, and the handler never saw a refused request.
    EXPECT_TRUE(exchange(http_.port(), tls,
                         "GET /listtopics?name=after HTTP/1.1\r\nHost: x\r\nConnection: "
                         "close\r\n\r\n")
                    .reply.ends_with("\r\n\r\nafter|-7|"));
    http_.stop();
  }
}

// The head's bounds hold at their figures (line lengths count the CRLF): a
// request line, a header line, the count of header fields (Host included)
// and their bytes right at the bound are served whole, one past it refused.
TEST_F(Served, TheHeadIsServedUpToItsBoundsAndRefusedOnePast) {
  using tarvo::http::kMaxHeaderBytes;
  using tarvo::http::kMaxHeaderFields;
  using tarvo::http::kMaxHeaderLineBytes;
  using tarvo::http::kMaxRequestLineBytes;
  tarvo::http::bind_route("/listtopics", echo_handler);
  start();
  // "GET <target> HTTP/1.1\r\n" of `bytes` bytes; the target ends in tail=t...t.
  auto request_line = [](std::size_t bytes) {
    const std::string start = "GET /listtopics?tail=";
    return start + std::string(bytes - start.size() - 11, 't') + " HTTP/1.1\r\n";
  };
  // One header line of `bytes` bytes.
  auto header_line = [](std::size_t bytes) {
    return "X-Big: " + std::string(bytes - 9, 'b') + "\r\n";
  };
  // Header lines of `bytes` bytes together, Host first.
  auto header_bytes = [&](std::size_t bytes) {
    std::string lines = "Host: x\r\n";
    while (bytes - lines.size() >= 4000 + 8) lines += header_line(4000);
    return lines + header_line(bytes - lines.size());
  };
  // `count` header fields, Host first.
  auto header_fields = [](std::size_t count) {
    std::string lines = "Host: x\r\n";
    for (std::size_t i = 1; i < count; ++i) lines += "X-F" + std::to_string(i) + ": f\r\n";
    return lines;
  };
  const std::string get = "GET /listtopics?name=in HTTP/1.1\r\n";
  struct {
    const char* name;
    std::string at_bound, past_bound;
    std::string refusal;  // its status line
  } cases[] = {
      {"request line", request_line(kMaxRequestLineBytes) + "Host: x\r\n\r\n",
       request_line(kMaxRequestLineBytes + 1) + "Host: x\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"header line", get + "Host: x\r\n" + header_line(kMaxHeaderLineBytes) + "\r\n",
       get + "Host: x\r\n" + header_line(kMaxHeaderLineBytes + 1) + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"header fields", get + header_fields(kMaxHeaderFields) + "\r\n",
       get + header_fields(kMaxHeaderFields + 1) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"bytes of header fields", get + header_bytes(kMaxHeaderBytes) + "\r\n",
       get + header_bytes(kMaxHeaderBytes + 1) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string served = raw_exchange(http_.port(), c.at_bound);
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served.substr(0, 300);
    const bool long_target = c.at_bound.starts_with("GET /listtopics?tail=");
    const std::string expected =
        long_target ? "default|-7|" + std::string(kMaxRequestLineBytes - 32, 't') : "in|-7|";
    EXPECT_TRUE(served.ends_with("\r\n\r\n" + expected)) << served.substr(0, 300);
    const std::string refused = raw_exchange(http_.port(), c.past_bound);
    EXPECT_TRUE(refused.starts_with(c.refusal + "\r\n")) << refused.substr(0, 300);
  }
}

// Keys come from the query, and from a URL-encoded body only for POST, PUT
// and PATCH. A DELETE body is read (the body limit holds) but carries no
// keys; a body of any other method is not read: its keys are ignored and its
// declared length is not refused, however large.
TEST_F(Served, WhichMethodsTakeKeysFromTheBody) {
  tarvo::http::bind_route("/listtopics", echo_handler);
  tarvo::http::ServeOptions o;
  o.max_body_bytes = 4096;
  start(o);
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct {
    const char* method;
    std::string reply_end;  // with the body "name=body" and the query name=query
    std::string past_limit_status;
  } cases[] = {
      {"POST", "body|-7|", "413"},    {"PUT", "body|-7|", "413"},  {"PATCH", "body|-7|", "413"},
      {"DELETE", "query|-7|", "413"}, {"GET", "query|-7|", "200"}, {"OPTIONS", "query|-7|", "200"},
      {"HEAD", "\r\n\r\n", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string head =
        std::string(c.method) + " /listtopics?name=query&count=-7 HTTP/1.1\r\nHost: x\r\n" + form;
    const std::string with_body =
        raw_exchange(http_.port(), head + "Content-Length: 9\r\n\r\nname=body");
    EXPECT_TRUE(with_body.starts_with("HTTP/1.1 200 OK\r\n")) << with_body.substr(0, 300);
    EXPECT_TRUE(with_body.ends_with(c.reply_end)) << with_body;
    const std::string past_limit =
        raw_exchange(http_.port(), head + "Content-Length: 99999999999\r\n\r\nname=body");
    EXPECT_TRUE(past_limit.starts_with("HTTP/1.1 " + c.past_limit_status + " "))
        << past_limit.substr(0, 300);
  }
}

// The handler gets a DELETE body whole however it is framed, and a chunked
// one no longer stays on the connection to be read as the next request: over
// kept-alive HTTPS the request after it is served.
TEST_F(Served, ADeleteBodyReachesTheHandlerWhateverItsFraming) {
  tarvo::http::bind_route(
      "/listtopics",
      [](tarvo::http::CounterStore&, const tarvo::http::Request& req, tarvo::http::Reply& reply) {
        reply.write(req.method + " [" + req.body + "]" +
                    (req.headers.count("Content-Length") != 0 ? " with a length" : ""));
      });
  const std::string del = "DELETE /listtopics HTTP/1.1\r\nHost: x\r\n";
  const std::string next = "GET /listtopics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct {
    const char* name;
    std::string request;
    std::string first_body;
  } cases[] = {
      {"declared length", del + "Content-Length: 9\r\n\r\nname=body",
       "DELETE [name=body] with a length"},
      {"chunked", del + "Transfer-Encoding: chunked\r\n\r\n5\r\nname=\r\n4\r\nbody\r\n0\r\n\r\n",
       "DELETE [name=body]"},
      {"chunked, after 100 Continue",
       del +
           "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nname=body\r\n0\r\n\r\n",
       "DELETE [name=body]"},
      {"chunked, empty", del + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "DELETE []"},
  };
  for (const bool tls : {false, true}) {
    tarvo::http::ServeOptions o;
    if (tls) use_tls(o);
    start(o);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "TLS: " : "plain: ") + c.name);
      const Exchange e = exchange(http_.port(), tls, c.request + next);
      EXPECT_EQ(e.reply.find("400"), std::string::npos) << e.reply;
      const std::size_t first = e.reply.find("\r\n\r\n" + c.first_body);
      EXPECT_NE(first, std::string::npos) << e.reply;
      // Keep-alive is off under plain HTTP: one reply there.
      EXPECT_EQ(e.reply.find("\r\n\r\nGET []") != std::string::npos, tls) << e.reply;
    }
    http_.stop();
  }
}

// Sends `bytes` one at a time with a pause between them, as a slow client
// does. Returns how many went out before the server closed the connection
// (all of them when it never did); `reply` gets what the server sent.
std::size_t trickle(int fd, const std::string& bytes, std::chrono::milliseconds pause,
                    std::string* reply = nullptr) {
  std::size_t sent = 0;
  for (char c : bytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(pause.count())) > 0) {
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return sent;  // closed by the server
      if (reply != nullptr) reply->append(buf, static_cast<std::size_t>(n));
    }
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return sent;
    ++sent;
  }
  return sent;
}

// True when the server closes the connection within `limit` (end of stream).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

// Headers and bodies have a deadline each, whatever the pace of single bytes;
// the handler and its reply have none.
TEST_F(Served, SlowClientsAreClosedAtTheirDeadlineAndHandlersAreNotCut) {
  tarvo::http::bind_route("/listtopics", echo_handler);
  tarvo::http::bind_route(
      "/preprocessbatch",
      [](tarvo::http::CounterStore&, const tarvo::http::Request&, tarvo::http::Reply& reply) {
        std::this_thread::sleep_for(1500ms);  // longer than both deadlines below
        reply.write("slow handler done");
      });
  tarvo::http::ServeOptions o;
  o.header_timeout = 800ms;
  o.body_timeout = 800ms;
  start(o);
  const std::string body = "name=abcdefghij";
  struct {
    const char* name;
    std::string request;
    std::size_t quick;  // bytes sent at once before the trickle
  } cases[] = {
      {"headers",
       "GET /listtopics?name=slow HTTP/1.1\r\nHost: x\r\nX-Pad: abcdefghijklmnop\r\n\r\n", 0},
      {"body",
       "POST /listtopics HTTP/1.1\r\nHost: x\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       0},
  };
  cases[1].quick = cases[1].request.size() - body.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = tarvo::test::connect_from("127.0.0.1", http_.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.request.data(), c.quick, MSG_NOSIGNAL), static_cast<ssize_t>(c.quick));
    // Each byte comes well within the per-read time-out; the whole does not
    // come within the deadline.
    std::string reply;
    std::size_t sent = trickle(fd, c.request.substr(c.quick), 150ms, &reply);
    EXPECT_LT(sent, c.request.size() - c.quick);
    // Closed (a cut body at most hears why), never acted on.
    EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply;
    ::close(fd);
  }
  EXPECT_EQ(get_body("/preprocessbatch"), "slow handler done");
}

TEST_F(Served, OneAddressCannotTakeEveryConnection) {
  tarvo::http::ServeOptions o;
  o.max_per_address = 4;
  o.header_timeout = 20s;
  start(o);
  // Five silent connections from one address: the server takes four of them
  // (whichever it reaches first) and closes the fifth at once.
  std::vector<int> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(tarvo::test::connect_from("127.0.0.2", http_.port()));
    ASSERT_GE(held.back(), 0);
  }
  std::vector<int> open;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    open.clear();
    for (int fd : held)
      if (!closed_within(fd, 10ms)) open.push_back(fd);
    if (open.size() <= 4) break;
  }
  EXPECT_EQ(open.size(), 4u);
  // Another address is served meanwhile.
  EXPECT_TRUE(get_body("/areyoubusy").starts_with("tarvo,no,"));
  // A freed place can be taken again.
  ::close(open[0]);
  std::this_thread::sleep_for(200ms);
  int again = tarvo::test::connect_from("127.0.0.2", http_.port());
  std::string reply = raw_exchange_on(again, "GET /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  for (int fd : held)
    if (fd != open[0]) ::close(fd);
}

// Receives until `want` has arrived, the peer closes or `limit` passes.
std::string receive_until(int fd, const std::string& want, std::chrono::milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[1024];
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// At the connection cap the server takes no further connection: the next
// request waits in the backlog (it is not refused) and is served as soon as
// a connection ends.
TEST_F(Served, AtTheConnectionCapTheNextRequestWaitsForAFreePlace) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> held{0};
  tarvo::http::bind_route(
      "/preprocessbatch",
      [&](tarvo::http::CounterStore&, const tarvo::http::Request&, tarvo::http::Reply& reply) {
        ++held;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        reply.write("released");
      });
  tarvo::http::ServeOptions o;
  o.max_connections = 2;
  start(o);
  std::vector<std::future<std::string>> holders;
  for (int i = 0; i < 2; ++i)
    holders.push_back(std::async(std::launch::async, [this] {
      auto c = client();
      c.set_read_timeout(60, 0);
      auto r = c.Get("/preprocessbatch");
      return r ? r->body : std::string("failed");
    }));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (held < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held.load(), 2);
  const int fd = tarvo::test::connect_from("127.0.0.1", http_.port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(receive_until(fd, "tarvo,", 1500ms), "");  // nobody took it
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  const std::string reply = receive_until(fd, "tarvo,no,", 20s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("tarvo,no,"), std::string::npos) << reply;
  ::close(fd);
  for (auto& f : holders) EXPECT_EQ(f.get(), "released");
}

// A client that connects and sends nothing is closed at its header deadline
// counted from the connection, however the server takes silent connections.
TEST_F(Served, SilentConnectionIsClosedAtTheHeaderDeadlineFromItsStart) {
  tarvo::http::ServeOptions o;
  o.header_timeout = 2500ms;
  start(o);
  // Timed from before the connection is made: the server's deadline starts
  // when it accepts, which is after this, however late the test's thread runs.
  const auto start = std::chrono::steady_clock::now();
  const int fd = tarvo::test::connect_from("127.0.0.1", http_.port());
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(closed_within(fd, 2000ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)));
  EXPECT_TRUE(closed_within(fd, 10s));
  // Not kept open past its deadline (with room for a busy machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(fd);
}

// Replies go out whole, but nothing of one waits on the handler: a streamed
// reply's status and headers arrive while its first chunk is still being
// made, each chunk arrives on its own (whichever thread writes it), and a
// client that asks for "100 Continue" gets it before it sends the body.
TEST_F(Served, HeldReplyBytesGoOutBeforeTheServerWaits) {
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // raised by the test: 1 sends the first chunk, 2 ends the reply
  auto wait_for = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return step >= n; });
  };
  auto raise = [&](int n) {
    {
      std::lock_guard lk(mu);
      step = n;
    }
    cv.notify_all();
  };
  tarvo::http::bind_route(
      "/consumefromtopicbatch",
      [&](tarvo::http::CounterStore&, const tarvo::http::Request&, tarvo::http::Reply& reply) {
        reply.stream([&](tarvo::http::ReplyStream& out) {
          // Written from a thread of its own, as batch loops do.
          std::thread writer([&] {
            if (!wait_for(1) || !out.write("first;")) return;
            if (!wait_for(2)) return;
            out.write("second;");
          });
          writer.join();
        });
      });
  tarvo::http::bind_route("/listtopics", echo_handler);
  start();
  const int fd = tarvo::test::connect_from("127.0.0.1", http_.port());
  ASSERT_GE(fd, 0);
  const std::string get = "GET /consumefromtopicbatch HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string got = receive_until(fd, "\r\n\r\n", 10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_EQ(got.find("first;"), std::string::npos) << got;
  raise(1);
  got += receive_until(fd, "first;", 10s);
  EXPECT_NE(got.find("first;"), std::string::npos) << got;
  EXPECT_EQ(got.find("second;"), std::string::npos) << got;
  raise(2);
  got += receive_until(fd, "0\r\n\r\n", 10s);
  EXPECT_NE(got.find("second;"), std::string::npos) << got;
  ::close(fd);

  const int post = tarvo::test::connect_from("127.0.0.1", http_.port());
  ASSERT_GE(post, 0);
  const std::string head =
      "POST /listtopics HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\n";
  ASSERT_EQ(::send(post, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  const std::string interim = receive_until(post, "\r\n\r\n", 10s);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(raw_exchange_on(post, "name=cont").ends_with("cont|-7|"));
}

TEST_F(Served, HttpsHandshakeMustFinishWithinTheHeaderDeadline) {
  tarvo::http::ServeOptions o;
  use_tls(o);
  o.header_timeout = 800ms;
  start(o);
  int silent = tarvo::test::connect_from("127.0.0.1", http_.port());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(closed_within(silent, 10s));
  ::close(silent);
}

TEST(RouteTable, FiftyEightRoutesAndTheFallbackInOrderWithTheBusyColumn) {
  const auto& t = tarvo::http::route_table();
  std::set<std::string_view> routes;
  int busy = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].number, static_cast<int>(i + 1));
    if (t[i].path != tarvo::http::kFallbackPath) routes.insert(t[i].path);
    busy += t[i].sets_busy;
  }
  EXPECT_EQ(routes.size(), 58u);
  EXPECT_EQ(routes.size(), tarvo::http::kRouteCount);
  EXPECT_EQ(busy, 41);  // the handlers that mark the service busy
  EXPECT_EQ(t[3].path, "/areyoubusy");
  EXPECT_EQ(t[46].path, tarvo::http::kFallbackPath);
  EXPECT_EQ(t[46].handler, "serveerror");
  EXPECT_EQ(tarvo::http::find_route("/deactivatetopic")->handler, "deactivatetopics");
  EXPECT_EQ(tarvo::http::find_route("/nope"), nullptr);
  EXPECT_THROW(tarvo::http::bind_route("/nope", tarvo::http::serveerror), std::invalid_argument);
}

}  // namespace

namespace {

TEST_F(Served, HttpsServesTls13AndRefusesTls12) {
  tarvo::http::ServeOptions o;
  use_tls(o);
  start(o);
  auto make = [&](int max_version) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", http_.port());
    c->set_ca_cert_path(tarvo::test::service_env("TARVO_TEST_TLS_CA").c_str());
    c->enable_server_certificate_verification(true);
    c->set_keep_alive(true);
    SSL_CTX_set_max_proto_version(c->ssl_context(), max_version);
    c->set_read_timeout(20, 0);
    return c;
  };
  auto tls13 = make(TLS1_3_VERSION);
  auto r = tls13->Get("/anything");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "Dont understand what you want?\n");
  // Keep-alive is on under HTTPS: the same client is served again.
  auto again = tls13->Get("/areyoubusy");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->body.starts_with("tarvo,no,"));
  EXPECT_NE(again->get_header_value("Connection"), "close");

  auto tls12 = make(TLS1_2_VERSION);
  auto refused = tls12->Get("/anything");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error(), httplib::Error::SSLConnection);

  // A client that hangs up in the middle of a streamed reply costs only its connection.
  tarvo::http::bind_route(
      "/consumefromtopicbatch",
      [](tarvo::http::CounterStore&, const tarvo::http::Request&, tarvo::http::Reply& reply) {
        reply.stream([](tarvo::http::ReplyStream& out) {
          std::string chunk(64 * 1024, 'x');
          while (out.write(chunk)) {
          }
        });
      });
  {
    auto streaming = make(TLS1_3_VERSION);
    std::size_t got = 0;
    streaming->Get("/consumefromtopicbatch", [&](const char*, size_t len) {
      got += len;
      return got < (1 << 20);
    });
    EXPECT_GE(got, 1u << 20);
  }
  auto after = make(TLS1_3_VERSION)->Get("/areyoubusy");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->body.starts_with("tarvo,no,"));

  // A certificate that cannot be read is a bind error, not a silent plain server.
  tarvo::http::CounterStore other;
  tarvo::http::HttpServer bad(other);
  o.cert_file = (dir_.path() / "missing.pem").string();
  auto b = bad.bind(o);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().find("missing.pem"), std::string::npos) << b.error();
}

}  // namespace

namespace {

TEST(AreYouBusy, UnreadableWorkingDirectoryGivesTheErrorText) {
  tarvo::test::TempDir dir;
  auto gone = dir.path() / "gone";
  std::filesystem::create_directory(gone);
  tarvo::test::ScopedCwd cwd(gone);
  std::filesystem::remove(gone);
  tarvo::core::set_setting("MAINHOST", "h");
  tarvo::core::set_setting("MAINPORT", "1");
  tarvo::core::set_setting("MAINOS", "Linux");
  const char* argv[] = {"/usr/bin/tarvo", "127.0.0.1", "9000"};
  tarvo::http::set_program_arguments(3, argv);  // with arguments the first one names the program
  tarvo::http::CounterStore store;
  tarvo::http::Request req;
  tarvo::http::Reply reply;
  tarvo::http::areyoubusy(store, req, reply);
  EXPECT_EQ(reply.body, "tarvo,no,h,1,Linux,getwd: no such file or directory/127.0.0.1");
  EXPECT_TRUE(reply.headers.empty());
}

}  // namespace
