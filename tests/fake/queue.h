// A device's vb2-like buffer queue, the driver thread that fills it, and what an unplug does to it.
#pragma once

#include "model.h"

namespace fv {

// STREAMOFF's cancel: every buffer back to the caller, nothing queued or done.
void cancel(Device& dev);
// Stops the stream and frees the buffers (REQBUFS 0, the owner's close, unplug, reset).
void release_queue(State& s, Device& dev);
// 0 or -errno.
int allocate(Node& n, Device& dev, uint32_t count, State& s);
// Completes the oldest queued buffer as the driver would: 0, -EAGAIN (none queued) or -EINVAL
// (not streaming). `data` (data_len bytes) replaces the pattern.
int fill(State& s, Node& n, Device& dev, const fake_v4l2_frame& f, const uint8_t* data,
         size_t data_len);
// A fill as the node is configured (its frame, and its payloads in turn if it has any).
int fill_configured(State& s, Node& n, Device& dev);
void start_driver(State& s);

// The record QUERYBUF, QBUF and DQBUF answer for buffer idx.
void fill_v4l2_buffer(const Device& dev, uint32_t idx, v4l2_buffer* vb);
// The multi-planar record: fill_v4l2_buffer, then the plane records into vb->m.planes (vb->length
// of them available), with the node's hostile answers when `dequeue`. -EINVAL when the caller's
// array is shorter than the format's planes, -EFAULT without one.
int fill_v4l2_planes(const Node& n, const Device& dev, uint32_t idx, v4l2_buffer* vb, bool dequeue);
// True when another file owns the queue.
bool busy_for(const Device& dev, const Desc* d);

void unplug_node(State& s, Node& n, int flags);
// Plugs the node in again: same name and configuration, a fresh device state.
void replug_node(State& s, Node& n);
// vivid's reconnect: a node disconnected by its control comes back when its last descriptor
// closes (vivid_fop_release).
void revive_if_unused(State& s, Node& n);
// What closing the descriptor does to the device's queue and the descriptor's stream.
void forget_desc(State& s, Desc& d);

}  // namespace fv
