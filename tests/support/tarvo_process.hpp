// The tarvo binary as a child process in a folder of its own: its standard
// output and error go to files there, TARVO_IP and TARVO_PORT of the test's
// environment are left out (the test's own `env` entries are added), and the
// process is killed when the value ends unless it ended before.
//
//   tarvo::test::TarvoProcess p(TARVO_BINARY, dir, {"127.0.0.1", "8123"});
//   auto where = p.served();                 // host and port from tarvo.txt
//   auto busy = p.areyoubusy(where->first, where->second);
//
// Load and limit tests may start it under a thread or descriptor limit
// (TarvoLimits; under a thread limit as a user of its own, with the libraries
// it was built with) and watch it from outside: threads, descriptors,
// resident memory, and their peaks over a burst (PeakSampler).
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/thread_limit.hpp"

extern char** environ;

namespace tarvo::test {

struct TarvoLimits {
  // Run as an unprivileged user of its own with RLIMIT_NPROC at this many
  // threads more than the process has at start (negative: no limit, run as
  // the caller).
  long thread_room = -1;
  // RLIMIT_NOFILE (0: unchanged).
  rlim_t descriptors = 0;
};

class TarvoProcess {
 public:
  TarvoProcess(const std::string& binary, const std::filesystem::path& dir,
               std::vector<std::string> args, std::map<std::string, std::string> env = {},
               TarvoLimits limits = {})
      : dir_(dir) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (key == "TARVO_IP" || key == "TARVO_PORT" || env.count(key)) continue;
      envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    if (limits.thread_room >= 0) {
      // The unprivileged user must be able to work in the folder.
      std::filesystem::permissions(dir, std::filesystem::perms::all);
      for (const auto& f : std::filesystem::directory_iterator(dir))
        std::filesystem::permissions(f.path(), std::filesystem::perms::all);
    }
    args.insert(args.begin(), binary);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(120);
      int out = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      int err = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (limits.descriptors > 0) {
        const rlimit r{limits.descriptors, limits.descriptors};
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(122);
      }
      if (limits.thread_room >= 0) {
        // The libraries it was built with, even where the other user cannot
        // reach their folder.
        if (const std::string own = unreachable_library_folders(); !own.empty()) {
          std::string path = "LD_LIBRARY_PATH=" + own;
          for (auto it = envs.begin(); it != envs.end(); ++it)
            if (it->starts_with("LD_LIBRARY_PATH=")) {
              if (it->size() > 16) path += ":" + it->substr(16);
              envs.erase(it);
              break;
            }
          envs.push_back(path);
        }
        if (!limit_threads_in_child(limits.thread_room)) ::_exit(123);
      }
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(121);
    }
    started_ = std::chrono::steady_clock::now();
  }
  ~TarvoProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  TarvoProcess(const TarvoProcess&) = delete;
  TarvoProcess& operator=(const TarvoProcess&) = delete;

  // The exit status (128 + signal when ended by one), or nullopt when still
  // running after the timeout.
  std::optional<int> wait(std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ended_ = std::chrono::steady_clock::now();
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  std::chrono::steady_clock::duration ran_for() const { return ended_ - started_; }
  // When wait() first saw the process ended: at most one poll (20 ms) and the
  // caller's own scheduling after the real end, never before it.
  std::chrono::steady_clock::time_point ended_at() const { return ended_; }
  pid_t pid() const { return pid_; }
  // True once the process has ended.
  bool ended() { return wait(std::chrono::seconds(0)).has_value(); }

  // A field of /proc/<pid>/status ("Threads", "VmRSS" in kB); -1 when gone.
  long status_field(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
  }
  long threads() const { return status_field("Threads"); }
  long rss_kb() const { return status_field("VmRSS"); }
  long descriptors() const {
    long n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
      ++n;
    return n;
  }
  void send(int sig) const { ::kill(pid_, sig); }
  std::string out() const { return slurp(dir_ / "stdout.txt"); }
  std::string err() const { return slurp(dir_ / "stderr.txt"); }

  // "host,port" once tarvo.txt exists.
  std::optional<std::pair<std::string, int>> served(
      std::chrono::seconds timeout = std::chrono::seconds(150)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string t = slurp(dir_ / "tarvo.txt");
      if (auto c = t.find(','); c != std::string::npos)
        return std::pair{t.substr(0, c), std::stoi(t.substr(c + 1))};
      if (wait(std::chrono::seconds(0))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // Host and port once tarvo.txt names them and /areyoubusy answers 200 there;
  // nullopt when the process ends first or the timeout passes.
  std::optional<std::pair<std::string, int>> serving(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string t = slurp(dir_ / "tarvo.txt");
      if (auto c = t.find(','); c != std::string::npos) {
        std::pair<std::string, int> hp{t.substr(0, c), std::stoi(t.substr(c + 1))};
        httplib::Client client(hp.first, hp.second);
        client.set_connection_timeout(2, 0);
        if (auto r = client.Get("/areyoubusy"); r && r->status == 200 && answers_here(r->body)) {
          served_at_ = std::chrono::steady_clock::now();
          return hp;
        }
      }
      if (ended()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  // From the start to the first answer serving() saw.
  std::chrono::steady_clock::duration time_to_serve() const { return served_at_ - started_; }
  // Polls standard output and error until one of them holds text.
  bool wait_for_output(const std::string& text, std::chrono::seconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos || err().find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Polls /areyoubusy on host:port until this process answers it, within
  // `timeout`. Each ask waits for its answer until then: a starved service
  // answers late, and an ask given up after a few seconds (the client's own
  // default) leaves it to start again on the next connection.
  std::optional<std::string> areyoubusy(const std::string& host, int port,
                                        std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      httplib::Client c(host, port);
      c.set_connection_timeout(2, 0);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      c.set_read_timeout(std::max<std::chrono::milliseconds>(left, std::chrono::seconds(1)));
      if (auto r = c.Get("/areyoubusy"); r && answers_here(r->body)) return r->body;
      if (wait(std::chrono::seconds(0))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  // The answer names this process's working folder. A server of another test
  // may listen on the port this one was given (a free port is only free when
  // it is looked at): this one then cannot listen, and the other's answers
  // must not pass for its own.
  bool answers_here(const std::string& answer) const {
    std::error_code ec;
    const auto real = std::filesystem::weakly_canonical(dir_, ec);
    return answer.find("," + dir_.string() + "/") != std::string::npos ||
           (!ec && answer.find("," + real.string() + "/") != std::string::npos);
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_, ended_, served_at_;
};

// Samples a process's threads, descriptors and resident memory every few
// milliseconds until stopped, keeping the peaks.
class PeakSampler {
 public:
  explicit PeakSampler(const TarvoProcess& p) : p_(p), thread_([this] { run(); }) {}
  ~PeakSampler() { stop(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long threads = 0, descriptors = 0, rss_kb = 0;

 private:
  void run() {
    while (!stop_) {
      threads = std::max(threads, p_.threads());
      descriptors = std::max(descriptors, p_.descriptors());
      rss_kb = std::max(rss_kb, p_.rss_kb());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const TarvoProcess& p_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarvo::test
