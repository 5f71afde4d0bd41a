// Proves the fixtures against the real services: every Kafka listener carries
// a message both ways, MariaDB takes DDL, and the SMTP receiver stores a mail
// sent over STARTTLS with AUTH, attachment included.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "support/fixtures.hpp"

namespace {

using tarvo::test::KafkaListener;

rd_kafka_conf_t* make_conf(const KafkaListener& l) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  auto set = [&](const std::string& k, const std::string& v) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK)
      ADD_FAILURE() << k << ": " << err;
  };
  set("bootstrap.servers", l.bootstrap);
  for (const auto& [k, v] : l.properties) set(k, v);
  return conf;
}

struct RkDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
using Rk = std::unique_ptr<rd_kafka_t, RkDeleter>;

class KafkaListeners : public ::testing::TestWithParam<std::string> {};

KafkaListener listener_for(const std::string& name) {
  if (name == "plain") return tarvo::test::kafka_plain();
  if (name == "ssl") return tarvo::test::kafka_ssl();
  return tarvo::test::kafka_sasl(name);
}

TEST_P(KafkaListeners, ProduceAndReadBack) {
  const std::string topic = tarvo::test::unique_prefix("smoke");
  tarvo::test::create_topic(topic, 1);
  KafkaListener l = listener_for(GetParam());
  char err[512];

  Rk producer(rd_kafka_new(RD_KAFKA_PRODUCER, make_conf(l), err, sizeof err));
  ASSERT_TRUE(producer) << err;
  const std::string payload = "hello over " + GetParam();
  ASSERT_EQ(rd_kafka_producev(producer.get(), RD_KAFKA_V_TOPIC(topic.c_str()),
                              RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()),
                              RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  ASSERT_EQ(rd_kafka_flush(producer.get(), 30000), RD_KAFKA_RESP_ERR_NO_ERROR);

  rd_kafka_conf_t* cconf = make_conf(l);
  rd_kafka_conf_set(cconf, "group.id", topic.c_str(), err, sizeof err);
  rd_kafka_conf_set(cconf, "enable.auto.commit", "false", err, sizeof err);
  Rk consumer(rd_kafka_new(RD_KAFKA_CONSUMER, cconf, err, sizeof err));
  ASSERT_TRUE(consumer) << err;
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  ASSERT_EQ(rd_kafka_assign(consumer.get(), parts), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_topic_partition_list_destroy(parts);

  std::string got;
  for (int i = 0; i < 60 && got.empty(); i++) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer.get(), 500);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR)
      got.assign(static_cast<const char*>(m->payload), m->len);
    else if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF)
      ADD_FAILURE() << rd_kafka_message_errstr(m);
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(consumer.get());
  EXPECT_EQ(got, payload);
}

INSTANTIATE_TEST_SUITE_P(Smoke, KafkaListeners,
                         ::testing::Values("plain", "PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512",
                                           "ssl"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST(MariaDb, CreateAndDropTable) {
  const std::string db = tarvo::test::unique_prefix("smoke");
  tarvo::test::MysqlConnection conn;
  conn.exec("CREATE DATABASE `" + db + "`");
  conn.exec("CREATE TABLE `" + db + "`.probe (id INT PRIMARY KEY, v VARCHAR(20))");
  conn.exec("INSERT INTO `" + db + "`.probe VALUES (1, 'one')");
  EXPECT_EQ(conn.column("SELECT v FROM `" + db + "`.probe"), std::vector<std::string>{"one"});
  conn.exec("DROP TABLE `" + db + "`.probe");
  conn.exec("DROP DATABASE `" + db + "`");
  EXPECT_TRUE(conn.column("SHOW DATABASES LIKE '" + db + "'").empty());
}

TEST(Smtp, MailWithAttachmentOverStartTlsWithAuth) {
  auto s = tarvo::test::smtp_settings();
  const std::string marker = tarvo::test::unique_prefix("mail");
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(curl);
  CURL* c = curl.get();
  std::string url = "smtp://" + s.host + ":" + std::to_string(s.port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_CAINFO, tarvo::test::service_env("TARVO_TEST_TLS_CA").c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, "<tarvo@example.test>");
  curl_slist* rcpt = curl_slist_append(nullptr, "<ops@example.test>");
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Subject: smoke " + marker).c_str());
  headers = curl_slist_append(headers, "From: <tarvo@example.test>");
  headers = curl_slist_append(headers, "To: <ops@example.test>");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* body = curl_mime_addpart(mime);
  curl_mime_data(body, "<b>body</b>", CURL_ZERO_TERMINATED);
  curl_mime_type(body, "text/html");
  curl_mimepart* att = curl_mime_addpart(mime);
  const std::string attachment = "col1,col2\n" + marker + ",2\n";
  curl_mime_data(att, attachment.data(), attachment.size());
  curl_mime_filename(att, "rows.csv");
  curl_mime_encoder(att, "base64");
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  CURLcode rc = curl_easy_perform(c);
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_slist_free_all(rcpt);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);

  auto mail = tarvo::test::wait_for_mail([&](const tarvo::test::Mail& m) {
    return m.text.find("smoke " + marker) != std::string::npos;
  });
  ASSERT_TRUE(mail) << "mail not found in the receiver's store";
  EXPECT_NE(mail->text.find("X-Auth-User: " + s.user), std::string::npos);
  EXPECT_NE(mail->text.find("X-Envelope-To: ops@example.test"), std::string::npos);
  EXPECT_NE(mail->text.find("filename=\"rows.csv\""), std::string::npos);
  // The attachment travels base64-encoded; decode what follows its headers.
  auto pos = mail->text.find("filename=\"rows.csv\"");
  auto start = mail->text.find("\r\n\r\n", pos) + 4;
  auto end = mail->text.find("\r\n--", start);
  std::string b64 = mail->text.substr(start, end - start);
  std::string clean;
  for (char ch : b64)
    if (ch != '\r' && ch != '\n') clean += ch;
  std::string decoded(clean.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  ASSERT_GT(n, 0);
  decoded.resize(static_cast<size_t>(n));
  while (!clean.empty() && clean.back() == '=') {
    clean.pop_back();
    decoded.pop_back();
  }
  EXPECT_EQ(decoded, attachment);
}

// The receiver offers AUTH only after STARTTLS and takes no mail without it.
TEST(Smtp, MailWithoutTlsIsRefused) {
  auto s = tarvo::test::smtp_settings();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  CURL* c = curl.get();
  std::string url = "smtp://" + s.host + ":" + std::to_string(s.port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, "<tarvo@example.test>");
  curl_slist* rcpt = curl_slist_append(nullptr, "<ops@example.test>");
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(
      c, CURLOPT_READFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return 0; });
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(rcpt);
  EXPECT_NE(rc, CURLE_OK) << "the receiver accepted mail without authentication";
}

}  // namespace
