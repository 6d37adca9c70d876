// Colour conversion of frames into packed 3-byte pixels, through libyuv's SIMD row functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uvc/frame.h"

namespace uvc {

// Byte order of a converted pixel in memory.
enum class ByteOrder { RGB, BGR };

// Writes the picture of a YUY2, UYVY, NV12, I420, GREY, Y16, Y10, Y12, RGB or BGR frame as height
// rows of width pixels of three bytes each in `order`, rows `dst_stride` bytes apart, into `dst`.
// YUY2, UYVY, NV12 and I420 are read as BT.601 limited range, as UVC cameras send them; luma
// alone becomes grey pixels of the same value (16-bit luma scaled to 8 bits by its significant
// bits: the top 8 of them, a value beyond them clamped to 255). An I420 frame of an odd width or
// height (the backend makes none) is refused. A frame still holding a JPEG is decoded first
// (Frame::decode). Throws std::runtime_error, before writing anything, for a frame whose pixels
// are not set or not decodable, with the message the array export gives for it; for any other
// format "Frame cannot be converted to RGB".
//
// A frame of min_frame_pixels pixels or more is split into bands of rows converted at once on up
// to `threads` threads of the band pool (uvc/band_pool.h): bands_per_thread bands a thread, each
// of at least min_band_pixels; the result is the same byte for byte however it is split. The
// first form uses the pool's size.
void convert_frame(Frame& frame, ByteOrder order, uint8_t* dst, size_t dst_stride);

struct Banding {
    size_t threads;
    size_t min_band_pixels = size_t(1) << 17;
    // Smaller frames are converted on the caller alone: a 640x480 frame costs less than waking
    // the pool would.
    size_t min_frame_pixels = size_t(1) << 19;
    // Bands per thread: a thread the scheduler takes away mid-band (a loaded machine) holds up
    // the whole conversion for the rest of its band, which the smaller bands shorten, while the
    // others take the bands it would have had.
    size_t bands_per_thread = 2;
};
void convert_frame(Frame& frame, ByteOrder order, uint8_t* dst, size_t dst_stride, Banding banding);

}  // namespace uvc
