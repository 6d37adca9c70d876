// JPEG compression of a frame's picture by libjpeg-turbo's TurboJPEG API: straight from the YUV
// planes of a raw frame, so that a browser preview or a snapshot costs no RGB conversion.
//
// Threading: any thread; each thread compresses with a compressor of its own, and a frame is only
// read (a frame still holding its camera's JPEG is decoded first, as Frame::decode allows).
#pragma once

#include <cstddef>
#include <cstdint>

#include "uvc/frame.h"

namespace uvc::jpeg {

// A compressed picture in the calling thread's own buffer: valid until that thread's next
// compress_frame (the buffer is reused, so that a stream's frames land in pages already mapped).
struct Compressed {
    const unsigned char* data = nullptr;
    size_t size = 0;
};

constexpr int kMinQuality = 1;
constexpr int kMaxQuality = 100;

// The frame's picture as a baseline JFIF JPEG at `quality` (kMinQuality..kMaxQuality; the caller
// checks it), decoding to what convert_frame gives within the compression's loss:
//  - YUY2, UYVY, NV12 and I420 of even width and height become 4:2:0 JPEGs from their planes
//    (4:2:2 chroma averaged over row pairs); their limited-range samples are stretched to JFIF's
//    full range on the way;
//  - GREY, and the 16-bit luma formats scaled to 8 bits as convert_frame scales them, become
//    one-component grey JPEGs;
//  - RGB, BGR (an MJPEG stream's frame decoded first) and RGBA compress with 4:2:0 chroma;
//  - a packed or planar YUV frame of an odd side goes through convert_frame's RGB.
// Throws std::runtime_error for a frame without pixels (has_planes() false), "Failed to decode
// JPEG: ..." for a camera's JPEG that does not decode, "Frame cannot be converted to JPEG" for a
// format without a picture or an empty or oversized one, and "Failed to compress JPEG: " with
// the compressor's message.
Compressed compress_frame(Frame& frame, int quality);

}  // namespace uvc::jpeg
