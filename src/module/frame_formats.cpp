// The exports of the grey, 16-bit luma, UYVY and I420 frames: views of the frame's own bytes,
// owned by the Python Frame, as the other formats' exports are.
#include <nanobind/stl/tuple.h>

#include <stdexcept>

#include "module/bindings.h"

namespace korvex {

namespace {

using Plane16 = nb::ndarray<nb::numpy, uint16_t, nb::ndim<2>>;

// Exposes grey, 16-bit luma, UYVY and I420 frames as arrays over the frame's memory. Each make_
// function checks the format, then the pointers, and throws runtime_error before building
// anything; the owner passed with the shape and strides keeps the memory alive. bind_frame_formats
// makes them methods of the class it is given, and natural_array also calls the single-plane ones
// directly.
int64_t stride_of(size_t bytes) { return static_cast<int64_t>(bytes); }

bool is_luma16(uvc::Format f) {
    return f == uvc::Format::Y16 || f == uvc::Format::Y10 || f == uvc::Format::Y12;
}

}  // namespace

Plane make_grey_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::GREY) throw std::runtime_error("Frame is not GREY format");
    if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
    const size_t shape[2] = {f.height, f.width};
    // One byte per sample, so the stride in bytes is also the stride in elements, and row padding
    // is skipped.
    const int64_t strides[2] = {stride_of(f.packed_stride), 1};
    return Plane(f.packed_data, 2, shape, owner, strides);
}

nb::ndarray<nb::numpy, uint16_t, nb::ndim<2>> make_y16_array(const uvc::Frame& f,
                                                             nb::handle owner) {
    // The three formats share one layout of 16-bit words. Samples are neither shifted nor masked,
    // so a Y10 value keeps its own range of 0 to 1023, and significant_bits tells a reader which
    // range applies.
    if (!is_luma16(f.format)) throw std::runtime_error("Frame is not Y16, Y10 or Y12 format");
    if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
    // Strides in elements: the frame's rows are packed words, 2-byte aligned in its own block.
    const size_t shape[2] = {f.height, f.width};
    // The elements are two bytes wide, so the byte stride is halved: 1280 bytes for a width of 640
    // become 640 elements. Passing 1280 would make row 1 of the array read row 2 of the frame.
    const int64_t strides[2] = {stride_of(f.packed_stride / 2), 1};
    return Plane16(reinterpret_cast<uint16_t*>(f.packed_data), 2, shape, owner, strides);
}

Image make_uyvy_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::UYVY) throw std::runtime_error("Frame is not UYVY format");
    if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
    const size_t shape[3] = {f.height, f.width, 2};
    // The steps match those of a YUY2 frame; only the byte order within a pixel differs. The pixel
    // in column 3 of row 0 starts at byte 6, chroma first.
    const int64_t strides[3] = {stride_of(f.packed_stride), 2, 1};
    return Image(f.packed_data, 3, shape, owner, strides);
}

std::tuple<Plane, Plane, Plane> make_i420_arrays(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::I420) throw std::runtime_error("Frame is not I420 format");
    // All three pointers are needed, so a missing plane fails here and never yields a partial
    // tuple.
    if (f.y_plane == nullptr || f.u_plane == nullptr || f.v_plane == nullptr)
        throw std::runtime_error("I420 planes not set");
    const size_t y_shape[2] = {f.height, f.width};
    const int64_t y_strides[2] = {stride_of(f.y_stride), 1};
    // Chroma is halved in both directions: a 640 x 480 frame gives U and V of (240, 320). Odd
    // sizes round down.
    const size_t c_shape[2] = {f.height / 2, f.width / 2};
    // U and V share one stride, so both planes must have the same row length in memory.
    const int64_t c_strides[2] = {stride_of(f.chroma_stride), 1};
    // Each of the three arrays refers to owner separately and can outlive the other two.
    return {Plane(f.y_plane, 2, y_shape, owner, y_strides),
            Plane(f.u_plane, 2, c_shape, owner, c_strides),
            Plane(f.v_plane, 2, c_shape, owner, c_strides)};
}

void bind_frame_formats(nb::class_<uvc::Frame>& frame) {
    frame
        .def(
            "to_grey",
            [](nb::pointer_and_handle<uvc::Frame> self) { return make_grey_array(*self.p, self.h); },
            "Get GREY data as (H, W) uint8 array")
        .def(
            "to_y16",
            [](nb::pointer_and_handle<uvc::Frame> self) { return make_y16_array(*self.p, self.h); },
            "Get Y16, Y10 or Y12 luma as (H, W) uint16 array; the low significant_bits bits of "
            "each value carry it")
        .def(
            "to_uyvy",
            [](nb::pointer_and_handle<uvc::Frame> self) { return make_uyvy_array(*self.p, self.h); },
            "Get UYVY data as (H, W, 2) array: U or V, then Y, per pixel")
        .def(
            "to_i420",
            [](nb::pointer_and_handle<uvc::Frame> self) { return make_i420_arrays(*self.p, self.h); },
            "Get I420 Y, U and V planes as (Y, U, V) tuple: Y (H, W), U and V (H/2, W/2)")
        .def_prop_ro(
            "significant_bits", [](const uvc::Frame& f) { return uvc::significant_bits(f.format); },
            "Significant bits of each sample: 16, 12 or 10 for Y16, Y12 and Y10 (in the low bits "
            "of each uint16), 8 for every other format");
}

}  // namespace korvex
