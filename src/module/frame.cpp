// The Frame type: its size, format and stamp, its pixels as NumPy arrays in each format, its
// conversions (JPEG compression among them), counts and repr, registered in the order the type
// has always listed them, then the payload header and exposure time that the camera's metadata
// node gave it.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <string>

#include "module/bindings.h"
#include "uvc/jpeg_encode.h"

using namespace nanobind::literals;

namespace korvex {

namespace {

// The frame's one natural array, as np.asarray(frame) asks for it: a view of the frame's bytes.
nb::object natural_array(nb::pointer_and_handle<uvc::Frame> self) {
    // The reference is to the C++ frame; self.h is the Python object around it, which the array
    // makers take as owner, so an array still in use keeps the frame and its bytes alive.
    uvc::Frame& f = *self.p;
    // Asked before the switch, so a frame without planes raises TypeError here; the array makers
    // would answer the same lack with a RuntimeError of their own.
    if (!f.has_planes())
        throw nb::type_error(
            "This frame has no pixels to show as an array: the driver's buffer "
            "was too short for the image (Frame.complete is False)");
    // Formats with one block of pixels return a view, while the planar ones raise and name the
    // method to use instead. There is no default label, so a compiler that checks enum switches
    // can point out a format added without a case.
    switch (f.format) {
        case uvc::Format::YUY2: return nb::cast(make_yuy2_array(f, self.h));
        case uvc::Format::RGBA: return nb::cast(make_rgba_array(f, self.h));
        // The decode must come first: make_rgb_array decodes nothing itself and throws while
        // rgb_data is empty. For a frame that did not come from JPEG, decode_detached returns at
        // once. The BGR case keeps the same order.
        case uvc::Format::RGB: decode_detached(f); return nb::cast(make_rgb_array(f, self.h));
        case uvc::Format::BGR: decode_detached(f); return nb::cast(make_bgr_array(f, self.h));
        case uvc::Format::NV12:
            throw nb::type_error(
                "An NV12 frame is two planes of different shapes, not one "
                "array: use frame.to_nv12() for the (Y, UV) planes, or "
                "frame.convert_to_rgb() for one RGB array");
        case uvc::Format::GREY: return nb::cast(make_grey_array(f, self.h));
        // All three are viewed as uint16 with their values as stored: nothing is shifted up to
        // fill the 16 bits, so a Y10 sample stays within its low 10 bits.
        case uvc::Format::Y16:
        case uvc::Format::Y10:
        case uvc::Format::Y12: return nb::cast(make_y16_array(f, self.h));
        case uvc::Format::UYVY: return nb::cast(make_uyvy_array(f, self.h));
        case uvc::Format::I420:
            throw nb::type_error(
                "An I420 frame is three planes of different shapes, not one "
                "array: use frame.to_i420() for the (Y, U, V) planes, or "
                "frame.convert_to_rgb() for one RGB array");
        // Leaves the switch for the TypeError below, as compressed bytes have no rows and columns
        // to show; to_jpeg() gives them as a 1-D array.
        case uvc::Format::MJPEG: break;
    }
    throw nb::type_error("This frame's format has no single array");
}

// Built from the frame's stored fields alone, so printing a frame decodes no pixels. A 640 by 480
// frame with sequence 7 and timestamp 1000 reads "Frame(640x480 ", then the format's name, then ",
// sequence=7, timestamp=1000)".
std::string frame_repr(const uvc::Frame& f) {
    return "Frame(" + std::to_string(f.get_width()) + "x" + std::to_string(f.get_height()) + " " +
           format_name(f.get_format()) + ", sequence=" + std::to_string(f.sequence) +
           ", timestamp=" + std::to_string(f.get_timestamp()) + ")";
}

}  // namespace

// Methods that return views take pointer_and_handle, because they need the Python object as the
// array's owner; those that return new data or plain values take just the C++ frame. A new method
// that hands out the frame's memory has to follow the first pattern, or its array could outlive
// the bytes.
void bind_frame(nb::module_& m) {
    // No constructor is bound, so Python code cannot create a Frame itself; it receives those the
    // C++ side hands out.
    nb::class_<uvc::Frame> frame(m, "Frame");
    frame.def_prop_ro("width", &uvc::Frame::get_width)
        .def_prop_ro("height", &uvc::Frame::get_height)
        .def_prop_ro("format", &uvc::Frame::get_format)
        .def_prop_ro("timestamp", &uvc::Frame::get_timestamp)
        .def(
            "to_nv12",
            [](nb::pointer_and_handle<uvc::Frame> self) {
                // Both arrays of the tuple get the same owner, so either one alone keeps the frame
                // alive after the other is dropped.
                return make_nv12_arrays(*self.p, self.h);
            },
            "Get NV12 Y and UV planes as (Y, UV) tuple")
        .def(
            "to_yuy2",
            [](nb::pointer_and_handle<uvc::Frame> self) {
                // A frame in another format raises RuntimeError: the to_* methods never convert,
                // which is left to convert_to_rgb and convert_to_bgr.
                return make_yuy2_array(*self.p, self.h);
            },
            "Get YUY2 data as (H, W, 2) array")
        .def(
            "to_rgb",
            [](nb::pointer_and_handle<uvc::Frame> self) {
                // The decode runs ahead of the format check in make_rgb_array. On an MJPEG
                // stream's frame whose format is BGR, this line therefore still calls decode(),
                // and only then does the call raise RuntimeError.
                decode_detached(*self.p);
                return make_rgb_array(*self.p, self.h);
            },
            "Get RGB data as (H, W, 3) array")
        .def(
            "to_rgba",
            [](nb::pointer_and_handle<uvc::Frame> self) {
                // No decode step here, unlike to_rgb: RGBA pixels are read from packed_data, not
                // from the rgb_data that the RGB and BGR arrays show.
                return make_rgba_array(*self.p, self.h);
            },
            "Get RGBA data as (H, W, 4) array")
        // A platform image buffer is what other systems hand out; V4L2 has none to give, so the
        // frame carries none and the answer on Linux is always None.
        .def(
            "native_buffer", [](const uvc::Frame&) -> nb::object { return nb::none(); },
            "Get native buffer as PyCapsule (macOS: CVPixelBufferRef, Linux: None)")
        .def(
            "to_jpeg",
            [](nb::pointer_and_handle<uvc::Frame> self) {
                const uvc::Frame& f = *self.p;
                // The test is where the frame came from, not its format: a frame of an MJPEG
                // stream given out as RGB or BGR still has its JPEG bytes to show.
                if (!f.from_jpeg()) throw std::runtime_error("Frame has no JPEG data");
                // The length is the count of compressed bytes, which has no fixed relation to
                // width and height.
                const size_t shape[1] = {f.pixel_data.size()};
                // Read-only: another thread may be decoding these very bytes.
                return NumpyArray<const uint8_t, nb::ndim<1>>(f.pixel_data.data(), 1, shape,
                                                              self.h);
            },
            "Get the camera's JPEG bytes of an MJPEG frame as a read-only 1-D array")
        .def(
            "convert_to_rgb",
            [](uvc::Frame& f, double scale) {
                // Only exactly 1.0 takes the full-size path, which is open to frames that are not
                // from JPEG. Any other value, 0.999 or NaN included, goes to decode_scaled, which
                // raises ValueError for a scale not on offer and then for a frame that is not from
                // an MJPEG stream. So 0.5 works on an MJPEG frame and raises on a YUY2 one.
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
                // Takes the same two paths as convert_to_rgb; only the byte order passed on
                // differs.
                return scale == 1.0 ? converted(f, uvc::ByteOrder::BGR)
                                    : decode_scaled(f, uvc::ByteOrder::BGR, scale);
            },
            nb::arg("scale") = 1.0,
            "Convert to a new (H, W, 3) BGR array, as OpenCV expects (a copy); scale as "
            "convert_to_rgb")
        .def(
            "__array__",
            [](nb::pointer_and_handle<uvc::Frame> self, nb::handle dtype, nb::handle copy) {
                // Comes before dtype and copy are looked at, so a frame with no single array
                // raises its TypeError whatever the arguments, and an MJPEG frame is decoded even
                // if the request is refused further down.
                nb::object array = natural_array(self);
                // NumPy's own rules for dtype and copy: astype copies only when it must (or is
                // told to).
                if (!dtype.is_none() || (!copy.is_none() && nb::cast<bool>(copy))) {
                    // Reached only with a dtype given or copy true. NumPy is imported here, at the
                    // call, so the plain view needs no lookup of it.
                    nb::object numpy = nb::module_::import_("numpy");
                    // Passing the argument through numpy.dtype turns spellings such as "float32"
                    // or numpy.float32 into one kind of object that can be compared with the
                    // array's own dtype. With copy=True alone, the present dtype is kept.
                    nb::object wanted =
                        dtype.is_none() ? array.attr("dtype") : numpy.attr("dtype")(dtype);
                    // False both for copy=None and for copy=False. The two differ only in the
                    // check that follows: None lets astype copy if the dtype asks for it, False
                    // forbids it.
                    const bool must_copy = !copy.is_none() && nb::cast<bool>(copy);
                    // With copy=False, a uint8 request on a YUY2 frame passes, as the dtypes are
                    // equal and astype then has nothing to copy. A float32 request cannot be met
                    // without new memory, so it raises ValueError, as NumPy's array protocol
                    // expects.
                    if (!copy.is_none() && !nb::cast<bool>(copy) &&
                        !wanted.equal(array.attr("dtype")))
                        throw nb::value_error(
                            "Unable to avoid a copy: the frame's bytes are uint8");
                    // With must_copy false and an equal dtype, astype returns the array it was
                    // called on, so the result is still a view of the frame.
                    return array.attr("astype")(wanted, "copy"_a = must_copy);
                }
                // Neither a dtype nor a true copy was asked for: the caller gets the view itself,
                // and copy=False is met as it stands.
                return array;
            },
            "dtype"_a = nb::none(), "copy"_a = nb::none(),
            nb::sig("def __array__(self, dtype: object = None, copy: bool | None = None) -> "
                    "numpy.typing.NDArray[numpy.uint8]"),
            "The frame as one NumPy array, for np.asarray(frame): YUY2 (H, W, 2), RGB or BGR "
            "(H, W, 3) (an MJPEG frame decoded), RGBA (H, W, 4), a view of the frame's bytes as "
            "the to_* "
            "methods give it. TypeError for an NV12 frame (two planes: to_nv12()) and for a frame "
            "without pixels (complete is False)")
        .def("__repr__", &frame_repr)
        .def_prop_ro(
            "sequence", [](const uvc::Frame& f) { return f.sequence; },
            "The driver's sequence number of this frame (32 bits: it wraps to 0)")
        .def_prop_ro(
            "dropped", [](const uvc::Frame& f) { return f.dropped; },
            "Frames lost since the previous frame this device handed out: numbers the driver "
            "skipped (frames it never delivered) plus frames replaced in the waiting slot before "
            "anyone took them; 0 for the first frame of a stream")
        .def_prop_ro(
            "complete", [](const uvc::Frame& f) { return f.has_planes(); },
            "False when the driver's buffer was too short for the image: the frame then has no "
            "planes and its to_* methods raise. A frame from MJPEG is complete when the camera "
            "sent bytes; whether they decode, to_rgb tells")
        .def(
            "to_bgr",
            [](nb::pointer_and_handle<uvc::Frame> self) {
                // Same order as to_rgb: decode first, then view. The decoded picture lies in
                // rgb_data for both byte orders, and the frame's format tells which one it is.
                decode_detached(*self.p);
                return make_bgr_array(*self.p, self.h);
            },
            "Get BGR data as (H, W, 3) array: the picture of a frame of an MJPEG stream started "
            "with output_format=Format.BGR, decoded straight into OpenCV's byte order on first "
            "read")
        .def(
            "to_grey",
            [](nb::pointer_and_handle<uvc::Frame> self) {
                // The result has two axes, with no channel axis of length 1, which suits code that
                // expects a plain (H, W) grey image.
                return make_grey_array(*self.p, self.h);
            },
            "Get GREY data as (H, W) uint8 array")
        .def(
            "to_y16",
            [](nb::pointer_and_handle<uvc::Frame> self) { return make_y16_array(*self.p, self.h); },
            "Get Y16, Y10 or Y12 luma as (H, W) uint16 array; the low significant_bits bits of "
            "each value carry it")
        .def(
            "to_uyvy",
            [](nb::pointer_and_handle<uvc::Frame> self) {
                // The shape equals that of to_yuy2, so the shape alone cannot tell the two apart:
                // here luma is at index 1 of the last axis.
                return make_uyvy_array(*self.p, self.h);
            },
            "Get UYVY data as (H, W, 2) array: U or V, then Y, per pixel")
        .def(
            "to_i420",
            [](nb::pointer_and_handle<uvc::Frame> self) {
                // Three views with one owner, as in to_nv12, except that U and V have separate
                // planes instead of sharing one.
                return make_i420_arrays(*self.p, self.h);
            },
            "Get I420 Y, U and V planes as (Y, U, V) tuple: Y (H, W), U and V (H/2, W/2)")
        .def_prop_ro(
            "significant_bits", [](const uvc::Frame& f) { return uvc::significant_bits(f.format); },
            "Significant bits of each sample: 16, 12 or 10 for Y16, Y12 and Y10 (in the low bits "
            "of each uint16), 8 for every other format")
        .def(
            "convert_to_jpeg",
            [](uvc::Frame& f, int quality) {
                // Checked while the interpreter is still held and before any work is done. The
                // message spells out the limits as text, so a change to kMinQuality or kMaxQuality
                // needs the same change there.
                if (quality < uvc::jpeg::kMinQuality || quality > uvc::jpeg::kMaxQuality)
                    throw nb::value_error(
                        ("quality must be from 1 to 100, not " + std::to_string(quality)).c_str());
                // Declared outside the inner block so that the result is still at hand once the
                // interpreter is held again; nb::bytes creates a Python object and must not run
                // detached.
                uvc::jpeg::Compressed jpeg;
                {
                    // Detached: readers of one stream compress in parallel, and a slow
                    // compression holds up no other thread.
                    Detached release;
                    // The data pointer in the result is good only until this thread compresses
                    // again, so nothing may come between this call and the copy below that could
                    // start another compression.
                    jpeg = uvc::jpeg::compress_frame(f, quality);
                }
                // Copied on the thread that compressed, before it compresses again.
                return nb::bytes(jpeg.data, jpeg.size);
            },
            // A float quality is a mistake, not a value to round.
            nb::arg("quality").noconvert() = 85,
            "Compress the frame's picture to a new JPEG (bytes) at quality 1 to 100: YUY2, UYVY, "
            "NV12 and I420 straight from their planes to 4:2:0 (read as BT.601 limited range), "
            "GREY and 16-bit luma as grey, an MJPEG stream's frame decoded and compressed anew "
            "(its camera's own bytes are to_jpeg()). Runs without holding the interpreter, so "
            "threads compress in parallel. ValueError for a quality outside 1 to 100; "
            "RuntimeError for a frame without pixels (complete is False) or a JPEG that does not "
            "decode")
        .def_prop_ro(
            "metadata", [](const uvc::Frame& f) { return f.metadata; },
            nb::for_getter(nb::sig("def metadata(self, /) -> FrameMetadata | None")),
            "The UVC payload header that came with this frame on the camera's metadata node "
            "(a FrameMetadata), paired with it by sequence number; None unless "
            "Device.read_metadata was on at start, and for a frame whose metadata buffer was "
            "malformed, never came, or was empty (a camera that sends no clock). "
            "Device.metadata_status says why a whole stream has none.")
        .def_prop_ro(
            "exposure_time", [](const uvc::Frame& f) { return f.exposure_time; },
            nb::for_getter(nb::sig("def exposure_time(self, /) -> int | None")),
            "The start of this frame's exposure, in the clock and unit of Frame.timestamp "
            "(microseconds of CLOCK_MONOTONIC, as korvex.now() reads them): the camera's own "
            "presentation time (the header's PTS), carried to host time by a fit of the "
            "camera's clock to the host's over its recent clock samples (the headers' SCR). "
            "None when the camera sends no PTS or SCR, for the first frames of a stream while "
            "the fit gathers samples, and for a while after the camera's clock jumps.");
}

}  // namespace korvex
