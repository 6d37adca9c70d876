// Byte counts of the images the backend captures, computed so that they cannot wrap, and where an
// image's rows lie in the driver's buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
    if (format == Format::GREY) {
        bytes = area;
        return true;
    }
    if (format == Format::I420) {
        const size_t chroma = static_cast<size_t>(width / 2) * (height / 2);
        return !__builtin_add_overflow(area, 2 * chroma, &bytes);
    }
    return checked_product(area, 2, bytes);
}

// Bytes of one packed row of the format's first plane; 0 for a format without rows (MJPEG, and
// the formats no camera sends).
inline size_t pixel_bytes(Format format) {
    switch (format) {
        case Format::NV12:
        case Format::GREY:
        case Format::I420: return 1;
        case Format::YUY2:
        case Format::UYVY:
        case Format::Y16:
        case Format::Y10:
        case Format::Y12: return 2;
        default: return 0;
    }
}

// The most memory planes a buffer of a streamed format has (YU12M's three).
constexpr uint32_t kMaxMemoryPlanes = 3;

// The rows of one memory plane of a multi-planar buffer: `rows` rows of `row_bytes` bytes in
// lines of `stride`, the first at the plane's data offset; `span` bytes from the first row's
// start to the last's end.
struct PlaneRows {
    size_t stride = 0;
    size_t row_bytes = 0;
    size_t rows = 0;
    size_t span = 0;
};

// Where the rows of one captured image lie in the driver's buffer, and how large the frame's own
// copy of it is. Frames keep packed rows whatever the driver's line length: a YUY2 or UYVY row of
// width * 2 bytes, NV12 rows of width bytes (the chroma plane's height / 2 rows right after the
// luma plane), GREY rows of width bytes, 16-bit luma rows of width * 2 bytes, I420's luma rows of
// width bytes followed by its U and then its V plane, height / 2 rows of width / 2 bytes each, so
// a padded camera gives the same arrays as any other.
struct ImageLayout {
    Format format = Format::YUY2;
    uint32_t width = 0;
    uint32_t height = 0;
    size_t stride = 0;         // the driver's line length (bytesperline) in every plane
    size_t row_bytes = 0;      // bytes of one packed row
    size_t chroma_offset = 0;  // NV12: where the chroma plane starts in the driver's buffer
    size_t chroma_rows = 0;    // NV12, I420: rows of the (each) chroma plane that frames carry
    // I420: the line length and row bytes of its chroma planes (half the luma plane's, as V4L2
    // lays single-planar YU12 out) and where its V plane starts; chroma_offset is the U plane's.
    size_t chroma_stride = 0;
    size_t chroma_row_bytes = 0;
    size_t v_offset = 0;
    size_t span = 0;         // driver-buffer bytes from the first row's start to the last's end
    size_t frame_bytes = 0;  // bytes of the frame's packed copy (image_bytes)
    size_t tail_bytes = 0;   // of those, bytes after the last row frames show
    // Memory planes of each driver buffer: 1 (single-planar, or a multi-planar queue's one
    // plane, laid out as above), else one plane of the image per memory plane (NV12M's luma and
    // chroma, YU12M's Y, U and V), each with its own line length, in `plane_rows`.
    uint32_t memory_planes = 1;
    std::array<PlaneRows, kMaxMemoryPlanes> plane_rows{};

    bool padded() const { return stride != row_bytes; }
};

// The layout of a granted single-planar format. bytesperline 0 (a driver that leaves it out) means
// packed rows; sizeimage 0 is taken as unknown, and the buffers' own lengths bound every copy
// anyway. False for an image without pixels, when the driver's line or image size cannot hold the
// image, or when a size does not fit in size_t.
inline bool make_layout(Format format, uint32_t width, uint32_t height, uint32_t bytesperline,
                        uint32_t sizeimage, ImageLayout& out) {
    const size_t bytes_per_pixel = pixel_bytes(format);
    if (bytes_per_pixel == 0) return false;
    if (width == 0 || height == 0) return false;
    ImageLayout l;
    l.format = format;
    l.width = width;
    l.height = height;
    if (!checked_product(width, bytes_per_pixel, l.row_bytes)) return false;
    l.stride = bytesperline == 0 ? l.row_bytes : bytesperline;
    if (l.stride < l.row_bytes) return false;
    if (format == Format::I420) {
        // Chroma at exactly half the luma plane's size and line length: an odd size or line
        // length has no such plane.
        if (width % 2 != 0 || height % 2 != 0 || l.stride % 2 != 0) return false;
        l.chroma_rows = height / 2;
        l.chroma_stride = l.stride / 2;
        l.chroma_row_bytes = width / 2;
        size_t chroma_plane, last_start;
        if (!checked_product(l.stride, height, l.chroma_offset) ||
            !checked_product(l.chroma_stride, l.chroma_rows, chroma_plane) ||
            __builtin_add_overflow(l.chroma_offset, chroma_plane, &l.v_offset) ||
            __builtin_add_overflow(l.v_offset, chroma_plane - l.chroma_stride, &last_start) ||
            __builtin_add_overflow(last_start, l.chroma_row_bytes, &l.span))
            return false;
        if (!image_bytes(format, width, height, l.frame_bytes)) return false;
        if (!l.padded()) l.span = l.frame_bytes;
        if (sizeimage != 0 && sizeimage < l.span) return false;
        out = l;
        return true;
    }
    size_t rows = height;
    if (format == Format::NV12) {
        l.chroma_rows = height / 2;
        if (!checked_product(l.stride, height, l.chroma_offset)) return false;
        rows += l.chroma_rows;
    }
    size_t before_last;
    if (!checked_product(l.stride, rows - 1, before_last) ||
        __builtin_add_overflow(before_last, l.row_bytes, &l.span))
        return false;
    // The frame's copy has the same size whatever the driver's line length; a packed image is
    // copied in one piece of exactly that size.
    if (!image_bytes(format, width, height, l.frame_bytes)) return false;
    size_t in_rows;
    if (!checked_product(l.row_bytes, rows, in_rows)) return false;
    // At an odd NV12 height that size reaches half-way into the chroma row after the ones frames
    // show, as it always did; a padded copy takes those bytes from the same place.
    l.tail_bytes = l.frame_bytes - in_rows;
    if (!l.padded()) {
        l.span = l.frame_bytes;
    } else if (l.tail_bytes != 0) {
        size_t tail_start;
        if (!checked_product(l.stride, rows, tail_start) ||
            __builtin_add_overflow(tail_start, l.tail_bytes, &l.span))
            return false;
    }
    if (sizeimage != 0 && sizeimage < l.span) return false;
    out = l;
    return true;
}

// The layout of a granted multi-planar format of `count` memory planes, each with the driver's
// line length and image size (outside input, as for make_layout). One plane is make_layout's
// layout; two are NV12's luma and chroma planes, three I420's Y, U and V planes, each at even
// sizes (a plane of half the rows, or half the row, has no odd size). False for any other count,
// a line shorter than its row, an image size short of its plane's rows, or a size that does not
// fit in size_t.
inline bool make_planes_layout(Format format, uint32_t width, uint32_t height, uint32_t count,
                               const uint32_t* bytesperline, const uint32_t* sizeimage,
                               ImageLayout& out) {
    if (count == 1) return make_layout(format, width, height, bytesperline[0], sizeimage[0], out);
    const bool nv12 = format == Format::NV12 && count == 2;
    const bool i420 = format == Format::I420 && count == 3;
    if (!nv12 && !i420) return false;
    if (width == 0 || height == 0 || height % 2 != 0 || (i420 && width % 2 != 0)) return false;
    ImageLayout l;
    l.format = format;
    l.width = width;
    l.height = height;
    l.memory_planes = count;
    l.row_bytes = width;
    l.chroma_rows = height / 2;
    l.chroma_row_bytes = i420 ? width / 2 : 0;
    for (uint32_t p = 0; p < count; ++p) {
        PlaneRows& r = l.plane_rows[p];
        r.row_bytes = p == 0 || nv12 ? width : width / 2;
        r.rows = p == 0 ? height : height / 2;
        r.stride = bytesperline[p] == 0 ? r.row_bytes : bytesperline[p];
        if (r.stride < r.row_bytes) return false;
        size_t before_last;
        if (!checked_product(r.stride, r.rows - 1, before_last) ||
            __builtin_add_overflow(before_last, r.row_bytes, &r.span))
            return false;
        if (sizeimage[p] != 0 && sizeimage[p] < r.span) return false;
    }
    l.stride = l.plane_rows[0].stride;
    l.chroma_stride = l.plane_rows[1].stride;
    l.span = l.plane_rows[0].span;
    if (!image_bytes(format, width, height, l.frame_bytes)) return false;
    out = l;
    return true;
}

// Copies each memory plane's rows, from `planes[p]` (where its data offset puts them), into the
// frame's packed planes one after the other. `copy(dst, src, n)` copies one packed run.
// Each `planes[p]` must hold layout.plane_rows[p].span bytes (check_dequeued_planes checks
// bytesused and the data offset against it), `dst` layout.frame_bytes.
template <class Copy>
inline void copy_memory_planes(uint8_t* dst,
                               const std::array<const uint8_t*, kMaxMemoryPlanes>& planes,
                               const ImageLayout& layout, Copy&& copy) {
    for (uint32_t p = 0; p < layout.memory_planes && p < kMaxMemoryPlanes; ++p) {
        const PlaneRows& r = layout.plane_rows[p];
        if (r.stride == r.row_bytes) {
            copy(dst, planes[p], r.row_bytes * r.rows);
            dst += r.row_bytes * r.rows;
            continue;
        }
        for (size_t y = 0; y < r.rows; ++y) {
            std::memcpy(dst, planes[p] + y * r.stride, r.row_bytes);
            dst += r.row_bytes;
        }
    }
}

// Copies an image row by row out of a driver's buffer whose rows are padded, into the frame's
// packed rows: the luma or packed plane, then for NV12 the chroma plane and the layout's tail,
// for I420 its U and V planes.
// `src` must hold at least layout.span bytes (check_dequeued checks bytesused against it), `dst`
// layout.frame_bytes.
inline void copy_padded_rows(uint8_t* dst, const uint8_t* src, const ImageLayout& layout) {
    for (uint32_t y = 0; y < layout.height; ++y) {
        std::memcpy(dst, src + y * layout.stride, layout.row_bytes);
        dst += layout.row_bytes;
    }
    if (layout.format == Format::I420) {
        for (const size_t offset : {layout.chroma_offset, layout.v_offset}) {
            const uint8_t* plane = src + offset;
            for (size_t y = 0; y < layout.chroma_rows; ++y) {
                std::memcpy(dst, plane + y * layout.chroma_stride, layout.chroma_row_bytes);
                dst += layout.chroma_row_bytes;
            }
        }
        return;
    }
    const uint8_t* chroma = src + layout.chroma_offset;
    for (size_t y = 0; y < layout.chroma_rows; ++y) {
        std::memcpy(dst, chroma + y * layout.stride, layout.row_bytes);
        dst += layout.row_bytes;
    }
    if (layout.tail_bytes != 0)
        std::memcpy(dst, chroma + layout.chroma_rows * layout.stride, layout.tail_bytes);
}

}  // namespace uvc
