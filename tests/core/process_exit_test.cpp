// A process whose workers end while it exits must not corrupt its heap: the
// TLS library's exit handler once freed the state of threads ending beside it
// a second time ("double free or corruption", "malloc_consolidate(): unaligned
// fastbin chunk detected" after a test had passed).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>

extern char** environ;

namespace {

// Runs the child once; its wait status.
int run_child() {
  char* argv[] = {const_cast<char*>(TARVO_EXIT_CHILD), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, TARVO_EXIT_CHILD, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

std::string describe(int status) {
  if (status == -1) return "not started";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

TEST(ProcessExit, WorkersEndingBesideTheExitLeaveTheHeapWhole) {
  // The race is narrow: one exit in several went wrong before, so many
  // exits are watched.
  std::map<std::string, int> failures;
  for (int i = 0; i < 200; ++i) {
    const int status = run_child();
    if (status != 0) ++failures[describe(status)];
  }
  std::string seen;
  for (const auto& [what, n] : failures) seen += what + " x" + std::to_string(n) + "; ";
  EXPECT_TRUE(failures.empty()) << seen;
}

}  // namespace
