// Starting a device from Python: Device.start with the notes its refusals carry and the warning of
// a start that does nothing, Device.start_mode for any listed mode, and Device.close.
#include <nanobind/stl/optional.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "module/bindings.h"
#include "uvc/device_error.h"

namespace korvex {

using namespace nb::literals;

namespace {

// Compared whole with the what() of a failed start, so it has to match the thrown text to the
// letter; with any difference the error still reaches Python, but without the note.
constexpr const char* kMjpegRefused = "MJPEG is not supported on Linux. Use NV12 or YUY2.";
constexpr const char* kMjpegNote =
    "To stream MJPEG, ask for decoded frames: start(width, height, fps, korvex.Format.MJPEG, "
    "output_format=korvex.Format.RGB). For raw frames, pass capture_format=korvex.Format.YUY2 or "
    "korvex.Format.NV12 (Device.modes() lists what the camera offers; Device.start_mode() starts "
    "one of them)";

// The same time per frame, however the driver spells the fraction (1/25 or 2/50).
bool same_interval(const uvc::Mode& a, const uvc::Mode& b) {
    // Cross-multiplied rather than divided, so no rounding enters: 1/25 against 2/50 gives 1*50 ==
    // 2*25. The casts come before the products so that these are computed in 64 bits.
    return static_cast<uint64_t>(a.interval_numerator) * b.interval_denominator ==
           static_cast<uint64_t>(b.interval_numerator) * a.interval_denominator;
}

// Exact on the rate, unlike the check in start_with_notes, which tolerates less than half a frame
// per second: here 12.5 and 12 fps are different modes.
bool same_mode(const uvc::Mode& a, const uvc::Mode& b) {
    return a.width == b.width && a.height == b.height && a.format == b.format &&
           same_interval(a, b);
}

// Warns that a start on a running device did nothing, naming the mode in force.
void warn_running(const char* call, const uvc::Mode& in_force) {
    const std::string text = std::string(call) + " does nothing while the device runs: the mode " +
                             "in force is " + mode_repr(in_force) +
                             "; call stop() first to start another";
    // A nonzero result means the warnings filter turned the warning into an exception, already
    // set, which has to be passed on. The caller must be attached to the interpreter.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw nb::python_error();
}

// Runs a start detached; the MJPEG refusal gains the note that says how to stream MJPEG. Returns
// the mode in force before the call when the device was running then.
template <class Start>
std::optional<uvc::Mode> start_detached(uvc::Device& d, Start start) {
    std::optional<uvc::Mode> before;
    try {
        // Scoped inside the try: unwinding destroys it and attaches the thread again before a
        // handler runs, and the note below needs Python.
        nb::gil_scoped_release release;
        // Read ahead of start(), since afterwards a device that this very call started would look
        // as if it had been running before.
        if (d.is_running()) before = d.mode();
        start();
    } catch (const uvc::DeviceError&) {
        // Placed before the runtime_error handler so that a DeviceError goes on unchanged and is
        // never compared with the MJPEG text.
        throw;
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != kMjpegRefused) throw;
        raise_with_note(PyExc_RuntimeError, e.what(), kMjpegNote);
    }
    return before;
}

}  // namespace

void start_with_notes(uvc::Device& d, uint32_t width, uint32_t height, uint32_t fps,
                      uvc::Format capture_format, std::optional<uvc::Format> output_format) {
    // Empty when the device was idle, and then nothing is compared. With 29.97 fps in force, a
    // request for 30 is off by 0.03 and stays silent; one for 25 is off by 4.97 and warns.
    const std::optional<uvc::Mode> before = start_detached(
        d, [&] { start_device(d, width, height, fps, capture_format, output_format); });
    // Drivers round sizes and rates: only a request that the mode in force does not answer warns.
    if (before && (before->width != width || before->height != height ||
                   before->format != capture_format || std::fabs(before->fps() - fps) >= 0.5))
        warn_running("start()", *before);
}

void bind_start_mode(nb::class_<uvc::Device>& device) {
    device
        .def(
            "start_mode",
            [](uvc::Device& d, nb::handle mode, std::optional<uvc::Format> output_format) {
                // The parameter is a plain handle that also admits None, so a wrong argument gets
                // as far as this check and the error can name its type.
                if (!nb::isinstance<uvc::Mode>(mode))
                    throw nb::type_error(("start_mode() takes a korvex.Mode as Device.modes() "
                                          "lists them, not " +
                                          std::string(nb::type_name(mode.type()).c_str()))
                                             .c_str());
                // A copy, so the detached sections below work on it without touching the Python
                // object.
                const uvc::Mode asked = nb::cast<uvc::Mode>(mode);
                std::optional<uvc::Mode> in_force;
                std::vector<uvc::Mode> listed;
                {
                    nb::gil_scoped_release release;
                    if (d.is_running()) in_force = d.mode();
                    // The camera is asked for its list only when no mode is in force; a running
                    // device returns below without needing it.
                    if (!in_force) listed = d.modes();
                }
                if (in_force) {
                    if (!same_mode(*in_force, asked)) warn_running("start_mode()", *in_force);
                    return;
                }
                // A camera that lists nothing cannot be reached: the start says why.
                if (!listed.empty()) {
                    bool found = false;
                    for (const uvc::Mode& m : listed) found = found || same_mode(m, asked);
                    if (!found)
                        throw nb::value_error((mode_repr(asked) + " is not a mode " +
                                               d.info().unique_id +
                                               " offers (Device.modes() lists them)")
                                                  .c_str());
                }
                (void)start_detached(d, [&] { start_mode_device(d, asked, output_format); });
                std::optional<uvc::Mode> granted;
                {
                    nb::gil_scoped_release release;
                    granted = d.mode();
                    // Size and format must match exactly; the interval counts only if the request
                    // has a nonzero denominator. Asked 2/25 and granted 1/15, the products are 25
                    // and 30, so the start is refused. No mode at all also counts as not granted.
                    const bool as_asked =
                        granted && granted->width == asked.width &&
                        granted->height == asked.height && granted->format == asked.format &&
                        (asked.interval_denominator == 0 || same_interval(*granted, asked));
                    if (as_asked) return;
                    // Stopped before the error is raised, so the caller is not left with a stream
                    // in a mode it did not ask for. The message still names that mode, as granted
                    // was read before the stop.
                    d.stop();
                }
                throw std::runtime_error(
                    "The driver did not grant " + mode_repr(asked) + ": " +
                    (granted ? "it gave " + mode_repr(*granted) : std::string("the stream ended")));
            },
            "mode"_a.none(), "output_format"_a = nb::none(), nb::lock_self(),
            nb::sig("def start_mode(self, mode: Mode, output_format: Format | None = None) -> None"),
            "Start capturing in exactly this mode, one of those modes() lists (12.5 fps "
            "included): its size, format and interval.\n\n"
            "output_format is as start's: an MJPEG mode streams only with "
            "output_format=Format.RGB or Format.BGR. Raises TypeError for anything but a Mode, ValueError for "
            "a mode the camera does not list, RuntimeError (DeviceError with the errno) as start "
            "does, and RuntimeError when the driver grants another mode (the device is then "
            "left stopped). On a running device it does nothing, and warns (RuntimeWarning) when "
            "the mode in force is another one: stop() comes first.")
        .def(
            "close",
            [](uvc::Device& d) {
                // Detached so that other Python threads can run while the stop is under way.
                nb::gil_scoped_release release;
                d.stop();
            },
            nb::lock_self(),
            "Stop capturing and let go of the camera: the same as stop(), under the name that "
            "file-like objects (and OpenCV's release()) lead code to look for. The device may be "
            "started again.");
}

}  // namespace korvex
