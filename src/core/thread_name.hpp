// Thread names as the kernel keeps them (ps -L, top -H,
// /proc/<pid>/task/<tid>/comm).
//
// A thread starts with the name of the thread that made it, so a pool whose
// first task came from a request would carry the connection threads' name
// ("tarvo-http") and be taken for them. Every worker that outlives the task
// that started it names itself for what it does. Linux keeps at most 15
// bytes of a name: a longer one is cut there.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace tarvo::core {

inline constexpr std::size_t kThreadNameMax = 15;

inline void name_this_thread(std::string_view name) {
  char buf[kThreadNameMax + 1] = {};
  std::memcpy(buf, name.data(), std::min(name.size(), kThreadNameMax));
  ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace tarvo::core
