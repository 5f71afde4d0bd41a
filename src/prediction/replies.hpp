// The reply and log texts of the prediction endpoints.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tarvo::prediction::replies {

// Required fields of /tarvokolppredict (the object names more than it checks).
inline constexpr std::string_view kPredictRequired =
    "Consumefrom, produceto, companyname,inputdata,consumerid,producerid,kolp host and kolp port.";
inline constexpr std::string_view kConsumerNotWorking =
    "Your consumer id is not working or you are not authorized for this topic or topic is "
    "deactivated/deleted - ";
inline constexpr std::string_view kNoData = "No data ";
inline constexpr std::string_view kKeyNotFound = "Key not found";
inline constexpr std::string_view kInputWrongLength =
    "Cannot predict - user specified inputata is empty or contains less (or more) variables than "
    "the independent variables in the model";
inline constexpr std::string_view kAfterAlgokeytids = "After tarvokolpgetalgokeytids:";
inline constexpr std::string_view kCannotPredict = "Cannot predict";
inline constexpr std::string_view kNoPredictionResults = "No prediction results";
// An engine reply whose prediction is NaN, infinite or beyond a double.
inline constexpr std::string_view kNotFinitePrediction = "Hyperprediction is not a finite number";

// /tarvokolpoptimize.
inline constexpr std::string_view kOptimizeRequired = "Data entry";
inline constexpr std::string_view kLogisticRefused =
    "Optimization not permitted or applicable for logistic models";
inline constexpr std::string_view kBufferEmpty = "Buffer empty";
// The send error of a "-1" send that carries none of its own.
inline constexpr std::string_view kNoProducer = "Producer not initialized";

// The object of an empty read: the topic, then the error.
inline std::string topic_empty_object(std::string_view topic) {
  return "{\"Topic\":" + json::quote_text(topic) + ",\"ERROR\":\"Topic is empty\"}";
}

// Log lines that carry the error object of their failure print it like this.
inline std::string logged_error_object(std::string_view text) {
  return "{\"ERROR\":" + json::quote_text(text) + "}";
}

}  // namespace tarvo::prediction::replies
