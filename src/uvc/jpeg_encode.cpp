#include "uvc/jpeg_encode.h"

#include <libyuv/planar_functions.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "uvc/convert.h"
#include "uvc/turbojpeg_handle.h"

namespace uvc::jpeg {

namespace {

[[noreturn]] void refuse() { throw std::runtime_error("Frame cannot be converted to JPEG"); }

// The thread's compressor, made anew after a failure.
thread_local Compressor t_compressor;

// The thread's compressor, or TurboJPEG's reason why there is none.
tjhandle compressor() {
    std::string error;
    if (tjhandle h = t_compressor.get(error)) return h;
    throw std::runtime_error("Failed to compress JPEG: " + error);
}

// What one thread's compressions reuse: the YUV planes handed to the compressor and the buffer
// it writes into, so that a stream's frames land in pages already mapped instead of faulting
// in megabytes a frame. Kept up to kKeepBytes each; a larger frame's go at the thread's next
// compression.
class Scratch {
public:
    Scratch() = default;
    ~Scratch() { drop_out(); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    uint8_t* planes(size_t bytes) {
        if (bytes > planes_size_) {
            planes_.reset();   // freed before the larger block is taken
            planes_size_ = 0;  // and told so, should the new block not be had
            // Default-initialised: every byte is written before it is read.
            planes_.reset(new uint8_t[bytes]);
            planes_size_ = bytes;
        }
        return planes_.get();
    }
    // A buffer of at least `bytes` that TurboJPEG writes into without reallocating it.
    unsigned char* out(unsigned long bytes) {
        if (bytes > out_size_) {
            drop_out();
            if (bytes > INT_MAX) refuse();  // tjAlloc takes an int
            out_ = tjAlloc(static_cast<int>(bytes));
            if (out_ == nullptr) throw std::runtime_error("Failed to compress JPEG: out of memory");
            out_size_ = bytes;
        }
        return out_;
    }
    unsigned long out_size() const { return out_size_; }
    // Before each compression: what the last one left that is too large to keep goes.
    void trim() {
        if (planes_size_ > kKeepBytes) {
            planes_.reset();
            planes_size_ = 0;
        }
        if (out_size_ > kKeepBytes) drop_out();
    }

private:
    static constexpr size_t kKeepBytes = size_t(64) << 20;  // a 4K frame's, and then some
    void drop_out() {
        if (out_ != nullptr) tjFree(out_);
        out_ = nullptr;
        out_size_ = 0;
    }
    std::unique_ptr<uint8_t[]> planes_;
    size_t planes_size_ = 0;
    unsigned char* out_ = nullptr;
    unsigned long out_size_ = 0;
};

thread_local Scratch t_scratch;

int as_int(size_t v) {
    if (v > INT_MAX) refuse();
    return static_cast<int>(v);
}

size_t product(size_t a, size_t b) {
    size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) refuse();
    return out;
}

// Ends every compression: the result, in the thread's buffer, or the compressor's message with a
// fresh compressor for the thread's next call.
Compressed finish(tjhandle h, int status, unsigned char* buf, unsigned long size) {
    if (status != 0) {
        std::string error = std::string("Failed to compress JPEG: ") + tjGetErrorStr2(h);
        t_compressor.drop();
        throw std::runtime_error(error);
    }
    return Compressed{buf, size};
}

// TurboJPEG's worst case for the picture, which the thread's buffer is made to hold.
unsigned long worst_case(int w, int h, int subsampling) {
    const unsigned long bytes = tjBufSize(w, h, subsampling);
    if (bytes == static_cast<unsigned long>(-1)) refuse();
    return bytes;
}

Compressed packed(const uint8_t* src, int w, int pitch, int h, int pixel_format, int subsampling,
                  int quality) {
    tjhandle handle = compressor();
    unsigned char* buf = t_scratch.out(worst_case(w, h, subsampling));
    unsigned long size = t_scratch.out_size();
    const int status = tjCompress2(handle, src, w, pitch, h, pixel_format, &buf, &size, subsampling,
                                   quality, TJFLAG_NOREALLOC);
    return finish(handle, status, buf, size);
}

// JFIF's YCbCr spans 0..255; a camera's spans 16..235 (luma) and 16..240 (chroma), BT.601's
// limited range. Stretched here, the decoder's full-range conversion gives the colours that
// convert_frame's limited-range one does. Integer arithmetic that compilers vectorise; the
// factors are 255/219 and 255/224 in 1024ths.
void stretch_luma(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(std::clamp(((int(p[i]) - 16) * 1192 + 512) >> 10, 0, 255));
}

void stretch_chroma(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(
            std::clamp((((int(p[i]) - 128) * 1166 + 512) >> 10) + 128, 0, 255));
}

// Planes of full-range YCbCr for the compressor, filled a strip of rows at a time so that each
// strip is still in cache when it is stretched.
struct Planes {
    int w, h, cw, ch;
    uint8_t *y, *u, *v;  // in the thread's scratch

    // 4:2:0 planes of an even width and height.
    Planes(int width, int height) : w(width), h(height), cw(width / 2), ch(height / 2) {
        const size_t luma = product(size_t(w), size_t(h));
        const size_t chroma = product(size_t(cw), size_t(ch));
        y = t_scratch.planes(luma + 2 * chroma);
        u = y + luma;
        v = u + chroma;
    }
    uint8_t* y_row(int r) { return y + size_t(r) * size_t(w); }
    uint8_t* u_row(int r) { return u + size_t(r) * size_t(cw); }
    uint8_t* v_row(int r) { return v + size_t(r) * size_t(cw); }
    // Stretches luma rows [r0, r1) and chroma rows [c0, c1).
    void stretch(int r0, int r1, int c0, int c1) {
        stretch_luma(y_row(r0), size_t(r1 - r0) * size_t(w));
        stretch_chroma(u_row(c0), size_t(c1 - c0) * size_t(cw));
        stretch_chroma(v_row(c0), size_t(c1 - c0) * size_t(cw));
    }
    Compressed compress(int subsampling, int quality) {
        tjhandle handle = compressor();
        const unsigned char* planes[3] = {y, u, v};
        const int strides[3] = {w, cw, cw};
        unsigned char* buf = t_scratch.out(worst_case(w, h, subsampling));
        unsigned long size = t_scratch.out_size();
        const int status = tjCompressFromYUVPlanes(handle, planes, w, strides, h, subsampling, &buf,
                                                   &size, quality, TJFLAG_NOREALLOC);
        return finish(handle, status, buf, size);
    }
};

constexpr int kStrip = 16;  // rows; even, so that 4:2:0 chroma rows split evenly

// YUY2 and UYVY to 4:2:0 planes, chroma averaged over each pair of rows by libyuv: the JPEG is
// 4:2:0, as a browser preview's or a snapshot's usually is, which compresses a quarter fewer
// blocks than 4:2:2 (and costs less than the RGB route would).
Compressed packed_420(const Frame& f, int w, int h, int quality) {
    Planes p(w, h);
    const int stride = as_int(f.packed_stride);
    for (int r = 0; r < h; r += kStrip) {
        const int rows = std::min(kStrip, h - r), c = r / 2;
        const uint8_t* src = f.packed_data + size_t(r) * f.packed_stride;
        if (f.format == Format::YUY2)
            libyuv::YUY2ToI420(src, stride, p.y_row(r), p.w, p.u_row(c), p.cw, p.v_row(c), p.cw, w,
                               rows);
        else
            libyuv::UYVYToI420(src, stride, p.y_row(r), p.w, p.u_row(c), p.cw, p.v_row(c), p.cw, w,
                               rows);
        p.stretch(r, r + rows, c, c + rows / 2);
    }
    return p.compress(TJSAMP_420, quality);
}

Compressed planar_420(const Frame& f, int w, int h, int quality) {
    Planes p(w, h);
    const int ys = as_int(f.y_stride);
    for (int r = 0; r < h; r += kStrip) {
        const int rows = std::min(kStrip, h - r), c = r / 2, crows = rows / 2;
        libyuv::CopyPlane(f.y_plane + size_t(r) * f.y_stride, ys, p.y_row(r), p.w, w, rows);
        if (f.format == Format::NV12) {
            libyuv::SplitUVPlane(f.uv_plane + size_t(c) * f.uv_stride, as_int(f.uv_stride),
                                 p.u_row(c), p.cw, p.v_row(c), p.cw, p.cw, crows);
        } else {
            const int cs = as_int(f.chroma_stride);
            libyuv::CopyPlane(f.u_plane + size_t(c) * f.chroma_stride, cs, p.u_row(c), p.cw, p.cw,
                              crows);
            libyuv::CopyPlane(f.v_plane + size_t(c) * f.chroma_stride, cs, p.v_row(c), p.cw, p.cw,
                              crows);
        }
        p.stretch(r, r + rows, c, c + crows);
    }
    return p.compress(TJSAMP_420, quality);
}

Compressed luma16(const Frame& f, int w, int h, int quality) {
    std::unique_ptr<uint8_t[]> grey(new uint8_t[product(size_t(w), size_t(h))]);
    // As convert_frame scales: the top 8 of the significant bits, a value beyond them 255.
    const int scale = 1 << (24 - significant_bits(f.format));
    libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(f.packed_data),
                              as_int(f.packed_stride / 2), grey.get(), w, scale, w, h);
    return packed(grey.get(), w, w, h, TJPF_GRAY, TJSAMP_GRAY, quality);
}

Compressed through_rgb(Frame& f, int w, int h, int quality) {
    const size_t pitch = product(size_t(w), 3);
    std::unique_ptr<uint8_t[]> rgb(new uint8_t[product(pitch, size_t(h))]);
    convert_frame(f, ByteOrder::RGB, rgb.get(), pitch);
    return packed(rgb.get(), w, as_int(pitch), h, TJPF_RGB, TJSAMP_420, quality);
}

}  // namespace

Compressed compress_frame(Frame& f, int quality) {
    t_scratch.trim();
    if (!f.has_planes())
        throw std::runtime_error(
            "Frame has no pixels to compress: the driver's buffer was too "
            "short for the image (Frame.complete is False)");
    if (f.width == 0 || f.height == 0) refuse();
    const int w = as_int(f.width), h = as_int(f.height);
    const bool even = w % 2 == 0 && h % 2 == 0;
    switch (f.format) {
        case Format::YUY2:
        case Format::UYVY:
            as_int(f.packed_stride);
            return even ? packed_420(f, w, h, quality) : through_rgb(f, w, h, quality);
        case Format::NV12:
            as_int(f.y_stride);
            as_int(f.uv_stride);
            return even ? planar_420(f, w, h, quality) : through_rgb(f, w, h, quality);
        case Format::I420:
            as_int(f.y_stride);
            as_int(f.chroma_stride);
            return even ? planar_420(f, w, h, quality) : through_rgb(f, w, h, quality);
        case Format::GREY:
            return packed(f.packed_data, w, as_int(f.packed_stride), h, TJPF_GRAY, TJSAMP_GRAY,
                          quality);
        case Format::Y16:
        case Format::Y10:
        case Format::Y12: as_int(f.packed_stride); return luma16(f, w, h, quality);
        case Format::RGB:
        case Format::BGR:
            f.decode();  // throws for a JPEG that does not decode
            if (f.rgb_data.size() < product(product(size_t(w), size_t(h)), 3)) refuse();
            return packed(f.rgb_data.data(), w, as_int(size_t(w) * 3), h,
                          f.format == Format::RGB ? TJPF_RGB : TJPF_BGR, TJSAMP_420, quality);
        case Format::RGBA:
            return packed(f.packed_data, w, as_int(f.packed_stride), h, TJPF_RGBX, TJSAMP_420,
                          quality);
        case Format::MJPEG: break;  // another platform's compressed record, without a picture
    }
    refuse();
}

}  // namespace uvc::jpeg
