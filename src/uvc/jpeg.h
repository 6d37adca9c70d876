// JPEG decoding: the bytes a camera sends, turned into packed RGB rows by libjpeg-turbo.
//
// Pure functions of their arguments (no kernel, no frame), so that they can be driven by any bytes
// at all. Threading: any thread; each thread decodes with a decoder of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uvc::jpeg {

// The picture size a JPEG's header states. False, with the decoder's message, when the bytes do
// not begin a JPEG the decoder can read.
bool read_size(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height,
               std::string& error);

// Decodes a JPEG of exactly width x height pixels into width * height * 3 bytes at `out` (rows
// packed, bytes R, G, B). False, with a message, when the bytes are no such JPEG or the decoder
// warns: a warning (such as the premature end of a truncated frame) means that the decoder
// invented part of the picture, so it is never passed off as one. `out` may then hold anything.
// Frames without Huffman tables decode with the standard tables, as the format implies.
bool decode_rgb(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint8_t* out,
                std::string& error);

// Byte order of a decoded pixel in memory.
enum class PixelOrder { RGB, BGR };

// A factor the decoder scales by while it decodes (it skips the detail it would throw away, so a
// quarter-size picture costs a fraction of a whole one).
struct Scale {
    int num = 1, denom = 1;
};
// The factors of at most 1 the decoder offers, largest first (1/1 ... 1/8).
const std::vector<Scale>& scales();
// A side of `size` pixels at `scale`, rounded up, as the decoder sizes it.
uint32_t scaled(uint32_t size, Scale scale);

// decode_rgb at `scale` (one of scales()) and in `order`: out receives scaled(width) *
// scaled(height) * 3 bytes, rows packed. The same checks and failures as decode_rgb; a scale
// the decoder does not offer fails with a message.
bool decode_scaled(const uint8_t* data, size_t size, uint32_t width, uint32_t height, Scale scale,
                   PixelOrder order, uint8_t* out, std::string& error);

}  // namespace uvc::jpeg
