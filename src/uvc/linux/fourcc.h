// The V4L2 pixel formats the library streams, and the Format each one is.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>

#include "uvc/frame.h"

namespace uvc {

struct FourccFormat {
    uint32_t fourcc;
    Format format;
};

// The only place the two names of a format meet.
inline constexpr FourccFormat kStreamedFormats[] = {
    {V4L2_PIX_FMT_MJPEG, Format::MJPEG},
    {V4L2_PIX_FMT_YUYV, Format::YUY2},
    {V4L2_PIX_FMT_NV12, Format::NV12},
    {V4L2_PIX_FMT_GREY, Format::GREY},
    {V4L2_PIX_FMT_Y16, Format::Y16},
    {V4L2_PIX_FMT_Y10, Format::Y10},
    {V4L2_PIX_FMT_Y12, Format::Y12},
    {V4L2_PIX_FMT_UYVY, Format::UYVY},
    {V4L2_PIX_FMT_YUV420, Format::I420},
    // Multi-planar queues only: each plane in a memory block of its own. Listed after the
    // contiguous fourcc of the same Format, so that fourcc_of names the contiguous one.
    {V4L2_PIX_FMT_NV12M, Format::NV12},
    {V4L2_PIX_FMT_YUV420M, Format::I420},
};

// How many memory planes a buffer of the fourcc has: 1 for every contiguous format.
inline uint32_t plane_count(uint32_t fourcc) {
    if (fourcc == V4L2_PIX_FMT_NV12M) return 2;
    if (fourcc == V4L2_PIX_FMT_YUV420M) return 3;
    return 1;
}

// The fourcc that streams `format`; false for a format no camera sends (RGB, RGBA).
inline bool fourcc_of(Format format, uint32_t& fourcc) {
    for (const FourccFormat& row : kStreamedFormats) {
        if (row.format != format) continue;
        fourcc = row.fourcc;
        return true;
    }
    return false;
}

// The Format of a driver's fourcc; false for one the library does not stream.
inline bool format_of(uint32_t fourcc, Format& format) {
    for (const FourccFormat& row : kStreamedFormats) {
        if (row.fourcc != fourcc) continue;
        format = row.format;
        return true;
    }
    return false;
}

}  // namespace uvc
