// Byte counts of the images the backend captures, computed so that they cannot wrap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uvc/frame.h"

namespace uvc {

inline bool checked_product(size_t a, size_t b, size_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// Bytes of one image of the given layout with rows packed, or false when the size does not fit
// in size_t.
inline bool image_bytes(Format format, uint32_t width, uint32_t height, size_t& bytes) {
    size_t area;
    if (!checked_product(width, height, area)) return false;
    if (format == Format::NV12) return !__builtin_add_overflow(area, area / 2, &bytes);
    return checked_product(area, 2, bytes);
}

}  // namespace uvc
