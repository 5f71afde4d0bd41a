// The tarvo binary as a child process in a folder of its own: its standard
// output and error go to files there, TARVO_IP and TARVO_PORT of the test's
// environment are left out (the test's own `env` entries are added), and the
// process is killed when the value ends unless it ended before.
//
//   tarvo::test::TarvoProcess p(TARVO_BINARY, dir, {"127.0.0.1", "8123"});
//   auto where = p.served();                 // host and port from tarvo.txt
//   auto busy = p.areyoubusy(where->first, where->second);
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"

extern char** environ;

namespace tarvo::test {

class TarvoProcess {
 public:
  TarvoProcess(const std::string& binary, const std::filesystem::path& dir,
               std::vector<std::string> args, std::map<std::string, std::string> env = {})
      : dir_(dir) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (key == "TARVO_IP" || key == "TARVO_PORT" || env.count(key)) continue;
      envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    args.insert(args.begin(), binary);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(120);
      int out = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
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
  std::optional<int> wait(std::chrono::seconds timeout) {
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
  // Polls /areyoubusy on host:port until it answers.
  std::optional<std::string> areyoubusy(const std::string& host, int port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      httplib::Client c(host, port);
      c.set_connection_timeout(2, 0);
      if (auto r = c.Get("/areyoubusy")) return r->body;
      if (wait(std::chrono::seconds(0))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_, ended_;
};

}  // namespace tarvo::test
