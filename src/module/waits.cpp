// Waiting for frames: a wait's `timeout` and `after` as Python gives them, the wait itself (run
// in slices on the main thread, so that Ctrl-C ends it), Device.frames()'s iterator, and
// korvex.now(), the clock that `after` is read in.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "module/bindings.h"

namespace korvex {

using namespace nb::literals;

double parse_seconds(nb::handle value, const char* name) {
    const double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw nb::type_error((std::string(name) + " must be a number of seconds or None, not " +
                              nb::type_name(value.type()).c_str())
                                 .c_str());
    }
    if (std::isnan(seconds))
        throw nb::value_error(
            (std::string(name) + " must be a number of seconds, not NaN").c_str());
    if (seconds < 0) throw nb::value_error((std::string(name) + " must not be negative").c_str());
    return seconds;
}

Timeout parse_timeout(nb::handle timeout) {
    if (timeout.is_none()) return std::nullopt;
    const double seconds = parse_seconds(timeout, "timeout");
    // About a century: beyond it a wait has no limit (and its clock arithmetic cannot overflow).
    if (seconds >= 3.0e9) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

namespace {

// The thread Python runs signal handlers on: the main thread (threading.main_thread(), read
// once at import), and in a forked child the thread that forked. Kept here rather than looked up
// at every wait: on 3.13t a daemon thread stopped for good at exit in the middle of such a lookup
// can keep a lock of the type cache that the finalizing thread then waits for.
std::atomic<unsigned long> g_signal_thread{0};

void follow_signal_thread() {
    nb::object main = nb::module_::import_("threading").attr("main_thread")();
    g_signal_thread.store(nb::cast<unsigned long>(main.attr("ident")));
    static const int forks_watched = ::pthread_atfork(
        nullptr, nullptr, [] { g_signal_thread.store(PyThread_get_thread_ident()); });
    (void)forks_watched;
}

}  // namespace

// Signals reach Python code only on the main thread of the main interpreter; any other thread's
// wait has nothing to look for and waits in one piece.
bool signals_come_here() {
    // The main interpreter's id is 0 (PyInterpreterState_Main is not in the stable ABI).
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) return false;
    return g_signal_thread.load() == PyThread_get_thread_ident();
}

namespace {

// A wait on the main thread in slices of the backend's own timed wait (wait_in_signal_slices). A
// slice that returns nothing before its time is up has seen the stream end (the backend's waits
// end early only then); one that returns nothing at its end is waited again, and a stream that
// ended right then ends the next slice at once. Throws nb::python_error for a handler's exception.
std::shared_ptr<uvc::Frame> wait_in_slices(uvc::Device& device, Timeout timeout, After after) {
    std::shared_ptr<uvc::Frame> frame;
    (void)wait_in_signal_slices(timeout, [&](std::chrono::nanoseconds slice) {
        using Clock = std::chrono::steady_clock;
        const auto began = Clock::now();
        Detached release;
        frame = device.wait_frame(slice, after);
        return frame != nullptr || Clock::now() - began < slice;
    });
    return frame;
}

}  // namespace

std::shared_ptr<uvc::Frame> wait_detached(uvc::Device& device, Timeout timeout, After after) {
    // A zero time-out is a look, not a wait.
    if (timeout && *timeout == std::chrono::nanoseconds::zero()) {
        Detached release;
        return device.wait_frame(timeout, after);
    }
    if (signals_come_here()) return wait_in_slices(device, timeout, after);
    Detached release;
    return device.wait_frame(timeout, after);
}

After parse_after(nb::handle after) {
    if (after.is_none()) return std::nullopt;
    if (!PyLong_Check(after.ptr()) || PyBool_Check(after.ptr()))
        throw nb::type_error(("after must be an int of microseconds (as korvex.now() gives) or "
                              "None, not " +
                              std::string(nb::type_name(after.type()).c_str()))
                                 .c_str());
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(after.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    // Before the clock's start every frame is later; beyond its range none ever is.
    if (overflow < 0 || (overflow == 0 && value < 0)) return std::nullopt;
    if (overflow > 0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

nb::object timeout_seconds(nb::handle timeout) {
    const Timeout parsed = parse_timeout(timeout);
    if (!parsed) return nb::none();
    return nb::float_(static_cast<double>(parsed->count()) / 1e9);
}

namespace {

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
    std::atomic<bool> ended{false};
};

}  // namespace

nb::object frame_iterator(nb::handle self, nb::handle timeout, nb::handle after) {
    // Everything that can throw before the iterator holds the device: g++ before 12 leaves a
    // member of a half-built aggregate undestroyed when a later one throws, and the reference to
    // the device would leak.
    uvc::Device* device = nb::cast<uvc::Device*>(self);
    const Timeout limit = parse_timeout(timeout);
    const After since = parse_after(after);
    auto* it = new FrameIterator{nb::borrow(self), device, limit, since};
    return nb::cast(it, nb::rv_policy::take_ownership);
}

void bind_frame_iterator(nb::class_<uvc::Device>& device) {
    follow_signal_thread();
    nb::class_<FrameIterator>(device, "FrameIterator",
                              "Iterator over the frames of a device; see Device.frames()")
        .def(
            "__iter__", [](nb::handle self) { return nb::borrow(self); }, "Return self")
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
}

void bind_now(nb::module_& m) {
    m.def(
        "now",
        []() {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            return static_cast<uint64_t>(t.tv_sec) * 1000000u +
                   static_cast<uint64_t>(t.tv_nsec) / 1000u;
        },
        nb::sig("def now() -> int"),
        "The current time in the clock and unit of Frame.timestamp: microseconds of "
        "CLOCK_MONOTONIC, as an int. Pass it as `after` to Device.wait_frame, frames, "
        "wait_frame_async or aframes to have only frames stamped later.");
}

}  // namespace korvex
