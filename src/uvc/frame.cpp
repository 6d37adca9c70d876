/*
 * Builds frame records, answers questions about their formats and planes, and turns a camera's
 * JPEG into three-byte pixels on demand. A JPEG frame starts with an empty rgb_data; the producer
 * fills pixel_data, the first decode() fills rgb_data, and the destructor hands that block back to
 * the pool if the pool still exists. Other frames get their planes through the setters, which only
 * store what they are given. The once-flag and error text in JpegState are what concurrent
 * decode() callers share.
 */
#include "uvc/frame.h"

#include <stdexcept>

#include "uvc/jpeg.h"

namespace uvc {

const char* format_name(Format f) {
    switch (f) {
        case Format::MJPEG: return "MJPEG";
        case Format::YUY2: return "YUY2";
        case Format::NV12: return "NV12";
        case Format::RGB: return "RGB";
        case Format::RGBA: return "RGBA";
        case Format::BGR: return "BGR";
        case Format::GREY: return "GREY";
        case Format::Y16: return "Y16";
        case Format::Y10: return "Y10";
        case Format::Y12: return "Y12";
        case Format::UYVY: return "UYVY";
        case Format::I420: return "I420";
    }
    // Reached only by a value outside the enumeration; with no default case, compilers can warn
    // when a new format is not handled.
    return "";
}

int significant_bits(Format f) {
    switch (f) {
        case Format::Y16: return 16;
        case Format::Y12: return 12;
        case Format::Y10: return 10;
        default: return 8;
    }
}

Frame::Frame(uint32_t w, uint32_t h, Format f)
    : width(w),
      height(h),
      format(f),
      timestamp(0),
      y_plane(nullptr),
      y_stride(0),
      uv_plane(nullptr),
      uv_stride(0),
      packed_data(nullptr),
      packed_stride(0) {
    // The emptiness test uses the 32-bit product, as callers of this record expect; the size
    // itself is computed in size_t so that it cannot wrap.
    const uint32_t area = w * h;
    if ((f == Format::MJPEG || f == Format::RGB || f == Format::BGR) && area != 0)
        rgb_data.resize(static_cast<size_t>(w) * h * 3);
}

Frame::Frame(uint32_t w, uint32_t h, FromJpeg, std::weak_ptr<PicturePool> pool, Format picture)
    : Frame(w, h, Format::YUY2) {
    // Built as a format without an RGB buffer, so that a frame nobody looks at never costs one.
    format = picture == Format::BGR ? Format::BGR : Format::RGB;
    // A non-null jpeg is what marks the frame as JPEG-backed for decode(), has_planes() and the
    // destructor.
    jpeg = std::make_unique<JpegState>();
    jpeg->pool = std::move(pool);
}

// The pool is held weakly, so a frame may outlive it; the block is then simply freed with the
// frame.
Frame::~Frame() {
    if (jpeg && !rgb_data.empty()) {
        if (auto pool = jpeg->pool.lock()) pool->give(std::move(rgb_data));
    }
}

void Frame::decode() {
    if (!jpeg) return;
    // A failure is stored, not thrown, because an exception leaving call_once would keep the flag
    // unset and the next caller would decode again.
    std::call_once(jpeg->decoded, [this] {
        size_t bytes = 0;
        if (__builtin_mul_overflow(static_cast<size_t>(width) * height, size_t(3), &bytes)) {
            jpeg->error = "Failed to decode JPEG: the frame is too large";
            return;
        }
        std::vector<uint8_t> picture;
        auto pool = jpeg->pool.lock();
        if (pool) picture = pool->take(bytes);
        // Covers both a missing pool and one with no block to lend; a 640x480 picture needs
        // exactly 921600 bytes.
        if (picture.size() != bytes) picture = std::vector<uint8_t>(bytes);
        std::string error;
        const auto order = format == Format::BGR ? jpeg::PixelOrder::BGR : jpeg::PixelOrder::RGB;
        if (jpeg::decode_scaled(pixel_data.data(), pixel_data.size(), width, height, jpeg::Scale{},
                                order, picture.data(), error)) {
            // Assigned only on success, so rgb_data stays empty after a failed decode.
            rgb_data = std::move(picture);
        } else {
            jpeg->error = "Failed to decode JPEG: " + error;
            if (pool) pool->give(std::move(picture));
        }
    });
    // Outside call_once, so callers that waited and later ones throw the same stored message.
    if (!jpeg->error.empty()) throw std::runtime_error(jpeg->error);
}

bool Frame::has_planes() const {
    // A camera's JPEG counts once its bytes are there: rgb_data is filled only by the first
    // decode, on whatever thread reads the picture, and is not read here.
    if (jpeg) return !pixel_data.empty();
    switch (format) {
        case Format::NV12: return y_plane != nullptr && uv_plane != nullptr;
        case Format::YUY2:
        case Format::UYVY:
        case Format::GREY:
        case Format::Y16:
        case Format::Y10:
        case Format::Y12:
        case Format::RGBA: return packed_data != nullptr;
        case Format::I420: return y_plane != nullptr && u_plane != nullptr && v_plane != nullptr;
        case Format::MJPEG:
        case Format::RGB:
        case Format::BGR: return !rgb_data.empty();
    }
    return false;
}

void Frame::set_nv12_planes(uint8_t* y, size_t ys, uint8_t* uv, size_t uvs) {
    y_plane = y;
    y_stride = ys;
    uv_plane = uv;
    uv_stride = uvs;
}

// Both chroma planes share the one stride.
void Frame::set_i420_planes(uint8_t* y, size_t ys, uint8_t* u, uint8_t* v, size_t cs) {
    y_plane = y;
    y_stride = ys;
    u_plane = u;
    v_plane = v;
    chroma_stride = cs;
}

void Frame::set_packed_plane(uint8_t* data, size_t stride) {
    packed_data = data;
    packed_stride = stride;
}

}  // namespace uvc
