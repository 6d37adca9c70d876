// The timestamp kind a driver states in its buffers' flags (V4L2_BUF_FLAG_TIMESTAMP_* and
// V4L2_BUF_FLAG_TSTAMP_SRC_*). vb2 fixes them per queue, so every buffer of a stream agrees; the
// latest one is kept because it costs one relaxed store per frame and needs no set-up at start.
#include "uvc/linux/timestamps.h"

#include <linux/videodev2.h>

#include "uvc/linux/device_linux.h"

namespace uvc {

TimestampKind timestamp_kind_of(uint32_t flags) {
    TimestampKind kind;
    if ((flags & kTimestampSeen) == 0) return kind;
    kind.known = true;
    switch (flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) {
        case V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC: kind.clock = TimestampClock::Monotonic; break;
        case V4L2_BUF_FLAG_TIMESTAMP_COPY: kind.clock = TimestampClock::Copied; break;
        default: kind.clock = TimestampClock::Unknown; break;
    }
    kind.moment = (flags & V4L2_BUF_FLAG_TSTAMP_SRC_MASK) == V4L2_BUF_FLAG_TSTAMP_SRC_SOE
                      ? TimestampMoment::StartOfExposure
                      : TimestampMoment::EndOfFrame;
    return kind;
}

void note_timestamp_flags(std::atomic<uint32_t>& kept, uint32_t buffer_flags) {
    const uint32_t bits =
        (buffer_flags & (V4L2_BUF_FLAG_TIMESTAMP_MASK | V4L2_BUF_FLAG_TSTAMP_SRC_MASK)) |
        kTimestampSeen;
    // Readers want the value, not an order with anything else: relaxed is enough.
    if (kept.load(std::memory_order_relaxed) != bits) kept.store(bits, std::memory_order_relaxed);
}

TimestampKind DeviceLinux::timestamp_kind() const {
    return timestamp_kind_of(timestamp_flags_.load(std::memory_order_relaxed));
}

}  // namespace uvc
