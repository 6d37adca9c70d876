// What a V4L2 buffer's flags say of its timestamp, and how the capture thread keeps the latest.
#pragma once

#include <atomic>
#include <cstdint>

#include "uvc/device.h"

namespace uvc {

// Marks a stored set of flags as taken from a real buffer (V4L2 defines no flag at bit 31).
inline constexpr uint32_t kTimestampSeen = 1u << 31;

// The timestamp clock and moment that a dequeued buffer's flags state; known only when `flags`
// carries kTimestampSeen. Pure: no kernel involved.
TimestampKind timestamp_kind_of(uint32_t flags);

// Capture thread: keeps the timestamp bits of a dequeued buffer's flags, marked as seen.
void note_timestamp_flags(std::atomic<uint32_t>& kept, uint32_t buffer_flags);

}  // namespace uvc
