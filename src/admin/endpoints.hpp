// The administration handlers. register_admin_routes() binds every area's
// routes; each area (topics, consumers, groups, joined streams, the stream
// writer) has its own register_<area>_routes() in its own endpoints_<area>.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admin/topics.hpp"
#include "http/routes.hpp"

namespace tarvo::admin {

void register_admin_routes();

// ---- topics (endpoints_topics.cpp) ----
void register_topic_routes();
void createtopics(http::CounterStore&, const http::Request& req, http::Reply& reply);
void activatetopics(http::CounterStore&, const http::Request& req, http::Reply& reply);
void deactivatetopics(http::CounterStore&, const http::Request& req, http::Reply& reply);
void batchproduceractivate(http::CounterStore&, const http::Request& req, http::Reply& reply);
void modifytopicdetails(http::CounterStore&, const http::Request& req, http::Reply& reply);
void deletetopics(http::CounterStore&, const http::Request& req, http::Reply& reply);
void listtopics(http::CounterStore&, const http::Request& req, http::Reply& reply);
// The comma-list road as its reply text (a JSON array), or an empty text
// when the cluster-administration client cannot be opened.
std::string createtopicsfast(const std::vector<std::string>& brokers,
                             const std::vector<std::string>& topics,
                             const kafka::KafkaConfig& config, std::int64_t numpartitions,
                             std::int64_t replicationfactor, const KafkaCreateTopic& request);

// ---- join topics (endpoints_jointopics.cpp) ----
void register_jointopic_routes();
void createjointopicstreams(http::CounterStore&, const http::Request& req, http::Reply& reply);
void producetotopicstream(http::CounterStore&, const http::Request& req, http::Reply& reply);

// ---- stream writer (endpoints_streamwriter.cpp) ----
void register_streamwriter_routes();
void writestreamtobrokers(http::CounterStore&, const http::Request& req, http::Reply& reply);

// ---- consumers and consumer groups (endpoints_groups.cpp) ----
void register_group_routes();
void tarvosubscribe(http::CounterStore&, const http::Request& req, http::Reply& reply);
void tarvounsubscribe(http::CounterStore&, const http::Request& req, http::Reply& reply);
void modifyconsumerdetails(http::CounterStore&, const http::Request& req, http::Reply& reply);
void batchconsumeractivate(http::CounterStore&, const http::Request& req, http::Reply& reply);
void createconsumergroup(http::CounterStore&, const http::Request& req, http::Reply& reply);
void activategroup(http::CounterStore&, const http::Request& req, http::Reply& reply);
void deactivategroup(http::CounterStore&, const http::Request& req, http::Reply& reply);
void consumergroupconsumefromtopic(http::CounterStore&, const http::Request& req,
                                   http::Reply& reply);

// ---- shared by the areas (endpoints.cpp) ----
// The batch switch-on of /batchconsumeractivate and /batchproduceractivate:
// the id list and the token of an administrator, then `activate` on the list
// and the batch answer.
void batch_activate(std::string_view handler, std::string_view admin_action,
                    void (*activate)(const std::string& cids), const http::Request& req,
                    http::Reply& reply);

}  // namespace tarvo::admin
