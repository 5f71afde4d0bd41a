/*
 * Keeps a gone check and a read-lost flag per thread, which nested scopes replace and put back as
 * they end.
 */
#include "core/request_gone.hpp"

#include <utility>

namespace tarvo::core {
namespace {

thread_local GoneCheck t_check;
thread_local bool t_read_lost = false;

}  // namespace

RequestGoneScope::RequestGoneScope(GoneCheck check)
    : previous_(std::exchange(t_check, std::move(check))) {}

RequestGoneScope::~RequestGoneScope() {
  t_check = std::move(previous_);
}

bool request_gone() {
  // With no check installed the answer is false.
  return t_check && t_check();
}

GoneCheck request_gone_check() {
  return t_check;
}

void note_read_lost() {
  t_read_lost = true;
}

ReadLossScope::ReadLossScope() : previous_(std::exchange(t_read_lost, false)) {}

ReadLossScope::~ReadLossScope() {
  // A loss noted inside is dropped here, so the enclosing scope does not see it.
  t_read_lost = previous_;
}

bool ReadLossScope::lost() const {
  return t_read_lost;
}

}  // namespace tarvo::core
