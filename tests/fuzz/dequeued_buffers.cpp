// The capture loop's judgement of dequeued buffer records, fed whatever a driver could answer: a
// granted format (size, line length, image size), the buffers it mapped, and one DQBUF record
// (index, bytesused, flags, sequence, timestamp). Whatever the record claims, the copy it allows
// reads only inside the mapping it names.
//
// Input: one byte of format (bit 0: NV12, else YUY2), then little-endian u32 width, height,
// bytesperline and sizeimage, one byte of buffer count (taken modulo 9), one u32 length per
// buffer (taken modulo 1 MiB, so that the mappings stay small), then the bytes of a v4l2_buffer
// (zero-filled where the input ends).
#include <linux/videodev2.h>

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
    // 0 and 1 (the first seeds' values) are YUY2 and NV12.
    static constexpr uvc::Format kFormats[] = {
        uvc::Format::YUY2, uvc::Format::NV12, uvc::Format::GREY, uvc::Format::Y16,
        uvc::Format::Y10,  uvc::Format::Y12,  uvc::Format::UYVY, uvc::Format::I420};
    const uvc::Format format = kFormats[in.u8() % 8];
    const uint32_t width = in.u32(), height = in.u32();
    const uint32_t bytesperline = in.u32(), sizeimage = in.u32();
    uvc::ImageLayout layout;
    if (!uvc::make_layout(format, width, height, bytesperline, sizeimage, layout)) return 0;
    // What start relies on: a padded line holds a packed row, and the image fits the buffer size
    // the driver named.
    if (layout.stride < layout.row_bytes) std::abort();
    if (sizeimage != 0 && layout.span > sizeimage) std::abort();
    if (layout.padded() ? layout.frame_bytes > layout.span : layout.frame_bytes != layout.span)
        std::abort();
    if (layout.frame_bytes == 0) std::abort();

    const size_t count = in.u8() % 9;
    const fuzz::Mappings mappings(in, count);
    const std::vector<uvc::V4L2Buffer>& mapped = mappings.mapped();
    v4l2_buffer record;
    in.take(&record, sizeof record);

    const uvc::DequeuedBuffer got = uvc::check_dequeued(record, mapped, layout);
    if (got.index != record.index || got.sequence != record.sequence) std::abort();
    if (!got.usable) {
        if (got.complete) std::abort();
        return 0;
    }
    if (record.index >= count || record.bytesused > mapped[record.index].length) std::abort();
    if ((record.flags & V4L2_BUF_FLAG_ERROR) != 0) std::abort();
    if (!got.complete) return 0;
    // The copy the capture loop makes of a complete record.
    std::vector<uint8_t> frame(layout.frame_bytes);
    const auto* src = static_cast<const uint8_t*>(mapped[record.index].start);
    if (layout.padded())
        uvc::copy_padded_rows(frame.data(), src, layout);
    else
        std::memcpy(frame.data(), src, layout.frame_bytes);
    return 0;
}
