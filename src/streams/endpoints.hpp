// The streams endpoints: /producetotopic, /producetotopicbulk and the consume
// endpoints /consumefromtopic, /consumefromtopicbatch and /consumefromstreamtopic.
// All need a token of any role and use the default cluster
// (KAFKA_CONNECT_BOOTSTRAP_SERVERS) or brokerhost:brokerport.
//
// /consumefromtopicbatch runs /consumefromtopic for every id of its topic-id
// list, pass after pass, streaming the delegated replies. Each call takes a new
// generation number; a loop ends as soon as a newer call exists (or its client
// has gone), so a newer call always takes over and no loop is left behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/batch_loop.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaconsumer/message_shapes.hpp"

namespace tarvo::streams {

// The request record of /consumefromtopic and /consumefromstreamtopic.
// The numbers the reads take are ints: the binder refuses a value outside
// that range with status 400 instead of letting it wrap.
struct KafkaConsume {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string topic;
  int offset = -1;
  int partition = -1;
  std::string protocol;
  int delay = 100;
  std::string tarvotoken;
  std::string companyname;
  std::string consumerid;
  std::int64_t enabletls = 0;
  std::string topicidbatch;
  int rollbackoffsets = 0;
  std::string preprocesstype;
  std::string topicid = std::to_string(kafka::kAllTopics);
};

void consumefromtopic(tarvo::http::CounterStore& cs, const tarvo::http::Request& req,
                      tarvo::http::Reply& reply);
void consumefromtopicbatch(tarvo::http::CounterStore& cs, const tarvo::http::Request& req,
                           tarvo::http::Reply& reply);
void consumefromstreamtopic(tarvo::http::CounterStore& cs, const tarvo::http::Request& req,
                            tarvo::http::Reply& reply);

// /producetotopic (any valid token): produce_values of streams/producetotopic.hpp.
void producetotopic(tarvo::http::CounterStore& store, const tarvo::http::Request& req,
                    tarvo::http::Reply& reply);
// /producetotopicbulk (any valid token): produce_bulk of streams/producetotopicbulk.hpp.
void producetotopicbulk(tarvo::http::CounterStore& store, const tarvo::http::Request& request,
                        tarvo::http::Reply& reply);

// Binds the streams handlers to their paths (start-up, before serving).
void register_streams_routes();

// The take-over counter of /consumefromtopicbatch: the generation of the
// newest call. A loop whose generation is older ends.
extern core::TakeOver INPREPROCESSCONSUME;

}  // namespace tarvo::streams
