// Pieces of the extension module shared between its source files.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "module/compat.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "uvc/convert.h"
#include "uvc/device.h"
#include "uvc/frame.h"

namespace korvex {

namespace nb = nanobind;

using Plane = nb::ndarray<nb::numpy, uint8_t, nb::ndim<2>>;
using Image = nb::ndarray<nb::numpy, uint8_t, nb::ndim<3>>;

// Format checks and array layouts of each pixel format: views of the frame's own bytes, kept alive
// by `owner` (the Python Frame when exported; none, the caller's to keep alive, otherwise).
std::tuple<Plane, Plane> make_nv12_arrays(const uvc::Frame& frame, nb::handle owner = {});
Image make_yuy2_array(const uvc::Frame& frame, nb::handle owner = {});
Image make_rgb_array(const uvc::Frame& frame, nb::handle owner = {});
Image make_rgba_array(const uvc::Frame& frame, nb::handle owner = {});
Plane make_grey_array(const uvc::Frame& frame, nb::handle owner = {});
nb::ndarray<nb::numpy, uint16_t, nb::ndim<2>> make_y16_array(const uvc::Frame& frame,
                                                             nb::handle owner = {});
Image make_uyvy_array(const uvc::Frame& frame, nb::handle owner = {});
std::tuple<Plane, Plane, Plane> make_i420_arrays(const uvc::Frame& frame, nb::handle owner = {});
// to_grey, to_y16, to_uyvy, to_i420 and significant_bits, after Frame's other members.
void bind_frame_formats(nb::class_<uvc::Frame>& frame);

void bind_frame(nb::module_& m);
// DeviceInfo's identity properties and the open overload taking text; after every other
// registration.
void bind_identity(nb::module_& m);
// Frame.sequence, Frame.dropped and Frame.complete, registered after the Frame members above.
void bind_frame_counts(nb::class_<uvc::Frame>& frame);
// Waiting for frames, the mode in force, the stream's error and resume_on_reconnect, registered
// after the Device members above.
void bind_stream(nb::class_<uvc::Device>& device);
// Device.controls, get_control and set_control, after Device's own members.
void bind_controls(nb::class_<uvc::Device>& device);
// The Control class; after every other registration.
void bind_control_class(nb::module_& m);

using uvc::format_name;
// Mode(640x480 YUY2 30 fps, interval 1/30)
std::string mode_repr(const uvc::Mode& m);

// Reprs: a device's node, name, running state, mode and error; a frame's size, format, sequence
// number and timestamp.
void bind_device_repr(nb::class_<uvc::Device>& device);
void bind_frame_repr(nb::class_<uvc::Frame>& frame);

// Device members of MJPEG streaming and mode listing.
void bind_mjpeg(nb::class_<uvc::Device>& device);

// The Python face of a new device, with the callables (None or absent: no callback) installed as
// its hot-plug callbacks. Each callable is called attached, on the device's capture thread, and
// what it raises is reported through sys.unraisablehook, never let out. The last release of the
// result stops the device while detached from the interpreter (so that a callback running on the
// capture thread can finish), or, if a callback is running right then, leaves the destruction to
// that callback's thread; devices still streaming are stopped before the interpreter finalizes.
std::shared_ptr<uvc::Device> adopt_device(std::shared_ptr<uvc::Device> device,
                                          std::optional<nb::object> on_connected,
                                          std::optional<nb::object> on_disconnected);

// Device.start: the device's start, refused with RuntimeError once the interpreter's exit hook
// has begun (it stops every device, and none may stream again after it).
void start_device(uvc::Device& device, uint32_t width, uint32_t height, uint32_t fps,
                  uvc::Format capture_format, std::optional<uvc::Format> output_format);
// Device.start_mode's start, refused the same way.
void start_mode_device(uvc::Device& device, const uvc::Mode& mode,
                       std::optional<uvc::Format> output_format);

// The Python Device type's slots for garbage collection: the collector sees the callables a
// device holds, so that a device kept alive only by a cycle through its own callbacks is
// collected (and so stopped) like any dropped device.
PyType_Slot* device_type_slots();
// Takes the finalizer slot's __del__ wrapper out of the Device type's dictionary, so that the
// class has the members it always had; the collector still calls the slot.
void hide_device_finalizer(nb::handle device_type);

// Device.timestamp_clock and Device.timestamp_source.
void bind_timestamps(nb::class_<uvc::Device>& device);

// korvex.DeviceError, and the translation of uvc::DeviceError into it.
void bind_errors(nb::module_& m);
// korvex.PermissionWarning; after every other registration.
void bind_permission_warning(nb::module_& m);
// What lets this user open a node refused for want of permission: its group and how to join it.
std::string permission_hint(const std::string& node);
// Raises `type` (attached) with the message and one note, as nb::python_error.
[[noreturn]] void raise_with_note(PyObject* type, const std::string& message,
                                  const std::string& note);
// Warns a korvex.PermissionWarning (attached) for each node not warned of before in this process;
// throws nb::python_error when the warnings filter turns one into an error.
void warn_refused(const std::vector<uvc::RefusedNode>& refused);
// The Device.start binding, attached: start_device detached; the MJPEG refusal carries a note
// saying how to stream MJPEG, and a start that does nothing on a running device in another mode
// warns.
void start_with_notes(uvc::Device& d, uint32_t width, uint32_t height, uint32_t fps,
                      uvc::Format capture_format, std::optional<uvc::Format> output_format);
// Device.start_mode and Device.close, after Device's other members.
void bind_start_mode(nb::class_<uvc::Device>& device);

// A BGR frame's picture as a view, as make_rgb_array.
Image make_bgr_array(const uvc::Frame& frame, nb::handle owner = {});
// A new (H, W, 3) array of an MJPEG frame's JPEG decoded at `scale` (one of the decoder's factors
// of at most 1, else ValueError naming them), detached; ValueError for any other frame.
Image decode_scaled(uvc::Frame& frame, uvc::ByteOrder order, double scale);
// Frame.to_bgr, after the Frame members above.
void bind_frame_decode(nb::class_<uvc::Frame>& frame);

// korvex.conversion_threads and set_conversion_threads; after every other registration.
void bind_conversion(nb::module_& m);

// Stops every device still streaming when the interpreter begins to shut down, lets go of their
// callables, and from then on refuses every start.
void register_shutdown_hook();

}  // namespace korvex

namespace korvex {

using Timeout = std::optional<std::chrono::nanoseconds>;
// A moment in microseconds of CLOCK_MONOTONIC, as Frame.timestamp.
using After = std::optional<uint64_t>;

// A wait's `timeout` as Python gives it: seconds (any real number) or None for no limit; a
// negative or NaN value raises ValueError, anything else TypeError.
Timeout parse_timeout(nb::handle timeout);
// A wait's `after`: None, or an int of microseconds (one before the clock's start waits for any
// frame); anything else raises TypeError.
After parse_after(nb::handle after);

// What `after` means, for the docstrings of every wait that takes it.
#define AFTER_DOC                                                                                \
    "With `after` (microseconds of CLOCK_MONOTONIC, as korvex.now() reads them), only a frame "  \
    "stamped later than that moment is given: frames stamped at or before it are passed over "  \
    "(freed, and not counted in the next frame's dropped). What that guarantees depends on the " \
    "moment a stamp marks (Device.timestamp_source): with \"start_of_exposure\" (uvcvideo, "     \
    "which stamps the frame's first packet as it arrives) the frame began after `after`, its "    \
    "exposure at most the camera's latency before; with \"end_of_frame\" (vivid, and drivers "    \
    "stamping the last byte) the frame was complete after `after`, and part of its exposure may " \
    "precede it: pass the moment plus one frame interval to have a picture taken wholly after "  \
    "it. None: any frame."

// Device.wait_frame_async and Device.aframes, after Device's other members.
void bind_waiting_async(nb::class_<uvc::Device>& device);
// korvex.now(); after every other module-level registration.
void bind_now(nb::module_& m);

}  // namespace korvex
