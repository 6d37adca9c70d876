// Pieces of the extension module shared between its source files.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "module/compat.h"
#include "module/numpy_array.h"

#include <algorithm>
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

// Detached from the interpreter for a stretch that needs no Python (a device's start, stop or
// wait, a conversion, an ioctl): every detach of the module goes through it, never through
// nb::gil_scoped_release. Before 3.14 a build with the GIL ends a thread that attaches once
// finalization has begun with pthread_exit, and that forced unwind through a noexcept destructor
// (this one, or nanobind's) aborts the process: a daemon thread whose call came back at that
// moment took the whole script down with it. So once the exit hook has let every device go, a
// thread other than the hook's own never attaches again: it sleeps until the process ends, as
// 3.14 lets such threads sleep, and the hook waits for every thread that was already on its way
// back to have attached. The hook's thread, which runs the rest of finalization, always comes
// back. 3.14 with the GIL detaches plainly.
//
// A free-threaded interpreter deletes the thread states of daemon threads as finalization begins,
// and 3.13t's detach still uses the thread's state after it has told the interpreter that the
// thread is detached: a daemon thread detaching just then crashed the process. So once the exit
// hook has stopped every device, when nothing the module does can block any more, a thread other
// than the hook's own stays attached through such a stretch; it is paused, like any other thread
// running Python code, where the interpreter pauses threads. The hook waits for the threads that
// were already detaching to have done so.
//
// Threading: one per stretch, on the calling thread.
class Detached {
public:
#if defined(Py_GIL_DISABLED)
    Detached() noexcept;
    ~Detached() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }
#else
    Detached() noexcept : state_(PyEval_SaveThread()) {}
    ~Detached();
#endif
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    PyThreadState* state_;
};

using Plane = NumpyArray<uint8_t, nb::ndim<2>>;
using Plane16 = NumpyArray<uint16_t, nb::ndim<2>>;
using Image = NumpyArray<uint8_t, nb::ndim<3>>;

// The registration of each bound type and module function, in the files named after them;
// module.cpp calls them in their fixed order.
void bind_format(nb::module_& m);       // format.cpp
void bind_device_info(nb::module_& m);  // device_info.cpp
void bind_format_info(nb::module_& m);  // device_info.cpp
void bind_frame(nb::module_& m);        // frame.cpp
void bind_device(nb::module_& m);       // device.cpp
void bind_open(nb::module_& m);         // open.cpp: list_devices, open by index and info
void bind_mode(nb::module_& m);         // device_info.cpp
void bind_errors(nb::module_& m);       // errors.cpp: korvex.DeviceError
// DeviceInfo's identity properties, joining the members bind_device_info gave it.
void bind_device_identity();                     // device_info.cpp
void bind_open_text(nb::module_& m);             // open.cpp: open by the text naming a camera
void bind_control_class(nb::module_& m);         // controls.cpp
void bind_conversion(nb::module_& m);            // conversion.cpp
void bind_now(nb::module_& m);                   // waits.cpp
void bind_permission_warning(nb::module_& m);    // errors.cpp
void bind_camera_group(nb::module_& m);          // camera_group.cpp: CameraGroup, FrameSet
void bind_frame_metadata_class(nb::module_& m);  // frame_metadata.cpp

// Parts of Device's registration that live beside what they need: Device.FrameIterator
// (waits.cpp), and Device.controls, get_control and set_control (controls.cpp).
void bind_frame_iterator(nb::class_<uvc::Device>& device);
void bind_device_controls(nb::class_<uvc::Device>& device);

// Format checks and array layouts of each pixel format: views of the frame's own bytes, kept alive
// by `owner`, the Python Frame.
std::tuple<Plane, Plane> make_nv12_arrays(const uvc::Frame& frame, nb::handle owner);
Image make_yuy2_array(const uvc::Frame& frame, nb::handle owner);
Image make_rgb_array(const uvc::Frame& frame, nb::handle owner);
Image make_bgr_array(const uvc::Frame& frame, nb::handle owner);
Image make_rgba_array(const uvc::Frame& frame, nb::handle owner);
Plane make_grey_array(const uvc::Frame& frame, nb::handle owner);
Plane16 make_y16_array(const uvc::Frame& frame, nb::handle owner);
Image make_uyvy_array(const uvc::Frame& frame, nb::handle owner);
std::tuple<Plane, Plane, Plane> make_i420_arrays(const uvc::Frame& frame, nb::handle owner);
// A frame that still holds its camera's JPEG decodes on first read, detached.
void decode_detached(uvc::Frame& frame);
// A new (H, W, 3) array of the frame in that byte order (a copy), converted detached.
Image converted(uvc::Frame& frame, uvc::ByteOrder order);
// A new (H, W, 3) array of an MJPEG frame's JPEG decoded at `scale` (one of the decoder's factors
// of at most 1, else ValueError naming them), detached; ValueError for any other frame.
Image decode_scaled(uvc::Frame& frame, uvc::ByteOrder order, double scale);

using uvc::format_name;
// Mode(640x480 YUY2 30 fps, interval 1/30)
std::string mode_repr(const uvc::Mode& m);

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

// What lets this user open a node refused for want of permission: its group and how to join it.
std::string permission_hint(const std::string& node);
// Raises `type` (attached) with the message and one note, as nb::python_error.
[[noreturn]] void raise_with_note(PyObject* type, const std::string& message,
                                  const std::string& note);
// Warns a korvex.PermissionWarning (attached) for each node not warned of before in this process;
// throws nb::python_error when the warnings filter turns one into an error.
void warn_refused(const std::vector<uvc::RefusedNode>& refused);

// Stops every device still streaming when the interpreter begins to shut down, lets go of their
// callables, and from then on refuses every start.
void register_shutdown_hook();

using Timeout = std::optional<std::chrono::nanoseconds>;
// A moment in microseconds of CLOCK_MONOTONIC, as Frame.timestamp.
using After = std::optional<uint64_t>;

// Seconds as Python gives them for the argument `name`, None already handled by the caller: any
// real number; a negative or NaN value raises ValueError, anything else TypeError, each message
// naming the argument.
double parse_seconds(nb::handle value, const char* name);
// A wait's `timeout` as Python gives it: seconds (any real number) or None for no limit; a
// negative or NaN value raises ValueError, anything else TypeError.
Timeout parse_timeout(nb::handle timeout);
// A wait's `after`: None, or an int of microseconds (one before the clock's start waits for any
// frame); anything else raises TypeError.
After parse_after(nb::handle after);

// What `after` means, for the docstrings of every wait that takes it.
#define AFTER_DOC                                                                                 \
    "With `after` (microseconds of CLOCK_MONOTONIC, as korvex.now() reads them), only a frame "   \
    "stamped later than that moment is given: frames stamped at or before it are passed over "    \
    "(freed, and not counted in the next frame's dropped). What that guarantees depends on the "  \
    "moment a stamp marks (Device.timestamp_source): with \"start_of_exposure\" (uvcvideo, "      \
    "which stamps the frame's first packet as it arrives) the frame began after `after`, its "    \
    "exposure at most the camera's latency before; with \"end_of_frame\" (vivid, and drivers "    \
    "stamping the last byte) the frame was complete after `after`, and part of its exposure may " \
    "precede it: pass the moment plus one frame interval to have a picture taken wholly after "   \
    "it. None: any frame."

// The same timeout as a float of seconds, or None.
nb::object timeout_seconds(nb::handle timeout);
// A wait for the device's next frame, detached; on the main thread in slices that run Python's
// signal handlers (throws nb::python_error for a handler's exception). None when the time is up
// or the stream has ended.
std::shared_ptr<uvc::Frame> wait_detached(uvc::Device& device, Timeout timeout, After after);
// Device.frames(): a new iterator over the frames of the Python device `self`.
nb::object frame_iterator(nb::handle self, nb::handle timeout, nb::handle after);

// Whether Python's signal handlers can run on this thread (the main thread of the main
// interpreter), so that a wait there must attach now and then to run them; attached.
bool signals_come_here();
// How often a wait on the main thread attaches to run Python's signal handlers: Ctrl-C ends it
// within this (plus the time the handlers take), at a cost of 20 wake-ups a second.
constexpr std::chrono::milliseconds kSignalSlice{50};
// A wait on the main thread, in slices of at most kSignalSlice within `timeout` (none: no limit),
// with Python's signal handlers run between them (attached): an exception one of them raises
// (KeyboardInterrupt) ends the wait, thrown as nb::python_error; one that raises nothing lets it
// go on. `wait_slice(slice)` waits one slice, detached, and says whether the wait is over. True
// when it was, false when the time was up first.
template <class WaitSlice>
bool wait_in_signal_slices(Timeout timeout, WaitSlice&& wait_slice) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    while (true) {
        auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kSignalSlice);
        if (timeout) {
            const auto left = *timeout - (Clock::now() - started);
            if (left <= std::chrono::nanoseconds::zero()) return false;
            slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        }
        if (wait_slice(slice)) return true;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

}  // namespace korvex
