// Frames as NumPy arrays: views of the frame's own bytes, owned by the Python Frame.
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/tuple.h>

using namespace nanobind::literals;

#include <memory>
#include <stdexcept>

#include "module/bindings.h"
#include "uvc/convert.h"

namespace korvex {

namespace {

// Hands a frame's pixels to Python in two ways: the make_ functions check the format and the data,
// then wrap the frame's own memory with the Python Frame as owner, while converted fills a new
// buffer that its array owns. A JPEG-backed frame must be decoded before its RGB or BGR view is
// made, so to_rgb and natural_array call decode_detached first. natural_array chooses the one view
// that suits the format, and __array__ applies NumPy's dtype and copy arguments to it. bind_frame
// ties these to the class and passes that class on for further members.
int64_t stride_of(size_t bytes) { return static_cast<int64_t>(bytes); }

}  // namespace

// Both plane pointers are checked before either array is built, so a caller gets the whole pair or
// an exception.
std::tuple<Plane, Plane> make_nv12_arrays(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::NV12) throw std::runtime_error("Frame is not NV12 format");
    if (f.y_plane == nullptr || f.uv_plane == nullptr)
        throw std::runtime_error("NV12 planes not set");
    const size_t y_shape[2] = {f.height, f.width};
    // nanobind counts strides in elements, and these elements are single bytes, so the byte stride
    // passes unchanged. Rows may be padded: with a width of 640 and a y_stride of 704, row 1
    // starts at byte 704 and the padding stays out of the array.
    const int64_t y_strides[2] = {stride_of(f.y_stride), 1};
    // Chroma has half the rows but the full row width, because each row interleaves one U and one
    // V byte per two pixels. A 640 x 480 frame gives Y (480, 640) and UV (240, 640); an odd height
    // rounds down.
    const size_t uv_shape[2] = {f.height / 2, f.width};
    const int64_t uv_strides[2] = {stride_of(f.uv_stride), 1};
    // Each array holds its own reference to owner, so keeping just one of the two still keeps the
    // frame's memory alive.
    return {Plane(f.y_plane, 2, y_shape, owner, y_strides),
            Plane(f.uv_plane, 2, uv_shape, owner, uv_strides)};
}

// Shared by the YUY2 and RGBA exports, which check the format and the pointer before they call it.
// channels is also the number of bytes per pixel.
static Image packed_image(uint8_t* data, const uvc::Frame& f, size_t channels, nb::handle owner) {
    const size_t shape[3] = {f.height, f.width, channels};
    // Steps for row, pixel and byte. With a packed_stride of 1280 and 2 channels, the pixel at row
    // 1, column 2 starts at byte 1280 + 2 * 2 = 1284.
    const int64_t strides[3] = {stride_of(f.packed_stride), static_cast<int64_t>(channels), 1};
    return Image(data, 3, shape, owner, strides);
}

Image make_yuy2_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::YUY2) throw std::runtime_error("Frame is not YUY2 format");
    if (f.packed_data == nullptr) throw std::runtime_error("Packed plane not set");
    // YUY2 stores two bytes per pixel: index 0 of the last axis is Y, and index 1 is U in even
    // columns and V in odd ones.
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
    // The cast is needed because f is const while the array's elements are writable; a write from
    // Python changes rgb_data itself. The view points into that storage, so rgb_data must not be
    // reallocated while an array is alive.
    return Image(const_cast<uint8_t*>(f.rgb_data.data()), 3, shape, owner);
}

namespace {

// A frame that still holds its camera's JPEG decodes on first read: detached, so that reader
// threads decode in parallel and a thread waiting for another's decode of the same frame holds
// up no one.
void decode_detached(uvc::Frame& f) {
    // Returning before the release spares frames without a JPEG the cost of giving up and retaking
    // the interpreter.
    if (!f.from_jpeg()) return;
    // The destructor attaches the thread again even when decode throws, so the exception reaches
    // the binding layer with the interpreter held.
    nb::gil_scoped_release release;
    f.decode();
}

// A new (H, W, 3) array owning its bytes, filled detached.
Image converted(uvc::Frame& f, uvc::ByteOrder order) {
    size_t bytes = 0;
    // The cast widens the width before the first product, and the builtin reports a wrap in the
    // multiplication by 3, which would otherwise lead to a buffer that is too short. For 1920 x
    // 1080, bytes becomes 6220800.
    if (__builtin_mul_overflow(static_cast<size_t>(f.width) * f.height, size_t(3), &bytes))
        throw std::runtime_error("Frame is too large to convert");
    // Default-initialised: every byte is written by the conversion.
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[bytes == 0 ? 1 : bytes]);
    {
        // The inner scope ends the release before the capsule and the array are created, since
        // both need the interpreter.
        nb::gil_scoped_release release;
        uvc::convert_frame(f, order, pixels.get(), static_cast<size_t>(f.width) * 3);
    }
    // pixels keeps the buffer until the capsule exists, so a failure here still frees it. The
    // release() below then runs before the array is constructed, leaving the capsule as the single
    // owner and preventing a second delete.
    nb::capsule owner(pixels.get(), [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
    const size_t shape[3] = {f.height, f.width, 3};
    return Image(pixels.release(), 3, shape, owner);
}

// The frame's one natural array, as np.asarray(frame) asks for it: a view of the frame's bytes.
nb::object natural_array(nb::pointer_and_handle<uvc::Frame> self) {
    uvc::Frame& f = *self.p;
    // Tested before the switch so that a frame without pixels raises TypeError with this
    // explanation, not the RuntimeError of the make_ functions.
    if (!f.has_planes())
        throw nb::type_error("This frame has no pixels to show as an array: the driver's buffer "
                             "was too short for the image (Frame.complete is False)");
    switch (f.format) {
        case uvc::Format::YUY2: return nb::cast(make_yuy2_array(f, self.h));
        case uvc::Format::RGBA: return nb::cast(make_rgba_array(f, self.h));
        case uvc::Format::RGB:
            // Must come before the view: make_rgb_array throws while rgb_data is empty. For a
            // frame that did not come from JPEG this does nothing.
            decode_detached(f);
            return nb::cast(make_rgb_array(f, self.h));
        case uvc::Format::BGR:
            decode_detached(f);
            return nb::cast(make_bgr_array(f, self.h));
        case uvc::Format::NV12:
            throw nb::type_error("An NV12 frame is two planes of different shapes, not one "
                                 "array: use frame.to_nv12() for the (Y, UV) planes, or "
                                 "frame.convert_to_rgb() for one RGB array");
        case uvc::Format::GREY: return nb::cast(make_grey_array(f, self.h));
        case uvc::Format::Y16:
        case uvc::Format::Y10:
        case uvc::Format::Y12: return nb::cast(make_y16_array(f, self.h));
        case uvc::Format::UYVY: return nb::cast(make_uyvy_array(f, self.h));
        case uvc::Format::I420:
            throw nb::type_error("An I420 frame is three planes of different shapes, not one "
                                 "array: use frame.to_i420() for the (Y, U, V) planes, or "
                                 "frame.convert_to_rgb() for one RGB array");
        case uvc::Format::MJPEG: break;
    }
    // The switch has no default, so MJPEG and any value without a case both end here.
    throw nb::type_error("This frame's format has no single array");
}

}  // namespace

void bind_frame(nb::module_& m) {
    // The methods that return views take pointer_and_handle, because the Python object itself has
    // to become the array's owner. The convert_to_ methods take a plain reference, since their
    // result does not depend on the frame's lifetime.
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
            [](nb::pointer_and_handle<uvc::Frame> self) {
                decode_detached(*self.p);
                return make_rgb_array(*self.p, self.h);
            },
            "Get RGB data as (H, W, 3) array")
        .def(
            "to_rgba",
            [](nb::pointer_and_handle<uvc::Frame> self) { return make_rgba_array(*self.p, self.h); },
            "Get RGBA data as (H, W, 4) array")
        .def(
            "native_buffer", [](const uvc::Frame&) -> nb::object { return nb::none(); },
            "Get native buffer as PyCapsule (macOS: CVPixelBufferRef, Linux: None)")
        .def(
            "to_jpeg",
            [](nb::pointer_and_handle<uvc::Frame> self) {
                const uvc::Frame& f = *self.p;
                if (!f.from_jpeg()) throw std::runtime_error("Frame has no JPEG data");
                // The length is that of the compressed data, so it does not follow from width and
                // height.
                const size_t shape[1] = {f.pixel_data.size()};
                // Read-only: another thread may be decoding these very bytes.
                return nb::ndarray<nb::numpy, const uint8_t, nb::ndim<1>>(
                    f.pixel_data.data(), 1, shape, self.h);
            },
            "Get the camera's JPEG bytes of an MJPEG frame as a read-only 1-D array")
        .def(
            "convert_to_rgb",
            [](uvc::Frame& f, double scale) {
                // The comparison is exact: the default 1.0 takes the full-size path, and every
                // other value goes to decode_scaled.
                return scale == 1.0 ? converted(f, uvc::ByteOrder::RGB)
                                    : decode_scaled(f, uvc::ByteOrder::RGB, scale);
            },
            nb::arg("scale") = 1.0,
            "Convert to a new (H, W, 3) RGB array (a copy; YUY2 and NV12 read as BT.601). A frame "
            "of an MJPEG stream also converts at a reduced scale (0.5, 0.25, 0.125 and the "
            "decoder's other factors below 1), decoding its JPEG anew at that size")
        .def(
            "convert_to_bgr",
            [](uvc::Frame& f, double scale) {
                return scale == 1.0 ? converted(f, uvc::ByteOrder::BGR)
                                    : decode_scaled(f, uvc::ByteOrder::BGR, scale);
            },
            nb::arg("scale") = 1.0,
            "Convert to a new (H, W, 3) BGR array, as OpenCV expects (a copy); scale as "
            "convert_to_rgb")
        .def(
            "__array__",
            [](nb::pointer_and_handle<uvc::Frame> self, nb::handle dtype, nb::handle copy) {
                // Built before the arguments are looked at, so a frame with no single array raises
                // its TypeError whatever dtype and copy say.
                nb::object array = natural_array(self);
                // NumPy's own rules for dtype and copy: astype copies only when it must (or is
                // told to).
                if (!dtype.is_none() || (!copy.is_none() && nb::cast<bool>(copy))) {
                    nb::object numpy = nb::module_::import_("numpy");
                    // Passing dtype through numpy.dtype turns a name or a scalar type into a dtype
                    // object that can be compared. Without a dtype the array's own is used, so
                    // copy=True alone gives a copy of the same type.
                    nb::object wanted = dtype.is_none() ? array.attr("dtype") : numpy.attr("dtype")(dtype);
                    const bool must_copy = !copy.is_none() && nb::cast<bool>(copy);
                    // copy has three states, and None must not be read as False. On a uint8 view,
                    // dtype float32 with copy=False raises here, with copy=None it converts, and
                    // dtype uint8 with copy=False passes.
                    if (!copy.is_none() && !nb::cast<bool>(copy) &&
                        !wanted.equal(array.attr("dtype")))
                        throw nb::value_error("Unable to avoid a copy: the frame's bytes are uint8");
                    // With copy false, astype returns the same array when the dtype already
                    // matches, so the result can still be a view of the frame.
                    return array.attr("astype")(wanted, "copy"_a = must_copy);
                }
                // Reached when dtype is None and copy is None or False: the plain view meets both
                // requests.
                return array;
            },
            "dtype"_a = nb::none(), "copy"_a = nb::none(),
            nb::sig("def __array__(self, dtype: object = None, copy: bool | None = None) -> "
                    "numpy.typing.NDArray[numpy.uint8]"),
            "The frame as one NumPy array, for np.asarray(frame): YUY2 (H, W, 2), RGB or BGR "
            "(H, W, 3) (an MJPEG frame decoded), RGBA (H, W, 4), a view of the frame's bytes as the to_* "
            "methods give it. TypeError for an NV12 frame (two planes: to_nv12()) and for a frame "
            "without pixels (complete is False)");
    bind_frame_repr(frame);
    bind_frame_counts(frame);
    bind_frame_decode(frame);
    // Adds the grey, 16-bit, UYVY and I420 exports to the same Python class.
    bind_frame_formats(frame);
}

}  // namespace korvex
