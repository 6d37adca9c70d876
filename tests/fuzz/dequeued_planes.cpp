// The capture loop's judgement of multi-planar DQBUF records, fed whatever a driver could answer:
// a granted multi-planar format (size, plane count, each plane's line length and image size), the
// planes it mapped, and one record with its plane records (bytesused, data_offset of each, and
// the plane count the record claims). Whatever the records claim, the copy they allow reads only
// inside the mappings they name, from each plane's data offset on.
//
// Input: one byte of format (taken modulo 3: NV12, I420, YUY2), little-endian u32 width and
// height, one byte of plane count (modulo 4), then per plane (3 of them) u32 bytesperline and
// sizeimage, one byte of buffer count (modulo 5), one u32 length per plane of each buffer (modulo
// 1 MiB), then the bytes of a v4l2_buffer followed by those of VIDEO_MAX_PLANES v4l2_plane
// records (zero-filled where the input ends).
#include <linux/videodev2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dequeue_input.h"
#include "uvc/linux/buffer_record.h"
#include "uvc/linux/image_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    static constexpr uvc::Format kFormats[] = {uvc::Format::NV12, uvc::Format::I420,
                                               uvc::Format::YUY2};
    const uvc::Format format = kFormats[in.u8() % 3];
    const uint32_t width = in.u32(), height = in.u32();
    const uint32_t planes = in.u8() % 4;
    uint32_t bytesperline[uvc::kMaxMemoryPlanes], sizeimage[uvc::kMaxMemoryPlanes];
    for (uint32_t p = 0; p < uvc::kMaxMemoryPlanes; ++p) {
        bytesperline[p] = in.u32();
        sizeimage[p] = in.u32();
    }
    uvc::ImageLayout layout;
    if (!uvc::make_planes_layout(format, width, height, planes, bytesperline, sizeimage, layout))
        return 0;
    // What start relies on: the layout has the planes asked, each line holds its row, each plane
    // fits the size the driver named, and the packed planes add up to the frame.
    if (layout.memory_planes != planes || planes == 0) std::abort();
    if (planes > 1) {
        size_t packed = 0;
        for (uint32_t p = 0; p < planes; ++p) {
            const uvc::PlaneRows& r = layout.plane_rows[p];
            if (r.stride < r.row_bytes || r.rows == 0) std::abort();
            if (sizeimage[p] != 0 && r.span > sizeimage[p]) std::abort();
            packed += r.row_bytes * r.rows;
        }
        if (packed != layout.frame_bytes) std::abort();
    }

    const size_t count = in.u8() % 5;
    const fuzz::Mappings mappings(in, count * planes);
    const std::vector<uvc::V4L2Buffer>& mapped = mappings.mapped();
    v4l2_buffer record;
    in.take(&record, sizeof record);
    std::array<v4l2_plane, VIDEO_MAX_PLANES> records;
    in.take(records.data(), sizeof records);

    const uvc::DequeuedBuffer got = uvc::check_dequeued_planes(record, records, mapped, layout);
    if (got.index != record.index || got.sequence != record.sequence) std::abort();
    if (!got.usable) {
        if (got.complete) std::abort();
        return 0;
    }
    if (record.index >= count || (record.flags & V4L2_BUF_FLAG_ERROR) != 0) std::abort();
    if (!got.complete) return 0;
    if (record.length != planes) std::abort();
    // The copy the capture loop makes of a complete record.
    std::array<const uint8_t*, uvc::kMaxMemoryPlanes> sources{};
    for (uint32_t p = 0; p < planes; ++p) {
        const uvc::V4L2Buffer& b = mapped[size_t(record.index) * planes + p];
        if (got.data_offset[p] > b.length) std::abort();
        sources[p] = static_cast<const uint8_t*>(b.start) + got.data_offset[p];
    }
    std::vector<uint8_t> frame(layout.frame_bytes);
    if (planes > 1)
        uvc::copy_memory_planes(
            frame.data(), sources, layout,
            [](uint8_t* d, const uint8_t* s, size_t n) { std::memcpy(d, s, n); });
    else if (layout.padded())
        uvc::copy_padded_rows(frame.data(), sources[0], layout);
    else
        std::memcpy(frame.data(), sources[0], layout.frame_bytes);
    return 0;
}
