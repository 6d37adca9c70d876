// The ioctls a node's descriptor answers (README.md, "Calls answered").
#pragma once

#include <mutex>

#include "model.h"

namespace fv {

// Answers one ioctl on a node's descriptor with s.mu held by lk: 0 or -errno. A blocking DQBUF
// releases the lock while it waits, so d may be gone on return (the node is the caller's to keep).
int do_ioctl(State& s, std::unique_lock<std::mutex>& lk, Desc* d, uint32_t request, void* arg);
// Logs the call as answered (after do_ioctl, whatever it returned).
void log_ioctl(State& s, const Node& n, uint32_t request, const void* arg, int r);

}  // namespace fv
