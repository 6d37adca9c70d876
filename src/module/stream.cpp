// Waiting for frames and watching the stream from Python: Device.wait_frame and Device.frames,
// Device.mode, Device.error and Device.resume_on_reconnect, and the counts a Frame carries.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>

#include "module/bindings.h"

namespace korvex {

using namespace nb::literals;

namespace {

// Seconds as Python gives them (any real number, or None for no limit).
}  // namespace

// Seconds as Python gives them (any real number, or None for no limit).
Timeout parse_timeout(nb::handle timeout) {
    // None is tested first because PyFloat_AsDouble would reject it with a TypeError. An empty
    // Timeout is what wait_frame reads as no limit.
    if (timeout.is_none()) return std::nullopt;
    const double seconds = PyFloat_AsDouble(timeout.ptr());
    // -1.0 is both PyFloat_AsDouble's failure value and a legal float, so only a pending Python
    // error tells them apart. A caller's real -1.0 passes here and meets the negative check below.
    if (seconds == -1.0 && PyErr_Occurred()) {
        // Drops the error Python set, so that type_name runs with none pending and the message
        // below, which names the caller's type, takes its place.
        PyErr_Clear();
        throw nb::type_error(("timeout must be a number of seconds or None, not " +
                              std::string(nb::type_name(timeout.type()).c_str()))
                                 .c_str());
    }
    // Every comparison with NaN is false, so it would slip past both range checks below and reach
    // llround, whose result for NaN is unspecified. Infinity needs no such test: the positive one
    // becomes no limit, the negative one is refused as negative.
    if (std::isnan(seconds)) throw nb::value_error("timeout must be a number of seconds, not NaN");
    if (seconds < 0) throw nb::value_error("timeout must not be negative");
    // About a century: beyond it a wait has no limit (and its clock arithmetic cannot overflow).
    if (seconds >= 3.0e9) return std::nullopt;
    // Below the cut-off the product stays under 3.0e18, which fits int64_t (about 9.2e18). Rounds
    // to the nearest nanosecond: 0.25 gives 250000000, while 1e-10 gives 0, a wait that is over at
    // once.
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

namespace {

// Signals reach Python code only on the main thread of the main interpreter; any other thread's
// wait has nothing to look for and waits in one piece.
bool signals_come_here() {
    // The main interpreter's id is 0 (PyInterpreterState_Main is not in the stable ABI).
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) return false;
    nb::object main = nb::module_::import_("threading").attr("main_thread")();
    return nb::cast<unsigned long>(main.attr("ident")) == PyThread_get_thread_ident();
}

// How often a wait on the main thread attaches to run Python's signal handlers: Ctrl-C ends it
// within this (plus the time the handlers take), at a cost of 20 wake-ups a second.
constexpr std::chrono::milliseconds kSignalSlice{50};

// A wait on the main thread, in slices of the backend's own timed wait with Python's signal
// handlers run between them (attached): an exception one of them raises (KeyboardInterrupt)
// ends the wait, one that raises nothing lets it go on. A slice that returns nothing before its
// time is up has seen the stream end (the backend's waits end early only then); one that returns
// nothing at its end is waited again, and a stream that ended right then ends the next slice at
// once. Throws nb::python_error for a handler's exception.
std::shared_ptr<uvc::Frame> wait_in_slices(uvc::Device& device, Timeout timeout, After after) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    while (true) {
        auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kSignalSlice);
        if (timeout) {
            const auto left = *timeout - (Clock::now() - started);
            if (left <= std::chrono::nanoseconds::zero()) return nullptr;
            slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        }
        std::shared_ptr<uvc::Frame> frame;
        Clock::time_point ended;
        const auto began = Clock::now();
        {
            nb::gil_scoped_release release;
            frame = device.wait_frame(slice, after);
            ended = Clock::now();
        }
        if (frame) return frame;
        if (ended - began < slice) return nullptr;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

std::shared_ptr<uvc::Frame> wait_detached(uvc::Device& device, Timeout timeout, After after) {
    // A zero time-out is a look, not a wait.
    if (timeout && *timeout == std::chrono::nanoseconds::zero()) {
        nb::gil_scoped_release release;
        return device.wait_frame(timeout, after);
    }
    if (signals_come_here()) return wait_in_slices(device, timeout, after);
    nb::gil_scoped_release release;
    return device.wait_frame(timeout, after);
}

// What Device.frames() returns. Holds the Python device, so that the device lives while it is
// iterated.
//
// Threading: several threads may share one iterator; each frame still goes to one of them, and
// once one of them sees the end, every later call ends too.
struct FrameIterator {
    nb::object owner;
    uvc::Device* device;
    Timeout timeout;
    After after;
    // Atomic because threads sharing the iterator read and set it without a lock. It only goes
    // from false to true: iterating again takes a new call of frames().
    std::atomic<bool> ended{false};
};

}  // namespace

void bind_frame_counts(nb::class_<uvc::Frame>& frame) {
    frame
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
            "sent bytes; whether they decode, to_rgb tells");
}

void bind_stream(nb::class_<uvc::Device>& device) {
    nb::class_<FrameIterator>(device, "FrameIterator",
                              "Iterator over the frames of a device; see Device.frames()")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); }, "Return self")
        .def(
            "__next__",
            [](FrameIterator& it) -> std::shared_ptr<uvc::Frame> {
                if (it.ended.load()) throw nb::stop_iteration();
                std::shared_ptr<uvc::Frame> frame;
                try {
                    frame = wait_detached(*it.device, it.timeout, it.after);
                } catch (nb::python_error&) {
                    // A signal handler's exception (KeyboardInterrupt): the stream goes on, and
                    // so may the iteration.
                    throw;
                } catch (...) {
                    it.ended.store(true);
                    throw;
                }
                if (!frame) {
                    it.ended.store(true);
                    throw nb::stop_iteration();
                }
                return frame;
            },
            "The next frame, as Device.wait_frame gives it; ends where wait_frame returns None");

    device
        .def(
            "wait_frame",
            [](uvc::Device& d, nb::handle timeout, nb::handle after) {
                return wait_detached(d, parse_timeout(timeout), parse_after(after));
            },
            "timeout"_a = nb::none(), "after"_a = nb::none(),
            nb::sig("def wait_frame(self, timeout: float | None = None, after: int | None = None) "
                    "-> Frame | None"),
            "Wait for the next frame and take it.\n\n"
            "Returns the newest frame nobody has taken yet (each frame goes to one caller, by "
            "the same rule as get_frame), waiting for one for at most `timeout` seconds (None: "
            "no limit) without using the processor and without holding the interpreter. Returns "
            "None when the time is up, at once when the device is not running, and when stop "
            "(from another thread) or an unplug ends the stream; with resume_on_reconnect on, "
            "an unplug does not end the wait, which goes on into the resumed stream.\n\n"
            "Raises korvex.DeviceError (a RuntimeError with `errno` and `strerror`) naming the "
            "cause (the same text as Device.error) once the stream has died while the camera "
            "stayed; a frame still waiting is handed out first. On the main thread the wait runs "
            "Python's signal handlers as they come (within about 50 ms), so that Ctrl-C raises "
            "KeyboardInterrupt and leaves the device usable. A camera that came back without "
            "the mode in force raises a plain RuntimeError. Raises RuntimeError when called from one of this device's own hot-plug "
            "callbacks, which run on the thread that makes the frames. A negative or NaN "
            "`timeout` raises ValueError, one that is not a number TypeError, an `after` that is "
            "not an int TypeError.\n\n" AFTER_DOC)
        .def(
            "frames",
            [](nb::handle self, nb::handle timeout, nb::handle after) {
                // Everything that can throw before the iterator holds the device: g++ before 12
                // leaves a member of a half-built aggregate undestroyed when a later one throws,
                // and the reference to the device would leak.
                uvc::Device* device = nb::cast<uvc::Device*>(self);
                const Timeout limit = parse_timeout(timeout);
                const After since = parse_after(after);
                auto* it = new FrameIterator{nb::borrow(self), device, limit, since};
                return nb::cast(it, nb::rv_policy::take_ownership);
            },
            "timeout"_a = nb::none(), "after"_a = nb::none(),
            nb::sig("def frames(self, timeout: float | None = None, after: int | None = None) -> "
                    "collections.abc.Iterator[Frame]"),
            "Iterate over frames as they come: `for frame in dev.frames(): ...`.\n\n"
            "Each step is a wait_frame(timeout). The iteration ends when the device stops, the "
            "camera is gone, or no frame comes within `timeout` seconds (None: no limit), and "
            "raises as wait_frame does when the stream dies. With `after`, every frame it gives "
            "is stamped later than that moment, as wait_frame(after=...) gives them. Ctrl-C "
            "raises KeyboardInterrupt from a step as from wait_frame.")
        .def_prop_ro(
            "mode",
            [](uvc::Device& d) { return d.mode(); },
            nb::for_getter(nb::sig("def mode(self, /) -> Mode | None")),
            "The mode the driver granted (a Mode: size, format, fps, interval), while running; "
            "None while stopped. It may differ from what start asked for: drivers round sizes "
            "and rates to what they offer, and start on a running device does nothing. To "
            "change mode, stop, then start with the new one.")
        .def_prop_ro(
            "error",
            [](uvc::Device& d) { return d.error(); },
            nb::for_getter(nb::sig("def error(self, /) -> str | None")),
            "Why the stream died (the errno's text, as wait_frame raises it), while it is dead "
            "and after until the next successful start; None while healthy. An unplug is not "
            "an error: on_disconnected tells it.")
        .def_prop_rw(
            "resume_on_reconnect",
            [](uvc::Device& d) { return d.resume_on_reconnect(); },
            [](uvc::Device& d, bool resume) {
                nb::gil_scoped_release release;
                d.set_resume_on_reconnect(resume);
            },
            "Follow the camera across an unplug (False by default). When True, a camera that "
            "comes back under its node name while the device runs is opened again with the same "
            "mode and streams on; on_connected is then called after streaming has resumed, and "
            "waiters get frames again. A camera that comes back unable to give the same mode "
            "kills the stream instead (see error). Settable only while stopped (RuntimeError "
            "otherwise).");
}

}  // namespace korvex
