/*
 * Collects log lines in memory through the log module's sink, and redirects a whole descriptor
 * into a temporary file for text that bypasses the sink. A capture swaps its own sink in when made
 * and puts the earlier one back when it ends, so nested captures must end in reverse order. The
 * start and stop functions keep one such capture in a global guarded by its own mutex.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdio>

#include <optional>

#include "core/logline.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"

namespace tarvo::test {

struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;  // as the sink got them, line end included
};

namespace {
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}
}  // namespace

struct LogCapture::Previous {
  core::LogSink sink;
};

LogCapture::LogCapture()
    : state_(std::make_shared<State>()), previous_(std::make_unique<Previous>()) {
  // The sink shares ownership of the state, so the lines and their mutex last as long as the sink
  // does, even past this object.
  previous_->sink = core::set_log_sink([state = state_](std::string_view line) {
    std::lock_guard lk(state->mu);
    state->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  core::set_log_sink(std::move(previous_->sink));
}

std::string LogCapture::text() const {
  std::lock_guard lk(state_->mu);
  return joined(state_->lines);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(state_->mu);
  std::vector<std::string> out = state_->lines;
  for (auto& l : out)
    if (!l.empty() && l.back() == '\n') l.pop_back();
  return out;
}

bool LogCapture::contains(std::string_view part) const {
  return text().find(part) != std::string::npos;
}

std::string LogCapture::take() {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(state_->mu);
    // Swapping under the lock means a line logged meanwhile lands either in this text or in the
    // next, never in both.
    lines.swap(state_->lines);
  }
  return joined(lines);
}

namespace {
std::mutex g_open_mu;
std::optional<LogCapture> g_open;
}  // namespace

void start_log_capture() {
  std::lock_guard lk(g_open_mu);
  g_open.reset();
  g_open.emplace();
}

std::string stop_log_capture() {
  std::lock_guard lk(g_open_mu);
  if (!g_open) return "";
  std::string out = g_open->text();
  g_open.reset();
  return out;
}

namespace {

// What the body wrote to one of the process's descriptors (1 or 2).
std::string descriptor_output_of(int target, std::FILE* stream, const std::function<void()>& body) {
  TempDir dir;
  const auto file = dir.path() / "captured";
  // Text still buffered from before the body would otherwise end up in the file.
  std::fflush(stream);
  const int saved = ::dup(target);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved < 0 || fd < 0) {
    ADD_FAILURE() << "cannot redirect descriptor " << target;
    if (saved >= 0) ::close(saved);
    if (fd >= 0) ::close(fd);
    body();
    return "";
  }
  ::dup2(fd, target);
  ::close(fd);
  // Restores the descriptor even when the body throws; flushing first sends the body's buffered
  // text to the file, before it is read below.
  struct Restore {
    int saved, target;
    std::FILE* stream;
    ~Restore() {
      std::fflush(stream);
      ::dup2(saved, target);
      ::close(saved);
    }
  };
  {
    Restore restore{saved, target, stream};
    body();
  }
  return slurp(file);
}

}  // namespace

std::string standard_output_of(const std::function<void()>& body) {
  return descriptor_output_of(STDOUT_FILENO, stdout, body);
}

std::string standard_error_of(const std::function<void()>& body) {
  return descriptor_output_of(STDERR_FILENO, stderr, body);
}

}  // namespace tarvo::test
