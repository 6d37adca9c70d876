#include "uvc/convert.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace uvc {

namespace {

// libyuv names byte orders by the 32-bit word a pixel would be on a little-endian machine: its
// "RAW" is R, G, B in memory and its "RGB24" is B, G, R; its "ARGB" is B, G, R, A.
int argb_rows_to(ByteOrder order, const uint8_t* argb, int argb_stride, uint8_t* dst,
                 int dst_stride, int width, int rows) {
    return order == ByteOrder::RGB
               ? libyuv::ARGBToRAW(argb, argb_stride, dst, dst_stride, width, rows)
               : libyuv::ARGBToRGB24(argb, argb_stride, dst, dst_stride, width, rows);
}

int nv12_rows_to(ByteOrder order, const uint8_t* y, int y_stride, const uint8_t* uv,
                 int uv_stride, uint8_t* dst, int dst_stride, int width, int rows) {
    return order == ByteOrder::RGB
               ? libyuv::NV12ToRAW(y, y_stride, uv, uv_stride, dst, dst_stride, width, rows)
               : libyuv::NV12ToRGB24(y, y_stride, uv, uv_stride, dst, dst_stride, width, rows);
}

int as_int(size_t v) {
    if (v > static_cast<size_t>(INT_MAX)) throw std::runtime_error("Frame is too large to convert");
    return static_cast<int>(v);
}

// libyuv reads chroma in whole pairs: for an odd width it would take the last pixel's missing V
// (and, for YUY2, a second Y) from the next row, and from past the plane's end on its last row.
// Odd widths are therefore converted from copies of their rows that complete the last pair with
// the V of the pair before it (grey, 128, for a width of 1); even widths straight from the frame.

void convert_nv12(const Frame& f, ByteOrder order, uint8_t* dst, int ds) {
    const int w = as_int(f.width), h = as_int(f.height);
    const int ys = as_int(f.y_stride), uvs = as_int(f.uv_stride);
    const int chroma_rows = h / 2;
    const int groups = std::max(chroma_rows, 1);  // two luma rows each; the last takes the rest
    std::vector<uint8_t> pad;
    auto chroma_row = [&](int g) -> const uint8_t* {
        if (chroma_rows == 0) {  // a frame of one row carries no chroma: grey
            pad.assign(static_cast<size_t>(w) + 1, 128);
            return pad.data();
        }
        const uint8_t* row = f.uv_plane + static_cast<size_t>(g) * f.uv_stride;
        if (w % 2 == 0) return row;
        pad.assign(row, row + w);
        pad.push_back(w >= 3 ? row[w - 2] : 128);
        return pad.data();
    };
    int g = 0;
    if (w % 2 == 0 && groups >= 2) {
        nv12_rows_to(order, f.y_plane, ys, f.uv_plane, uvs, dst, ds, w, 2 * (groups - 1));
        g = groups - 1;
    }
    for (; g < groups; ++g) {
        const int first = 2 * g, end = g == groups - 1 ? h : first + 2;
        // Stride 0: every luma row of the group (three for the last of an odd height) uses the
        // one chroma row.
        nv12_rows_to(order, f.y_plane + static_cast<size_t>(first) * f.y_stride, ys, chroma_row(g),
                     0, dst + static_cast<size_t>(first) * ds, ds, w, end - first);
    }
}

void convert_yuy2(const Frame& f, ByteOrder order, uint8_t* dst, int ds) {
    const int w = as_int(f.width), h = as_int(f.height);
    const int ps = as_int(f.packed_stride);
    const int argb_stride = as_int(static_cast<size_t>(w) * 4);
    // Through a strip of ARGB small enough to stay in the core's cache: libyuv has no direct
    // YUY2 to 3-byte path.
    constexpr int kStrip = 16;
    std::vector<uint8_t> argb(static_cast<size_t>(argb_stride) * kStrip);
    if (w % 2 == 0) {
        for (int r = 0; r < h; r += kStrip) {
            const int rows = std::min(kStrip, h - r);
            libyuv::YUY2ToARGB(f.packed_data + static_cast<size_t>(r) * f.packed_stride, ps,
                               argb.data(), argb_stride, w, rows);
            argb_rows_to(order, argb.data(), argb_stride, dst + static_cast<size_t>(r) * ds, ds, w,
                         rows);
        }
        return;
    }
    const size_t row_bytes = static_cast<size_t>(w) * 2;
    std::vector<uint8_t> pad(row_bytes + 2);
    for (int r = 0; r < h; ++r) {
        const uint8_t* row = f.packed_data + static_cast<size_t>(r) * f.packed_stride;
        std::memcpy(pad.data(), row, row_bytes);
        pad[row_bytes] = row[row_bytes - 2];                        // the second Y: the first again
        pad[row_bytes + 1] = w >= 3 ? row[row_bytes - 3] : 128;     // V of the pair before
        libyuv::YUY2ToARGB(pad.data(), 0, argb.data(), argb_stride, w, 1);
        argb_rows_to(order, argb.data(), argb_stride, dst + static_cast<size_t>(r) * ds, ds, w, 1);
    }
}

void convert_rgb(const Frame& f, ByteOrder order, uint8_t* dst, int ds) {
    const int w = as_int(f.width), h = as_int(f.height);
    const size_t row = static_cast<size_t>(w) * 3;
    if (order == ByteOrder::BGR) {
        libyuv::RAWToRGB24(f.rgb_data.data(), as_int(row), dst, ds, w, h);
        return;
    }
    for (int r = 0; r < h; ++r)
        std::memcpy(dst + static_cast<size_t>(r) * ds, f.rgb_data.data() + r * row, row);
}

}  // namespace

void convert_frame(Frame& f, ByteOrder order, uint8_t* dst, size_t dst_stride) {
    const int ds = as_int(dst_stride);
    switch (f.format) {
        case Format::NV12:
            if (f.y_plane == nullptr || f.uv_plane == nullptr)
                throw std::runtime_error("NV12 planes not set");
            if (f.width == 0 || f.height == 0) return;
            convert_nv12(f, order, dst, ds);
            return;
        case Format::YUY2:
            if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
            if (f.width == 0 || f.height == 0) return;
            convert_yuy2(f, order, dst, ds);
            return;
        case Format::RGB:
            f.decode();
            if (f.rgb_data.empty()) throw std::runtime_error("RGB data not set");
            convert_rgb(f, order, dst, ds);
            return;
        case Format::MJPEG:  // a compressed record of another platform, with no picture
        case Format::RGBA:
            break;
    }
    throw std::runtime_error("Frame cannot be converted to RGB");
}

}  // namespace uvc
