// Waiting for frames on an asyncio event loop (Device.wait_frame_async, Device.aframes), the
// moment a wait's `after` names (parse_after) and korvex.now().
//
// The coroutines themselves live in korvex/_aio.py; here are the pieces they need from the
// device: a wait's session, a poll that never blocks, and the eventfd the capture thread signals.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>

#include <time.h>

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "module/bindings.h"

namespace korvex {

using namespace nb::literals;

// Turns Python's `timeout` and `after` into checked values and attaches the awaitable waits to the
// Device class. wait_frame_async and aframes validate both arguments first, then hand the device,
// the time-out in seconds and the caller's own `after` to korvex._aio. The underscore methods
// serve the way back: the session number from _wait_session goes into _poll_frame, and the eventfd
// from _open_notifier stays signalled until it is given to _close_notifier. now() yields
// microseconds in the form parse_after accepts, so its result can be passed as `after` unchanged.
After parse_after(nb::handle after) {
    if (after.is_none()) return std::nullopt;
    // bool is a subclass of int in Python, so PyLong_Check alone would let True through as the
    // moment 1.
    if (!PyLong_Check(after.ptr()) || PyBool_Check(after.ptr()))
        throw nb::type_error(("after must be an int of microseconds (as korvex.now() gives) or "
                              "None, not " +
                              std::string(nb::type_name(after.type()).c_str()))
                                 .c_str());
    int overflow = 0;
    // An int too large for long long raises nothing here: the call returns -1 and sets overflow to
    // 1 or -1 by the int's sign.
    const long long value = PyLong_AsLongLongAndOverflow(after.ptr(), &overflow);
    // -1 alone is ambiguous: it is also the result for a genuine -1 and for an overflow. Only a
    // pending Python exception marks a failure; after=-1 passes on and becomes "no limit" below.
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    // Before the clock's start every frame is later; beyond its range none ever is.
    if (overflow < 0 || (overflow == 0 && value < 0)) return std::nullopt;
    // For example, 2**63 sets overflow to 1 and becomes the largest uint64_t, while 2**63 - 1
    // still fits and is returned as it is.
    if (overflow > 0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

namespace {

// Imported at the call rather than while the bindings are set up; after the first import Python
// finds the module in sys.modules.
nb::object aio() { return nb::module_::import_("korvex._aio"); }

// Goes through parse_timeout so that the async waits share its errors and limits: 0.25 becomes
// 250000000 ns and returns as 0.25, 3.0e9 or more becomes None, and 1e-10 rounds to 0.0.
nb::object timeout_seconds(nb::handle timeout) {
    const Timeout parsed = parse_timeout(timeout);
    if (!parsed) return nb::none();
    return nb::float_(static_cast<double>(parsed->count()) / 1e9);
}

}  // namespace

void bind_waiting_async(nb::class_<uvc::Device>& device) {
    device
        .def(
            "wait_frame_async",
            [](nb::handle self, nb::handle timeout, nb::handle after) {
                // Checked here, at the call, as wait_frame checks them: not at the first await.
                nb::object seconds = timeout_seconds(timeout);
                (void)parse_after(after);
                // `after` is passed on as the caller's object, since the parsed value was needed
                // only for its errors; _poll_frame parses what it receives itself.
                return aio().attr("wait_frame_async")(self, seconds, after);
            },
            "timeout"_a = nb::none(), "after"_a = nb::none(),
            nb::sig("def wait_frame_async(self, timeout: float | None = None, after: int | None "
                    "= None) -> collections.abc.Coroutine[typing.Any, typing.Any, Frame | None]"),
            "Wait for the next frame on the running asyncio loop: `frame = await "
            "dev.wait_frame_async(1.0)`.\n\n"
            "The coroutine ends as wait_frame(timeout, after) returns: with the frame (each "
            "frame goes to one waiter, whether it waits here or in wait_frame), None at the "
            "time-out, at once when the device is not running, and when stop, an unplug or a new "
            "start ends the stream; it raises as wait_frame does when the stream dies. It takes "
            "no thread: the capture thread signals an eventfd that the loop watches, one per "
            "device and loop while any coroutine there waits, however many. Cancelling it "
            "leaves nothing behind (the loop stops watching once the last waiter of the device "
            "has gone, and the eventfd is closed); a frame handed to a waiter cancelled in the "
            "same instant is lost with it. Arguments are checked at the call (ValueError, "
            "TypeError as for wait_frame).\n\n" AFTER_DOC)
        .def(
            "aframes",
            [](nb::handle self, nb::handle timeout, nb::handle after) {
                // Parsed before korvex._aio is entered, so a bad argument raises from the aframes
                // call itself and not from a step of the iteration.
                nb::object seconds = timeout_seconds(timeout);
                (void)parse_after(after);
                return aio().attr("aframes")(self, seconds, after);
            },
            "timeout"_a = nb::none(), "after"_a = nb::none(),
            nb::sig("def aframes(self, timeout: float | None = None, after: int | None = None) "
                    "-> collections.abc.AsyncIterator[Frame]"),
            "Iterate over frames on the running asyncio loop: `async for frame in "
            "dev.aframes(): ...`.\n\n"
            "Each step is a wait_frame_async(timeout, after); the iteration ends where it "
            "returns None, and raises as it does when the stream dies.")
        // The pieces korvex._aio builds the coroutines from.
        .def(
            "_wait_session", [](uvc::Device& d) { return d.wait_session(); },
            "The session a wait begins in (for korvex._aio)")
        .def(
            "_poll_frame",
            [](uvc::Device& d, uint64_t session, nb::handle after) {
                // Must come before the interpreter is released: parsing reads a Python object and
                // may raise a Python exception.
                const After moment = parse_after(after);
                uvc::FramePoll poll;
                {
                    // The block ends the release before the result is converted to Python objects,
                    // and `poll` is declared outside it to outlive it. If poll_frame throws,
                    // unwinding takes the interpreter back before the exception is translated.
                    nb::gil_scoped_release release;
                    poll = d.poll_frame(session, moment);
                }
                return std::make_pair(poll.over, std::move(poll.frame));
            },
            "session"_a, "after"_a = nb::none(),
            "(over, frame): the frame a wait of that session takes now, or None and whether "
            "that wait is over; raises as wait_frame does (for korvex._aio)")
        .def(
            "_open_notifier",
            [](uvc::Device& d) {
                try {
                    return d.open_notifier();
                } catch (const std::system_error& e) {
                    // PyErr_SetFromErrno reads the thread's errno, which may have changed since
                    // the failure, so the code carried by the exception is put back right before
                    // the call. Python then sees an OSError with that errno instead of the
                    // RuntimeError a std::system_error would become.
                    errno = e.code().value();
                    PyErr_SetFromErrno(PyExc_OSError);
                    // Picks up the OSError just set, so it must be thrown while that error is
                    // still pending.
                    throw nb::python_error();
                }
            },
            "A new eventfd signalled at every frame and change of the stream (for korvex._aio)")
        .def(
            "_close_notifier", [](uvc::Device& d, int fd) { d.close_notifier(fd); }, "fd"_a,
            "Stops signalling that eventfd and closes it (for korvex._aio)");
}

void bind_now(nb::module_& m) {
    m.def(
        "now",
        []() {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            // Widened to 64 bits before multiplying, and the nanoseconds are cut, not rounded: 12
            // s and 345678901 ns give 12000000 + 345678 = 12345678.
            return static_cast<uint64_t>(t.tv_sec) * 1000000u +
                   static_cast<uint64_t>(t.tv_nsec) / 1000u;
        },
        nb::sig("def now() -> int"),
        "The current time in the clock and unit of Frame.timestamp: microseconds of "
        "CLOCK_MONOTONIC, as an int. Pass it as `after` to Device.wait_frame, frames, "
        "wait_frame_async or aframes to have only frames stamped later.");
}

}  // namespace korvex
