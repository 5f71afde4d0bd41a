#include "core/request_gone.hpp"

#include <utility>

namespace tarvo::core {
namespace {

thread_local GoneCheck t_check;

}  // namespace

RequestGoneScope::RequestGoneScope(GoneCheck check)
    : previous_(std::exchange(t_check, std::move(check))) {}

RequestGoneScope::~RequestGoneScope() {
  t_check = std::move(previous_);
}

bool request_gone() {
  return t_check && t_check();
}

GoneCheck request_gone_check() {
  return t_check;
}

}  // namespace tarvo::core
