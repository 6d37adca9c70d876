// What stands behind a node's descriptor number in each state of its stream (backing.cpp).
#pragma once

#include "model.h"

namespace fv {

// Closes fd keeping errno.
void close_quiet(int fd);
// The idle backing: the write end of a pipe with no reader (poll: POLLERR).
int make_idle(int flags);
// Closing P wakes every poller of S; with `oob` S becomes the dead backing in place.
void kill_stream(Desc& d, bool oob);
void to_idle(Desc& d);
void to_dead(Desc& d);
// 0 or -errno.
int to_stream(Desc& d);
// While streaming: one byte readable exactly while a filled buffer waits.
void set_readable(Desc& d, bool on);

}  // namespace fv
