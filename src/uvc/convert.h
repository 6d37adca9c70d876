// Colour conversion of frames into packed 3-byte pixels, through libyuv's SIMD row functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uvc/frame.h"

namespace uvc {

// Byte order of a converted pixel in memory.
enum class ByteOrder { RGB, BGR };

// Writes the picture of a YUY2, NV12, RGB or BGR frame as height rows of width pixels of three
// bytes each in `order`, rows `dst_stride` bytes apart, into `dst`. YUY2 and NV12 are read as
// BT.601 limited range, as UVC cameras send them. A frame still holding a JPEG is decoded first
// (Frame::decode). Throws std::runtime_error, before writing anything, for a frame whose pixels
// are not set or not decodable, with the message the array export gives for it; for any other
// format "Frame cannot be converted to RGB".
//
// A frame of min_band_pixels pixels or more is split into bands of rows converted at once on up
// to `threads` threads of the band pool (uvc/band_pool.h), each band of at least min_band_pixels;
// the result is the same byte for byte however it is split. The first form uses the pool's size.
void convert_frame(Frame& frame, ByteOrder order, uint8_t* dst, size_t dst_stride);

struct Banding {
    size_t threads;
    // Below this a band costs less than waking a thread for it: a 640x480 frame is one band, on
    // its caller.
    size_t min_band_pixels = size_t(1) << 18;
};
void convert_frame(Frame& frame, ByteOrder order, uint8_t* dst, size_t dst_stride,
                   Banding banding);

}  // namespace uvc
