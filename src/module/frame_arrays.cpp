// A frame's pixels as NumPy arrays: views of the frame's own bytes for each format (checked
// against the frame's format and planes first), and new arrays of a conversion or of a decode at a
// reduced scale.
#include <nanobind/stl/tuple.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "module/bindings.h"
#include "uvc/convert.h"
#include "uvc/jpeg.h"
#include "uvc/text.h"

namespace korvex {

namespace {

// nanobind counts strides in signed elements, not bytes. For uint8 arrays the two are the same
// number; a wider element type needs its byte stride divided before the call, as make_y16_array
// does.
int64_t stride_of(size_t bytes) { return static_cast<int64_t>(bytes); }

// The formats whose samples each fill a 16-bit word, and so the only ones make_y16_array may show
// as uint16.
bool is_luma16(uvc::Format f) {
    return f == uvc::Format::Y16 || f == uvc::Format::Y10 || f == uvc::Format::Y12;
}

// Finds the decoder's own fraction for a scale, with no rounding to the nearest: 0.5 matches 1/2
// because 0.5 * 2 == 1, while 0.3 gives 0.6 there and is no match. A scale that fits no offer
// raises ValueError.
uvc::jpeg::Scale offered_scale(double scale) {
    const auto& offered = uvc::jpeg::scales();
    for (const auto& s : offered)
        if (scale * s.denom == double(s.num)) return s;  // exact: every offer is a binary fraction
    // Built only on failure, so that the error can tell the caller which values would have worked.
    std::string list;
    for (const auto& s : offered)
        list += (list.empty() ? "" : ", ") + uvc::decimal(double(s.num) / s.denom);
    throw nb::value_error(
        ("scale " + uvc::decimal(scale) + " is not one the JPEG decoder offers: " + list).c_str());
}

// Steps from row to row by packed_stride rather than by width times channels, so rows that carry
// padding still line up. For a YUY2 frame 640 wide, a row shows 1280 bytes, and the next one
// starts packed_stride bytes after it.
Image packed_image(uint8_t* data, const uvc::Frame& f, size_t channels, nb::handle owner) {
    const size_t shape[3] = {f.height, f.width, channels};
    const int64_t strides[3] = {stride_of(f.packed_stride), static_cast<int64_t>(channels), 1};
    return Image(data, 3, shape, owner, strides);
}

}  // namespace

// Views of the two planes, without a copy. Format and pointers are checked first, because the
// arrays would otherwise be laid over null or foreign memory.
std::tuple<Plane, Plane> make_nv12_arrays(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::NV12) throw std::runtime_error("Frame is not NV12 format");
    if (f.y_plane == nullptr || f.uv_plane == nullptr)
        throw std::runtime_error("NV12 planes not set");
    const size_t y_shape[2] = {f.height, f.width};
    const int64_t y_strides[2] = {stride_of(f.y_stride), 1};
    // U and V alternate within a row, so the plane has half the rows but full width in bytes: a
    // 640 by 480 frame gives Y (480, 640) and UV (240, 640).
    const size_t uv_shape[2] = {f.height / 2, f.width};
    const int64_t uv_strides[2] = {stride_of(f.uv_stride), 1};
    return {Plane(f.y_plane, 2, y_shape, owner, y_strides),
            Plane(f.uv_plane, 2, uv_shape, owner, uv_strides)};
}

Image make_yuy2_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::YUY2) throw std::runtime_error("Frame is not YUY2 format");
    if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
    // Two bytes per pixel: Y, then U or V in turn.
    return packed_image(f.packed_data, f, 2, owner);
}

Image make_rgba_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::RGBA) throw std::runtime_error("Frame is not RGBA format");
    if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
    return packed_image(f.packed_data, f, 4, owner);
}

// Does not decode: for a frame from an MJPEG stream the caller runs decode_detached first, or
// rgb_data may still be empty and this throws.
Image make_rgb_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::RGB) throw std::runtime_error("Frame is not RGB format");
    if (f.rgb_data.empty()) throw std::runtime_error("RGB data not set");
    // Rows of rgb_data are packed: the default row-major layout is the layout.
    const size_t shape[3] = {f.height, f.width, 3};
    // The cast is needed because f is const here while Image takes a plain pointer. No copy is
    // made, so the array shows the frame's own bytes.
    return Image(const_cast<uint8_t*>(f.rgb_data.data()), 3, shape, owner);
}

Plane make_grey_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::GREY) throw std::runtime_error("Frame is not GREY format");
    if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
    const size_t shape[2] = {f.height, f.width};
    const int64_t strides[2] = {stride_of(f.packed_stride), 1};
    return Plane(f.packed_data, 2, shape, owner, strides);
}

Plane16 make_y16_array(const uvc::Frame& f, nb::handle owner) {
    if (!is_luma16(f.format)) throw std::runtime_error("Frame is not Y16, Y10 or Y12 format");
    if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
    // Strides in elements: the frame's rows are packed words, 2-byte aligned in its own block.
    const size_t shape[2] = {f.height, f.width};
    // The byte stride is halved to count uint16 elements: a packed row of 640 samples has a stride
    // of 1280 bytes, which becomes 640.
    const int64_t strides[2] = {stride_of(f.packed_stride / 2), 1};
    return Plane16(reinterpret_cast<uint16_t*>(f.packed_data), 2, shape, owner, strides);
}

Image make_uyvy_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::UYVY) throw std::runtime_error("Frame is not UYVY format");
    if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
    const size_t shape[3] = {f.height, f.width, 2};
    const int64_t strides[3] = {stride_of(f.packed_stride), 2, 1};
    return Image(f.packed_data, 3, shape, owner, strides);
}

std::tuple<Plane, Plane, Plane> make_i420_arrays(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::I420) throw std::runtime_error("Frame is not I420 format");
    if (f.y_plane == nullptr || f.u_plane == nullptr || f.v_plane == nullptr)
        throw std::runtime_error("I420 planes not set");
    const size_t y_shape[2] = {f.height, f.width};
    const int64_t y_strides[2] = {stride_of(f.y_stride), 1};
    // Chroma is halved both ways: a 640 by 480 frame has U and V of (240, 320) each. Both planes
    // share chroma_stride.
    const size_t c_shape[2] = {f.height / 2, f.width / 2};
    const int64_t c_strides[2] = {stride_of(f.chroma_stride), 1};
    return {Plane(f.y_plane, 2, y_shape, owner, y_strides),
            Plane(f.u_plane, 2, c_shape, owner, c_strides),
            Plane(f.v_plane, 2, c_shape, owner, c_strides)};
}

// Reads the same rgb_data as make_rgb_array, and like it expects the decode to be done already;
// the format check keeps the two byte orders apart.
Image make_bgr_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::BGR) throw std::runtime_error("Frame is not BGR format");
    if (f.rgb_data.empty()) throw std::runtime_error("BGR data not set");
    const size_t shape[3] = {f.height, f.width, 3};
    return Image(const_cast<uint8_t*>(f.rgb_data.data()), 3, shape, owner);
}

Image decode_scaled(uvc::Frame& f, uvc::ByteOrder order, double scale) {
    // The scale is checked before the frame's origin, so a wrong scale gets the list of offers
    // even on a frame that could not be scaled at all.
    const uvc::jpeg::Scale s = offered_scale(scale);
    if (!f.from_jpeg())
        throw nb::value_error("Only a frame from an MJPEG stream converts at a reduced scale");
    const size_t w = uvc::jpeg::scaled(f.width, s), h = uvc::jpeg::scaled(f.height, s);
    size_t bytes = 0;
    if (__builtin_mul_overflow(w * h, size_t(3), &bytes))
        throw std::runtime_error("Frame is too large to convert");
    // At least one byte is allocated, so the array has real storage behind it even for an empty
    // picture.
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[bytes == 0 ? 1 : bytes]);
    std::string error;
    bool ok;
    {
        // Detached, as every decode: readers of one stream decode in parallel.
        Detached release;
        // Works from the compressed bytes into the new buffer, so a picture already decoded into
        // rgb_data is neither used nor changed.
        ok = uvc::jpeg::decode_scaled(
            f.pixel_data.data(), f.pixel_data.size(), f.width, f.height, s,
            order == uvc::ByteOrder::RGB ? uvc::jpeg::PixelOrder::RGB : uvc::jpeg::PixelOrder::BGR,
            pixels.get(), error);
    }
    // Thrown after the detached block has ended; the unique_ptr still owns the buffer and frees
    // it.
    if (!ok) throw std::runtime_error("Failed to decode JPEG: " + error);
    // The capsule is made from get(), and release() follows only once it exists: if making it
    // throws, the unique_ptr still frees the buffer, and afterwards the capsule alone does.
    nb::capsule owner(pixels.get(), [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
    const size_t shape[3] = {h, w, 3};
    return Image(pixels.release(), 3, shape, owner);
}

// A frame that still holds its camera's JPEG decodes on first read: detached, so that reader
// threads decode in parallel and a thread waiting for another's decode of the same frame holds
// up no one.
void decode_detached(uvc::Frame& f) {
    // Frames that hold no JPEG leave before the interpreter is released, so the call costs them
    // next to nothing.
    if (!f.from_jpeg()) return;
    Detached release;
    f.decode();
}

// A new (H, W, 3) array owning its bytes, filled detached.
Image converted(uvc::Frame& f, uvc::ByteOrder order) {
    // The cast makes the product of width and height a size_t one before the checked
    // multiplication by 3.
    size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(f.width) * f.height, size_t(3), &bytes))
        throw std::runtime_error("Frame is too large to convert");
    // Default-initialised: every byte is written by the conversion.
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[bytes == 0 ? 1 : bytes]);
    {
        Detached release;
        // The row step is exactly width * 3, 1920 bytes for 640 pixels, to agree with the array
        // below, which is given no strides and so assumes packed rows.
        uvc::convert_frame(f, order, pixels.get(), static_cast<size_t>(f.width) * 3);
    }
    nb::capsule owner(pixels.get(), [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
    const size_t shape[3] = {f.height, f.width, 3};
    return Image(pixels.release(), 3, shape, owner);
}

}  // namespace korvex
