// Naming the calling thread, as tools show it (top -H, gdb, /proc/…/comm).
//
// Linux keeps at most 15 bytes of a thread's name and refuses a longer one
// outright (the thread then keeps its parent's name), so a name that does
// not fit is refused here when the program is compiled.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace zavo {

inline constexpr std::size_t kMaxThreadName = 15;

template <std::size_t N>
  requires(N - 1 <= kMaxThreadName)
void name_this_thread(const char (&name)[N]) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace zavo
