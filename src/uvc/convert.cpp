#include "uvc/convert.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "uvc/band_pool.h"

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

int nv12_rows_to(ByteOrder order, const uint8_t* y, int y_stride, const uint8_t* uv, int uv_stride,
                 uint8_t* dst, int dst_stride, int width, int rows) {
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
//
// Large frames are converted in bands of whole units (rows; for NV12 the groups of luma rows that
// share one chroma row), each band exactly as the whole frame would be, so that the result is the
// same however many threads share it.

// Everything a band needs, checked to fit libyuv's int arguments before any band runs.
struct Job {
    const Frame* f;
    ByteOrder order;
    uint8_t* dst;
    int ds;  // destination stride
    int w, h;
    size_t units;           // rows, or NV12 row groups
    size_t units_per_band;  // the last band takes what is left
};

// Two luma rows per chroma row; the last group takes the rest (three rows for an odd height, one
// for a frame of a single row, which carries no chroma).
size_t nv12_groups(int h) { return static_cast<size_t>(std::max(h / 2, 1)); }

void convert_nv12(const Job& j, int g0, int g1) {
    const Frame& f = *j.f;
    const int w = j.w, h = j.h, ds = j.ds;
    const int ys = static_cast<int>(f.y_stride), uvs = static_cast<int>(f.uv_stride);
    const int chroma_rows = h / 2;
    const int groups = static_cast<int>(nv12_groups(h));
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
    int g = g0;
    const int whole_end = std::min(g1, groups - 1);  // groups of exactly two rows
    if (w % 2 == 0 && whole_end > g0) {
        nv12_rows_to(j.order, f.y_plane + static_cast<size_t>(2 * g0) * f.y_stride, ys,
                     f.uv_plane + static_cast<size_t>(g0) * f.uv_stride, uvs,
                     j.dst + static_cast<size_t>(2 * g0) * ds, ds, w, 2 * (whole_end - g0));
        g = whole_end;
    }
    for (; g < g1; ++g) {
        const int first = 2 * g, end = g == groups - 1 ? h : first + 2;
        // Stride 0: every luma row of the group (three for the last of an odd height) uses the
        // one chroma row.
        nv12_rows_to(j.order, f.y_plane + static_cast<size_t>(first) * f.y_stride, ys,
                     chroma_row(g), 0, j.dst + static_cast<size_t>(first) * ds, ds, w, end - first);
    }
}

// A strip of ARGB small enough to stay in the core's cache, one per thread and kept, so that a
// 4K row's strip (240 KiB) is not mapped afresh on every call.
uint8_t* argb_strip(size_t bytes) {
    thread_local std::vector<uint8_t> strip;
    if (strip.size() < bytes) strip.resize(bytes);
    return strip.data();
}

// One of the packed 4:2:2 layouts (YUY2, UYVY) through ARGB: libyuv has no direct path from
// them to 3-byte pixels. Odd widths go from copies of their rows whose last pair is completed by
// `complete` (the last Y again, and the V of the pair before it).
template <typename ToArgb, typename Complete>
void convert_packed_422(const Job& j, int r0, int r1, ToArgb to_argb, Complete complete) {
    const Frame& f = *j.f;
    const int w = j.w, ds = j.ds;
    const int ps = static_cast<int>(f.packed_stride);
    const int argb_stride = w * 4;
    constexpr int kStrip = 16;
    uint8_t* argb = argb_strip(static_cast<size_t>(argb_stride) * kStrip);
    if (w % 2 == 0) {
        for (int r = r0; r < r1; r += kStrip) {
            const int rows = std::min(kStrip, r1 - r);
            to_argb(f.packed_data + static_cast<size_t>(r) * f.packed_stride, ps, argb, argb_stride,
                    w, rows);
            argb_rows_to(j.order, argb, argb_stride, j.dst + static_cast<size_t>(r) * ds, ds, w,
                         rows);
        }
        return;
    }
    const size_t row_bytes = static_cast<size_t>(w) * 2;
    std::vector<uint8_t> pad(row_bytes + 2);
    for (int r = r0; r < r1; ++r) {
        const uint8_t* row = f.packed_data + static_cast<size_t>(r) * f.packed_stride;
        std::memcpy(pad.data(), row, row_bytes);
        complete(row, row_bytes, w, pad.data() + row_bytes);
        to_argb(pad.data(), 0, argb, argb_stride, w, 1);
        argb_rows_to(j.order, argb, argb_stride, j.dst + static_cast<size_t>(r) * ds, ds, w, 1);
    }
}

void convert_yuy2(const Job& j, int r0, int r1) {
    convert_packed_422(j, r0, r1, libyuv::YUY2ToARGB,
                       [](const uint8_t* row, size_t n, int w, uint8_t* tail) {
                           tail[0] = row[n - 2];                 // the second Y: the first again
                           tail[1] = w >= 3 ? row[n - 3] : 128;  // V of the pair before
                       });
}

void convert_uyvy(const Job& j, int r0, int r1) {
    convert_packed_422(j, r0, r1, libyuv::UYVYToARGB,
                       [](const uint8_t* row, size_t n, int w, uint8_t* tail) {
                           tail[0] = w >= 3 ? row[n - 4] : 128;  // V of the pair before
                           tail[1] = row[n - 1];                 // the second Y: the first again
                       });
}

// Luma alone, as grey pixels of the same value (R = G = B = Y, full range, as an infrared or
// monochrome camera means it); 16-bit luma first scaled to 8 bits by its significant bits.
void convert_luma(const Job& j, int r0, int r1) {
    const Frame& f = *j.f;
    const int w = j.w, ds = j.ds;
    const int argb_stride = w * 4;
    constexpr int kStrip = 16;
    const int bits = significant_bits(f.format);
    // The strip holds the ARGB rows, then (16-bit luma) the 8-bit rows they are made of.
    const size_t argb_bytes = static_cast<size_t>(argb_stride) * kStrip;
    uint8_t* argb = argb_strip(argb_bytes + (bits > 8 ? static_cast<size_t>(w) * kStrip : 0));
    uint8_t* luma8 = argb + argb_bytes;
    // libyuv's 16-to-8 scale: (v * scale) >> 16, clamped to 255 (a value above the significant
    // bits, which no honest camera sends, comes out white).
    const int scale = bits > 8 ? 1 << (24 - bits) : 0;
    for (int r = r0; r < r1; r += kStrip) {
        const int rows = std::min(kStrip, r1 - r);
        const uint8_t* src = f.packed_data + static_cast<size_t>(r) * f.packed_stride;
        int src_stride = static_cast<int>(f.packed_stride);
        if (bits > 8) {
            libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(src), src_stride / 2, luma8,
                                      w, scale, w, rows);
            src = luma8;
            src_stride = w;
        }
        libyuv::J400ToARGB(src, src_stride, argb, argb_stride, w, rows);
        argb_rows_to(j.order, argb, argb_stride, j.dst + static_cast<size_t>(r) * ds, ds, w, rows);
    }
}

// I420 in groups of two luma rows sharing one row of each chroma plane (both dimensions are
// even: the backend takes no other I420 frame, and convert_frame refuses one).
void convert_i420(const Job& j, int g0, int g1) {
    const Frame& f = *j.f;
    const size_t r0 = static_cast<size_t>(2 * g0);
    const size_t c0 = static_cast<size_t>(g0);
    const int ys = static_cast<int>(f.y_stride), cs = static_cast<int>(f.chroma_stride);
    const uint8_t* y = f.y_plane + r0 * f.y_stride;
    const uint8_t* u = f.u_plane + c0 * f.chroma_stride;
    const uint8_t* v = f.v_plane + c0 * f.chroma_stride;
    uint8_t* dst = j.dst + r0 * static_cast<size_t>(j.ds);
    const int rows = 2 * (g1 - g0);
    if (j.order == ByteOrder::RGB)
        libyuv::I420ToRAW(y, ys, u, cs, v, cs, dst, j.ds, j.w, rows);
    else
        libyuv::I420ToRGB24(y, ys, u, cs, v, cs, dst, j.ds, j.w, rows);
}

void convert_rgb(const Job& j, int r0, int r1) {
    const Frame& f = *j.f;
    const size_t row = static_cast<size_t>(j.w) * 3;
    const uint8_t* src = f.rgb_data.data() + static_cast<size_t>(r0) * row;
    uint8_t* dst = j.dst + static_cast<size_t>(r0) * j.ds;
    // The same swap turns R, G, B into B, G, R and back.
    if ((f.format == Format::BGR) != (j.order == ByteOrder::BGR)) {
        libyuv::RAWToRGB24(src, static_cast<int>(row), dst, j.ds, j.w, r1 - r0);
        return;
    }
    for (int r = r0; r < r1; ++r)
        std::memcpy(dst + static_cast<size_t>(r - r0) * j.ds, src + (r - r0) * row, row);
}

void convert_band(void* context, size_t band) {
    const Job& j = *static_cast<const Job*>(context);
    const size_t first = band * j.units_per_band;
    const size_t end = std::min(j.units, first + j.units_per_band);
    const int u0 = static_cast<int>(first), u1 = static_cast<int>(end);
    switch (j.f->format) {
        case Format::NV12: convert_nv12(j, u0, u1); return;
        case Format::YUY2: convert_yuy2(j, u0, u1); return;
        case Format::RGB:
        case Format::BGR: convert_rgb(j, u0, u1); return;
        case Format::UYVY: convert_uyvy(j, u0, u1); return;
        case Format::GREY:
        case Format::Y16:
        case Format::Y10:
        case Format::Y12: convert_luma(j, u0, u1); return;
        case Format::I420: convert_i420(j, u0, u1); return;
        case Format::MJPEG:
        case Format::RGBA: return;  // refused before any band runs
    }
}

}  // namespace

void convert_frame(Frame& f, ByteOrder order, uint8_t* dst, size_t dst_stride) {
    convert_frame(f, order, dst, dst_stride, Banding{band_threads()});
}

void convert_frame(Frame& f, ByteOrder order, uint8_t* dst, size_t dst_stride, Banding banding) {
    Job j{&f, order, dst, as_int(dst_stride), 0, 0, 0, 0};
    switch (f.format) {
        case Format::NV12:
            if (f.y_plane == nullptr || f.uv_plane == nullptr)
                throw std::runtime_error("NV12 planes not set");
            if (f.width == 0 || f.height == 0) return;
            as_int(f.y_stride);
            as_int(f.uv_stride);
            break;
        case Format::YUY2:
        case Format::UYVY:
        case Format::GREY:
        case Format::Y16:
        case Format::Y10:
        case Format::Y12:
            if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
            if (f.width == 0 || f.height == 0) return;
            as_int(f.packed_stride);
            as_int(static_cast<size_t>(f.width) * 4);
            break;
        case Format::I420:
            if (f.y_plane == nullptr || f.u_plane == nullptr || f.v_plane == nullptr)
                throw std::runtime_error("I420 planes not set");
            if (f.width == 0 || f.height == 0) return;
            if (f.width % 2 != 0 || f.height % 2 != 0)
                throw std::runtime_error("Frame cannot be converted to RGB");
            as_int(f.y_stride);
            as_int(f.chroma_stride);
            break;
        case Format::RGB:
        case Format::BGR:
            f.decode();
            if (f.rgb_data.empty()) throw std::runtime_error("RGB data not set");
            as_int(static_cast<size_t>(f.width) * 3);
            break;
        case Format::MJPEG:  // a compressed record of another platform, with no picture
        case Format::RGBA: break;
    }
    if (f.format == Format::MJPEG || f.format == Format::RGBA || format_name(f.format)[0] == '\0')
        throw std::runtime_error("Frame cannot be converted to RGB");
    j.w = as_int(f.width);
    j.h = as_int(f.height);
    j.units = f.format == Format::NV12   ? nv12_groups(j.h)
              : f.format == Format::I420 ? static_cast<size_t>(j.h / 2)
                                         : static_cast<size_t>(j.h);
    const size_t pixels = static_cast<size_t>(j.w) * static_cast<size_t>(j.h);
    const size_t most =
        std::max<size_t>(banding.threads, 1) * std::max<size_t>(banding.bands_per_thread, 1);
    const size_t bands =
        pixels < banding.min_frame_pixels || banding.threads <= 1
            ? 1
            : std::clamp<size_t>(pixels / std::max<size_t>(banding.min_band_pixels, 1), 1, most);
    j.units_per_band = (j.units + bands - 1) / bands;
    run_bands((j.units + j.units_per_band - 1) / j.units_per_band, convert_band, &j);
}

}  // namespace uvc
