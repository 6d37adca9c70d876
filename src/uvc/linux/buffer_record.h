// The records VIDIOC_DQBUF hands back, judged before any memory is touched with them.
#pragma once

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <array>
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
    // A multi-planar record: where each memory plane's image starts in its mapping (its data
    // offset), set when the record is complete.
    std::array<size_t, kMaxMemoryPlanes> data_offset{};
};

// What a record says of itself (its index, sequence and time), judged unusable until checked.
inline DequeuedBuffer as_recorded(const v4l2_buffer& rec) {
    DequeuedBuffer out;
    out.index = rec.index;
    out.sequence = rec.sequence;
    // Unsigned arithmetic: a negative or wrapped kernel time (vivid's wrap_timestamp) stays
    // defined, and successive frames keep their differences.
    out.timestamp_us = static_cast<uint64_t>(rec.timestamp.tv_sec) * 1000000u +
                       static_cast<uint64_t>(rec.timestamp.tv_usec);
    return out;
}

// Pure: reads the record and the stream's mappings and layout, nothing else, and never fails.
// A record is unusable when its index is not one of the mapped buffers, when it claims more bytes
// than the mapping holds, or when the driver flags its contents as broken (uvcvideo does so for
// its queued buffers at a USB unplug and after a broken transfer).
inline DequeuedBuffer check_dequeued(const v4l2_buffer& rec, std::span<const V4L2Buffer> mapped,
                                     const ImageLayout& layout) {
    DequeuedBuffer out = as_recorded(rec);
    if (rec.index >= mapped.size()) return out;
    const V4L2Buffer& b = mapped[rec.index];
    if (b.start == nullptr || b.start == MAP_FAILED || rec.bytesused > b.length) return out;
    if ((rec.flags & V4L2_BUF_FLAG_ERROR) != 0) return out;
    out.usable = true;
    out.complete = rec.bytesused >= layout.span;
    return out;
}

// The multi-planar record's judgement. `mapped` holds layout.memory_planes mappings per buffer,
// buffer by buffer; `planes` are the plane records DQBUF filled. Unusable as check_dequeued
// (an index not mapped, a driver-flagged error), and when a plane claims more bytes than its
// mapping holds. Usable but incomplete, so that the frame is handed back without pixels like a
// short buffer's and nothing is read, when the record's plane count is not the format's, a
// plane's data offset lies beyond its bytesused, or what follows the offset is shorter than that
// plane's rows.
inline DequeuedBuffer check_dequeued_planes(const v4l2_buffer& rec,
                                            std::span<const v4l2_plane> planes,
                                            std::span<const V4L2Buffer> mapped,
                                            const ImageLayout& layout) {
    DequeuedBuffer out = as_recorded(rec);
    const uint32_t count = layout.memory_planes;
    if (count == 0 || count > kMaxMemoryPlanes || planes.size() < count) return out;
    if (rec.index >= mapped.size() / count) return out;
    if ((rec.flags & V4L2_BUF_FLAG_ERROR) != 0) return out;
    bool complete = rec.length == count;
    for (uint32_t p = 0; p < count; ++p) {
        const V4L2Buffer& b = mapped[size_t(rec.index) * count + p];
        const v4l2_plane& plane = planes[p];
        if (b.start == nullptr || b.start == MAP_FAILED || plane.bytesused > b.length) return out;
        const size_t need = count == 1 ? layout.span : layout.plane_rows[p].span;
        if (plane.data_offset > plane.bytesused || plane.bytesused - plane.data_offset < need)
            complete = false;
        out.data_offset[p] = plane.data_offset;
    }
    out.usable = true;
    out.complete = complete;
    if (!complete) out.data_offset = {};
    return out;
}

}  // namespace uvc
