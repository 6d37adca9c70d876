// Frames as NumPy arrays: views of the frame's own bytes, owned by the Python Frame.
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/tuple.h>

#include <stdexcept>

#include "module/bindings.h"

namespace korvex {

namespace {

int64_t stride_of(size_t bytes) { return static_cast<int64_t>(bytes); }

}  // namespace

std::tuple<Plane, Plane> make_nv12_arrays(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::NV12) throw std::runtime_error("Frame is not NV12 format");
    if (f.y_plane == nullptr || f.uv_plane == nullptr)
        throw std::runtime_error("NV12 planes not set");
    const size_t y_shape[2] = {f.height, f.width};
    const int64_t y_strides[2] = {stride_of(f.y_stride), 1};
    const size_t uv_shape[2] = {f.height / 2, f.width};
    const int64_t uv_strides[2] = {stride_of(f.uv_stride), 1};
    return {Plane(f.y_plane, 2, y_shape, owner, y_strides),
            Plane(f.uv_plane, 2, uv_shape, owner, uv_strides)};
}

static Image packed_image(uint8_t* data, const uvc::Frame& f, size_t channels, nb::handle owner) {
    const size_t shape[3] = {f.height, f.width, channels};
    const int64_t strides[3] = {stride_of(f.packed_stride), static_cast<int64_t>(channels), 1};
    return Image(data, 3, shape, owner, strides);
}

Image make_yuy2_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::YUY2) throw std::runtime_error("Frame is not YUY2 format");
    if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
    return packed_image(f.packed_data, f, 2, owner);
}

Image make_rgba_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::RGBA) throw std::runtime_error("Frame is not RGBA format");
    if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
    return packed_image(f.packed_data, f, 4, owner);
}

Image make_rgb_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::RGB) throw std::runtime_error("Frame is not RGB format");
    if (f.rgb_data.empty()) throw std::runtime_error("RGB data not set");
    // Rows of rgb_data are packed: the default row-major layout is the layout.
    const size_t shape[3] = {f.height, f.width, 3};
    return Image(const_cast<uint8_t*>(f.rgb_data.data()), 3, shape, owner);
}

void bind_frame(nb::module_& m) {
    nb::class_<uvc::Frame> frame(m, "Frame");
    frame
        .def_prop_ro("width", &uvc::Frame::get_width)
        .def_prop_ro("height", &uvc::Frame::get_height)
        .def_prop_ro("format", &uvc::Frame::get_format)
        .def_prop_ro("timestamp", &uvc::Frame::get_timestamp)
        .def(
            "to_nv12",
            [](nb::pointer_and_handle<uvc::Frame> self) { return make_nv12_arrays(*self.p, self.h); },
            "Get NV12 Y and UV planes as (Y, UV) tuple")
        .def(
            "to_yuy2",
            [](nb::pointer_and_handle<uvc::Frame> self) { return make_yuy2_array(*self.p, self.h); },
            "Get YUY2 data as (H, W, 2) array")
        .def(
            "to_rgb",
            [](nb::pointer_and_handle<uvc::Frame> self) { return make_rgb_array(*self.p, self.h); },
            "Get RGB data as (H, W, 3) array")
        .def(
            "to_rgba",
            [](nb::pointer_and_handle<uvc::Frame> self) { return make_rgba_array(*self.p, self.h); },
            "Get RGBA data as (H, W, 4) array")
        .def(
            "native_buffer", [](const uvc::Frame&) -> nb::object { return nb::none(); },
            "Get native buffer as PyCapsule (macOS: CVPixelBufferRef, Linux: None)");
    bind_frame_repr(frame);
}

}  // namespace korvex
