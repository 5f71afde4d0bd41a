// The Python interpreter of a benchmark's outside anchor: a virtual
// environment of its own holding the named PyPI packages, made and found by
// scripts/install-deps.sh --bench-python (once; later runs reuse it).
// The including program defines TARVO_SOURCE_DIR.
#pragma once

#include <cstdio>

#include <string>

namespace tarvo::bench {

// The interpreter's path, or "" when the environment cannot be made (the
// benchmark then reports its own side only). `packages`: PyPI names
// separated by blanks.
inline std::string anchor_python(const std::string& name, const std::string& packages) {
  const std::string cmd =
      std::string("'" TARVO_SOURCE_DIR "/scripts/install-deps.sh' --bench-python ") + name + " " +
      packages;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (::pclose(p) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tarvo::bench
