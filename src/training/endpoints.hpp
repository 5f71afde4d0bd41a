// The HTTP side of training: /createtrainingdata and /tarvokolptraining.
#pragma once

#include <string>

#include "http/routes.hpp"

namespace tarvo::training {

// /createtrainingdata (administrators only).
void createtrainingdata(http::CounterStore& store, const http::Request& request,
                        http::Reply& reply);

// /tarvokolptraining (any valid token).
void tarvokolptraining(http::CounterStore& store, const http::Request& request, http::Reply& reply);

// The engine batch endpoints: handler `run` re-run per topic id of the
// batch's `topicid` list until a newer call of the same member takes over.
struct BatchMember;
void kolp_batch(const BatchMember& member, const http::Handler& run, const http::Request& request,
                http::Reply& reply);

// A run's own id, as the engine batch loops hand it over in topicidbatch (or
// a caller sends it): trimmed of white space, blanks alone name none
// (topicidbatch is cleared, topicid stays). Otherwise it must be one whole
// number an int holds: topicid takes it and topicidbatch keeps the trimmed
// text. Anything else runs nothing: the topic-id refusal of every route (400,
// {"ERROR":"Invalid topic id: <item>"}, core::parse_one_topic_id names the
// item), an ERROR line of `handler`, and false.
bool take_batch_id(std::string_view handler, std::string& topicidbatch, int& topicid,
                   http::Reply& reply);

// /tarvokolptrainingbatch (any valid token).
void tarvokolptrainingbatch(http::CounterStore& store, const http::Request& request,
                            http::Reply& reply);

// Binds the training handlers to their paths.
void register_training_routes();

}  // namespace tarvo::training
