// The records VIDIOC_DQBUF hands back, judged before any memory is touched with them.
#pragma once

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "uvc/linux/image_layout.h"

namespace uvc {

// One memory-mapped kernel buffer.
struct V4L2Buffer {
    void* start = nullptr;  // null while unmapped; MAP_FAILED after a failed mapping
    size_t length = 0;      // as VIDIOC_QUERYBUF reported it
};

// What one dequeued record allows. Every field of the record is the kernel's word, so each is
// checked against what this stream mapped and negotiated.
struct DequeuedBuffer {
    bool usable = false;    // a frame is made of it
    bool complete = false;  // bytesused covers the whole image, so the frame carries it
    uint32_t index = 0;
    uint32_t sequence = 0;
    uint64_t timestamp_us = 0;  // the kernel's time in microseconds, modulo 2^64
};

// Pure: reads the record and the stream's mappings and layout, nothing else, and never fails.
// A record is unusable when its index is not one of the mapped buffers, when it claims more bytes
// than the mapping holds, or when the driver flags its contents as broken (uvcvideo does so for
// its queued buffers at a USB unplug and after a broken transfer).
inline DequeuedBuffer check_dequeued(const v4l2_buffer& rec, std::span<const V4L2Buffer> mapped,
                                     const ImageLayout& layout) {
    DequeuedBuffer out;
    out.index = rec.index;
    out.sequence = rec.sequence;
    // Unsigned arithmetic: a negative or wrapped kernel time (vivid's wrap_timestamp) stays
    // defined, and successive frames keep their differences.
    out.timestamp_us = static_cast<uint64_t>(rec.timestamp.tv_sec) * 1000000u +
                       static_cast<uint64_t>(rec.timestamp.tv_usec);
    if (rec.index >= mapped.size()) return out;
    const V4L2Buffer& b = mapped[rec.index];
    if (b.start == nullptr || b.start == MAP_FAILED || rec.bytesused > b.length) return out;
    if ((rec.flags & V4L2_BUF_FLAG_ERROR) != 0) return out;
    out.usable = true;
    out.complete = rec.bytesused >= layout.span;
    return out;
}

}  // namespace uvc
