// What a block printed on standard output (the service's log lines go there).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tarvo::test {

template <typename F>
std::string captured(F&& body) {
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace tarvo::test
