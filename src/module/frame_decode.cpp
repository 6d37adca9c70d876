// MJPEG frames read in the caller's byte order or at a reduced scale: Frame.to_bgr and the scale
// of convert_to_rgb/convert_to_bgr.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "module/bindings.h"
#include "uvc/jpeg.h"

namespace korvex {

namespace {

// %g keeps six significant digits and drops trailing zeros, so 0.5 and 0.125 print as just that;
// its output fits well within 32 bytes.
std::string decimal(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Matches exactly or raises: 0.25 fits 1/4 because 0.25 * 4 == 1, and a value slightly off is
// refused, not rounded.
uvc::jpeg::Scale offered_scale(double scale) {
    const auto& offered = uvc::jpeg::scales();
    for (const auto& s : offered)
        if (scale * s.denom == double(s.num)) return s;  // exact: every offer is a binary fraction
    std::string list;
    for (const auto& s : offered)
        list += (list.empty() ? "" : ", ") + decimal(double(s.num) / s.denom);
    throw nb::value_error(
        ("scale " + decimal(scale) + " is not one the JPEG decoder offers: " + list).c_str());
}

}  // namespace

// A view of rgb_data that expects the decode to have been done, as to_bgr below does before
// calling it.
Image make_bgr_array(const uvc::Frame& f, nb::handle owner) {
    if (f.format != uvc::Format::BGR) throw std::runtime_error("Frame is not BGR format");
    if (f.rgb_data.empty()) throw std::runtime_error("BGR data not set");
    const size_t shape[3] = {f.height, f.width, 3};
    return Image(const_cast<uint8_t*>(f.rgb_data.data()), 3, shape, owner);
}

Image decode_scaled(uvc::Frame& f, uvc::ByteOrder order, double scale) {
    const uvc::jpeg::Scale s = offered_scale(scale);
    if (!f.from_jpeg())
        throw nb::value_error("Only a frame from an MJPEG stream converts at a reduced scale");
    // The array takes its height and width from these scaled sizes, not from the frame's own.
    const size_t w = uvc::jpeg::scaled(f.width, s), h = uvc::jpeg::scaled(f.height, s);
    size_t bytes = 0;
    if (__builtin_mul_overflow(w * h, size_t(3), &bytes))
        throw std::runtime_error("Frame is too large to convert");
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[bytes == 0 ? 1 : bytes]);
    std::string error;
    bool ok;
    {
        // Detached, as every decode: readers of one stream decode in parallel.
        nb::gil_scoped_release release;
        // Only C++ memory is touched in this block; the error text is kept in a string and raised
        // once the interpreter is held again.
        ok = uvc::jpeg::decode_scaled(
            f.pixel_data.data(), f.pixel_data.size(), f.width, f.height, s,
            order == uvc::ByteOrder::RGB ? uvc::jpeg::PixelOrder::RGB : uvc::jpeg::PixelOrder::BGR,
            pixels.get(), error);
    }
    if (!ok) throw std::runtime_error("Failed to decode JPEG: " + error);
    // Owns the buffer from here on, so the array stays valid after the frame is gone.
    nb::capsule owner(pixels.get(), [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
    const size_t shape[3] = {h, w, 3};
    return Image(pixels.release(), 3, shape, owner);
}

// Adds its method to a Frame class that the caller has already created.
void bind_frame_decode(nb::class_<uvc::Frame>& frame) {
    frame.def(
        "to_bgr",
        [](nb::pointer_and_handle<uvc::Frame> self) {
            // The release is scoped to the decode, so the interpreter is held again before the
            // array is made; other frames skip both.
            if (self.p->from_jpeg()) {
                nb::gil_scoped_release release;
                self.p->decode();
            }
            return make_bgr_array(*self.p, self.h);
        },
        "Get BGR data as (H, W, 3) array: the picture of a frame of an MJPEG stream started with "
        "output_format=Format.BGR, decoded straight into OpenCV's byte order on first read");
}

}  // namespace korvex
