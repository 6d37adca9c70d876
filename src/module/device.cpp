// The Device type: starting and stopping, taking and waiting for frames, the stream's state,
// controls and the asyncio waits, registered in the order the type has always listed them, then
// the reading of the camera's metadata node.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "module/bindings.h"
#include "uvc/device_error.h"

namespace korvex {

using namespace nb::literals;

namespace {

// A name from the driver, quoted as Python quotes a str; bytes that are not UTF-8 are shown as
// the escapes os.fsdecode gives them rather than raising: a repr must not fail on an odd name.
std::string quoted(const std::string& text) {
    // The decoder returns a new reference, which steal takes over without counting it again. A
    // null result means that a Python exception is already set, and python_error carries it out.
    nb::object s = nb::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
    if (!s.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(nb::repr(s));
}

// The mode and the error are read under the device's frame lock, which is never held across a
// wait: safe while attached.
std::string device_repr(uvc::Device& d) {
    const uvc::DeviceInfo& info = d.info();
    std::string text = "Device(node=" + quoted(info.unique_id) + ", name=" + quoted(info.name) +
                       ", running=" + (d.is_running() ? "True" : "False");
    // Mode and error are each fetched once into an optional, so the test and the text use the same
    // value even when the capture thread changes the state in between. Both parts are left out
    // when empty: a stopped, healthy device shows node, name and running alone.
    if (const std::optional<uvc::Mode> mode = d.mode()) text += ", mode=" + mode_repr(*mode);
    if (const std::optional<std::string> error = d.error()) text += ", error=" + quoted(*error);
    return text + ")";
}

// Keeps two kinds of not knowing apart: None while no stream has told its kind yet, and "unknown"
// when the kind is known but its clock is TimestampClock::Unknown.
std::optional<std::string> clock_name(const uvc::Device& d) {
    const uvc::TimestampKind kind = d.timestamp_kind();
    if (!kind.known) return std::nullopt;
    // There is no default label, so a compiler can warn when TimestampClock gains a value that has
    // no name here. Unknown breaks out to the return below, which also serves a value outside the
    // enum.
    switch (kind.clock) {
        case uvc::TimestampClock::Monotonic: return "monotonic";
        case uvc::TimestampClock::Copied: return "copied";
        case uvc::TimestampClock::Unknown: break;
    }
    return "unknown";
}

// None under the same condition as clock_name, so both properties appear and vanish together.
// Every moment other than StartOfExposure reads as "end_of_frame"; a third moment in the enum
// would need its own case here.
std::optional<std::string> source_name(const uvc::Device& d) {
    const uvc::TimestampKind kind = d.timestamp_kind();
    if (!kind.known) return std::nullopt;
    return kind.moment == uvc::TimestampMoment::StartOfExposure ? "start_of_exposure"
                                                                : "end_of_frame";
}

// start_detached compares this with the whole text of the exception, character for character. The
// wording must stay the same as where the refusal is thrown: if the two drift apart the error
// still reaches Python, but without the note.
constexpr const char* kMjpegRefused = "MJPEG is not supported on Linux. Use NV12 or YUY2.";
// Added to the refusal as a note and not part of its message, so the text that callers see in
// str(error) stays that of kMjpegRefused.
constexpr const char* kMjpegNote =
    "To stream MJPEG, ask for decoded frames: start(width, height, fps, korvex.Format.MJPEG, "
    "output_format=korvex.Format.RGB). For raw frames, pass capture_format=korvex.Format.YUY2 or "
    "korvex.Format.NV12 (Device.modes() lists what the camera offers; Device.start_mode() starts "
    "one of them)";

// The same time per frame, however the driver spells the fraction (1/25 or 2/50).
bool same_interval(const uvc::Mode& a, const uvc::Mode& b) {
    // Cross-multiplying compares the fractions exactly, with no division and no rounding: for 1/25
    // and 2/50 it is 1 * 50 == 2 * 25, and for 1/25 and 1/30 it is 1 * 30 against 1 * 25. One
    // factor is widened first, so that the product is computed in 64 bits.
    return static_cast<uint64_t>(a.interval_numerator) * b.interval_denominator ==
           static_cast<uint64_t>(b.interval_numerator) * a.interval_denominator;
}

// Looser than Mode.__eq__ in Python, which compares numerator and denominator as they are spelled:
// 1/25 and 2/50 are the same mode here and unequal there. Used to decide whether the mode in force
// or a listed mode answers a start_mode() request.
bool same_mode(const uvc::Mode& a, const uvc::Mode& b) {
    return a.width == b.width && a.height == b.height && a.format == b.format &&
           same_interval(a, b);
}

// Warns that a start on a running device did nothing, naming the mode in force.
void warn_running(const char* call, const uvc::Mode& in_force) {
    // Built from plain C++ strings, but the warning below calls into Python, so callers must be
    // attached: both call this only after their Detached block has ended.
    const std::string text = std::string(call) + " does nothing while the device runs: the mode " +
                             "in force is " + mode_repr(in_force) +
                             "; call stop() first to start another";
    // PyErr_WarnEx returns non-zero when a warnings filter turns the warning into an exception
    // (python -W error). That exception is then already set and has to be thrown on, or the
    // binding would return normally with an error pending. Stack level 1 places the warning at the
    // Python line that called the binding.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw nb::python_error();
}

// Runs a start detached; the MJPEG refusal gains the note that says how to stream MJPEG. Returns
// the mode in force before the call when the device was running then.
template <class Start>
std::optional<uvc::Mode> start_detached(uvc::Device& d, Start start) {
    // Lives outside the try block because it is returned after it. It stays empty when the device
    // was stopped, which is how callers tell a real start from one that did nothing.
    std::optional<uvc::Mode> before;
    try {
        // Declared inside the try block on purpose: when start() throws, unwinding destroys it
        // before a handler runs, so raise_with_note below works with the interpreter attached.
        Detached release;
        // Has to be read before start(): afterwards a device that was just started would have a
        // mode as well, and every successful start would look like one on a running device.
        if (d.is_running()) before = d.mode();
        start();
    } catch (const uvc::DeviceError&) {
        // Caught ahead of the std::runtime_error handler, so that an error carrying an errno goes
        // on as it is and its text is never compared with the refusal.
        throw;
    } catch (const std::runtime_error& e) {
        // A bare throw passes on the original exception object, so a class derived from
        // std::runtime_error keeps its type for the translation into a Python exception.
        if (std::string(e.what()) != kMjpegRefused) throw;
        raise_with_note(PyExc_RuntimeError, e.what(), kMjpegNote);
    }
    return before;
}

// The Device.start binding, attached: the start detached; the MJPEG refusal carries a note
// saying how to stream MJPEG, and a start that does nothing on a running device in another mode
// warns.
void start_with_notes(uvc::Device& d, uint32_t width, uint32_t height, uint32_t fps,
                      uvc::Format capture_format, std::optional<uvc::Format> output_format) {
    // The lambda may capture by reference because start_detached runs it before returning. The
    // check that follows allows less than 0.5 fps of difference: 30 asked against 29.97 in force
    // is 0.03 apart and stays quiet, while 25 asked is 4.97 apart and warns. output_format is not
    // compared, so a start that differs in nothing else does not warn.
    const std::optional<uvc::Mode> before = start_detached(
        d, [&] { start_device(d, width, height, fps, capture_format, output_format); });
    // Drivers round sizes and rates: only a request that the mode in force does not answer warns.
    if (before && (before->width != width || before->height != height ||
                   before->format != capture_format || std::fabs(before->fps() - fps) >= 0.5))
        warn_running("start()", *before);
}

// Imported at the time of the call: the first call loads the module and later ones find it in
// sys.modules, so registering the Device type does not depend on korvex._aio being importable yet.
nb::object aio() { return nb::module_::import_("korvex._aio"); }

}  // namespace

// Two ways of detaching are used. nb::call_guard<Detached> covers the C++ call alone, with
// arguments converted before it and the result after it, and suits methods that touch no Python
// object. Where a lambda has to parse handles, raise or warn, it opens a Detached block around
// just the calls that may take time. A new method that handles Python objects must do that outside
// such a block.
void bind_device(nb::module_& m) {
    // The handle is kept in a variable because the members are added in several chains, with
    // helper functions adding theirs in between.
    nb::class_<uvc::Device> device(m, "Device", nb::type_slots(device_type_slots()));
    hide_device_finalizer(device);
    device
        // start and stop wait for the device's lifecycle lock, and stop for the capture thread;
        // both do so detached, so a callback on that thread can always attach and finish.
        .def("start", &start_with_notes, "width"_a, "height"_a, "fps"_a,
             "capture_format"_a = uvc::Format::MJPEG, "output_format"_a = nb::none(),
             nb::lock_self(), "Start capturing")
        .def("stop", &uvc::Device::stop, nb::lock_self(), nb::call_guard<Detached>(),
             "Stop capturing")
        // No per-object lock: the device's queue is thread-safe by itself, and with many threads
        // polling one device the lock's hand-offs cut total throughput to a fraction of one
        // thread's.
        .def(
            "get_frame",
            [](uvc::Device& d) {
                // Declared outside the detached block, so that it outlives it: the conversion to a
                // Python object happens on return, when the thread is attached again. An empty
                // pointer reaches Python as None.
                std::shared_ptr<uvc::Frame> frame;
                {
                    Detached release;
                    frame = d.get_frame();
                }
                return frame;
            },
            "Get next frame")
        .def_prop_ro("is_running", &uvc::Device::is_running)
        .def_prop_ro("info", &uvc::Device::info, nb::rv_policy::reference_internal)
        // Opening a USB camera can take a while: detached, so that other threads' stop-the-world
        // pauses do not wait for it.
        .def("get_supported_formats", &uvc::Device::get_supported_formats, nb::lock_self(),
             nb::call_guard<Detached>(), "Get list of FormatInfo")
        .def(
            "__enter__", [](std::shared_ptr<uvc::Device> self) { return self; },
            "Enter context manager")
        .def(
            "__exit__",
            [](uvc::Device& d, nb::handle, nb::handle, nb::handle) {
                // A device that was already stopped inside the with block is left alone. The
                // lambda returns nothing, which Python sees as None, so an exception raised in the
                // block goes on and is not swallowed. The three arguments accept None because
                // Python passes three of them when the block ends normally.
                if (d.is_running()) {
                    Detached release;
                    d.stop();
                }
            },
            nb::arg().none(), nb::arg().none(), nb::arg().none(), nb::lock_self(),
            "Exit context manager")
        .def("__repr__", &device_repr)
        .def_prop_ro("timestamp_clock", &clock_name,
                     "The clock Frame.timestamp is read from, as the driver states it for the "
                     "latest stream: \"monotonic\" (CLOCK_MONOTONIC, as time.clock_gettime("
                     "time.CLOCK_MONOTONIC) reads it), \"copied\" (copied from the frame fed into "
                     "a memory-to-memory device: not a capture time) or \"unknown\". None until "
                     "the stream's first frame; kept after stop, forgotten by the next start.")
        .def_prop_ro("timestamp_source", &source_name,
                     "The moment of the frame that Frame.timestamp marks, for the latest stream: "
                     "\"end_of_frame\" (the end of the frame's period: a driver that stamps when "
                     "a frame is due can hand it over before that moment, so its age reads "
                     "negative) or \"start_of_exposure\". None until the stream's first frame; "
                     "kept after stop, forgotten by the next start.")
        // Detached for the opens and ioctls, as get_supported_formats.
        .def("modes", &uvc::Device::modes, nb::lock_self(), nb::call_guard<Detached>(),
             "List every mode the camera offers (MJPEG included) as Mode objects, in the "
             "driver's order; at most 16384 (a driver that lists more is cut off there)");
    // Called between two chains because the order of registration is the order of listing: what it
    // adds comes after modes and before wait_frame. Moving the call moves those members.
    bind_frame_iterator(device);
    device
        .def(
            "wait_frame",
            [](uvc::Device& d, nb::handle timeout, nb::handle after) {
                // Both arguments arrive as bare handles, so that the checks and error texts are
                // those of the parse functions and not nanobind's general complaint about
                // incompatible arguments. They are parsed before the wait begins, while attached,
                // so a bad value raises at once and takes no frame.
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
            "the mode in force raises a plain RuntimeError. Raises RuntimeError when called from "
            "one of this device's own hot-plug "
            "callbacks, which run on the thread that makes the frames. A negative or NaN "
            "`timeout` raises ValueError, one that is not a number TypeError, an `after` that is "
            "not an int TypeError.\n\n" AFTER_DOC)
        .def("frames", &frame_iterator, "timeout"_a = nb::none(), "after"_a = nb::none(),
             nb::sig("def frames(self, timeout: float | None = None, after: int | None = None) -> "
                     "collections.abc.Iterator[Frame]"),
             "Iterate over frames as they come: `for frame in dev.frames(): ...`.\n\n"
             "Each step is a wait_frame(timeout). The iteration ends when the device stops, the "
             "camera is gone, or no frame comes within `timeout` seconds (None: no limit), and "
             "raises as wait_frame does when the stream dies. With `after`, every frame it gives "
             "is stamped later than that moment, as wait_frame(after=...) gives them. Ctrl-C "
             "raises KeyboardInterrupt from a step as from wait_frame.")
        .def_prop_ro(
            "mode", [](uvc::Device& d) { return d.mode(); },
            nb::for_getter(nb::sig("def mode(self, /) -> Mode | None")),
            "The mode the driver granted (a Mode: size, format, fps, interval), while running; "
            "None while stopped. It may differ from what start asked for: drivers round sizes "
            "and rates to what they offer, and start on a running device does nothing. To "
            "change mode, stop, then start with the new one.")
        .def_prop_ro(
            "error", [](uvc::Device& d) { return d.error(); },
            nb::for_getter(nb::sig("def error(self, /) -> str | None")),
            "Why the stream died (the errno's text, as wait_frame raises it), while it is dead "
            "and after until the next successful start; None while healthy. An unplug is not "
            "an error: on_disconnected tells it.")
        .def_prop_rw(
            "resume_on_reconnect", [](uvc::Device& d) { return d.resume_on_reconnect(); },
            [](uvc::Device& d, bool resume) {
                // resume is a plain bool by now, so nothing in this block needs the interpreter.
                // When the C++ setter throws because the device is running, unwinding attaches the
                // thread again before nanobind makes the RuntimeError.
                Detached release;
                d.set_resume_on_reconnect(resume);
            },
            "Follow the camera across an unplug (False by default). When True, a camera that "
            "comes back under its node name while the device runs is opened again with the same "
            "mode and streams on; on_connected is then called after streaming has resumed, and "
            "waiters get frames again. A camera that comes back unable to give the same mode "
            "kills the stream instead (see error). Settable only while stopped (RuntimeError "
            "otherwise).")
        .def_prop_rw(
            "zero_copy", [](uvc::Device& d) { return d.zero_copy(); },
            [](uvc::Device& d, bool zero_copy) {
                // Detached like the other setters that are refused on a running device; the error
                // leaves the block by the same path as in resume_on_reconnect.
                Detached release;
                d.set_zero_copy(zero_copy);
            },
            "Hand out frames whose arrays are views of the driver's own buffers instead of a "
            "copy (False by default). The capture thread then touches no pixel: an uncompressed "
            "frame shows the buffer the driver filled, which goes back to the driver only when "
            "the frame and every array made from it have been let go, so its pixels never "
            "change under a view. The device asks the driver for 8 buffers instead of 4; a "
            "caller holding so many frames that none is left to fill makes the driver drop "
            "frames, counted in the next frame's dropped. A view stays valid after stop, the "
            "device's end or an unplug: the buffer stays mapped until the view goes, and while "
            "it does the camera's node stays taken, so a camera replugged meanwhile comes back "
            "under a new node name. MJPEG frames are decoded from a copy of the JPEG as "
            "always, and a multi-planar camera's frames (NV12M, YU12M) are copied as before, "
            "whatever zero_copy says. Settable only while stopped (RuntimeError otherwise).");
    // Placed here for the same reason as bind_frame_iterator: its members are listed between
    // zero_copy and wait_frame_async.
    bind_device_controls(device);
    device
        .def(
            "wait_frame_async",
            [](nb::handle self, nb::handle timeout, nb::handle after) {
                // Checked here, at the call, as wait_frame checks them: not at the first await.
                nb::object seconds = timeout_seconds(timeout);
                (void)parse_after(after);
                // The coroutine gets the number of seconds already worked out, but the caller's
                // own `after` object: parsing it above serves only as a check, and _poll_frame
                // takes such an object and parses it itself. self is passed as a handle, so the
                // Python code works with the same Device object that the caller holds.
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
                // The same checks as in wait_frame_async, made before korvex._aio is called, so a
                // bad argument raises in the expression dev.aframes(...) and not at the first step
                // of the async for.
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
                // Parsed before detaching, since reading a Python object needs the interpreter;
                // moment is a C++ value that the detached poll can use.
                const After moment = parse_after(after);
                // Outlives the detached block, so that its frame is turned into a Python object
                // only after the thread is attached again.
                uvc::FramePoll poll;
                {
                    Detached release;
                    // session is the number that _wait_session gave when the wait began, and a
                    // wait has to pass the same one at every poll. That is how a stop followed by
                    // a new start is told to the waiter as over, where a fresh number each time
                    // would let it slip into the new stream.
                    poll = d.poll_frame(session, moment);
                }
                // The frame is moved, so the returned pair takes over poll's reference. over is a
                // separate member and is not affected by the move.
                return std::make_pair(poll.over, std::move(poll.frame));
            },
            "session"_a, "after"_a = nb::none(),
            "(over, frame): the frame a wait of that session takes now, or None and whether "
            "that wait is over; raises as wait_frame does (for korvex._aio)")
        .def(
            "_open_notifier",
            [](uvc::Device& d) {
                // Without this handler a std::system_error, being a std::runtime_error, would
                // reach Python as a RuntimeError without its errno. The asyncio side gets an
                // OSError, as from any other failed system call.
                try {
                    // The descriptor belongs to the caller until it is handed to _close_notifier,
                    // which ends the signalling and closes it. Closing it with os.close instead
                    // would leave the device signalling a number that the system may have given to
                    // another file.
                    return d.open_notifier();
                } catch (const std::system_error& e) {
                    // PyErr_SetFromErrno takes its code from the thread's errno, which other calls
                    // may have changed since the failure, so the code kept in the exception is put
                    // back right before it. EMFILE, for example, becomes an OSError whose errno is
                    // EMFILE.
                    errno = e.code().value();
                    PyErr_SetFromErrno(PyExc_OSError);
                    throw nb::python_error();
                }
            },
            "A new eventfd signalled at every frame and change of the stream (for korvex._aio)")
        .def(
            "_close_notifier", [](uvc::Device& d, int fd) { d.close_notifier(fd); }, "fd"_a,
            "Stops signalling that eventfd and closes it (for korvex._aio)")
        .def(
            "start_mode",
            [](uvc::Device& d, nb::handle mode, std::optional<uvc::Format> output_format) {
                // mode is taken as a handle and checked by hand, so that a wrong type, None
                // included, gets a message naming Device.modes() and the type that was passed.
                if (!nb::isinstance<uvc::Mode>(mode))
                    throw nb::type_error(("start_mode() takes a korvex.Mode as Device.modes() "
                                          "lists them, not " +
                                          std::string(nb::type_name(mode.type()).c_str()))
                                             .c_str());
                // A copy made while attached: the detached code below reads this one and not the
                // object that Python owns.
                const uvc::Mode asked = nb::cast<uvc::Mode>(mode);
                std::optional<uvc::Mode> in_force;
                std::vector<uvc::Mode> listed;
                {
                    // Both questions are asked in one detached block, because modes() opens the
                    // camera and can take a while.
                    Detached release;
                    // mode() may come back empty when the stream ends just after is_running()
                    // answered. in_force then stays empty and the call goes on as for a stopped
                    // device.
                    if (d.is_running()) in_force = d.mode();
                    // The list is needed only for a real start, so a running device is not asked
                    // for it.
                    if (!in_force) listed = d.modes();
                }
                if (in_force) {
                    // Asking for the mode that is already in force returns quietly, even if its
                    // interval is spelled as another fraction; the call does nothing in either
                    // case.
                    if (!same_mode(*in_force, asked)) warn_running("start_mode()", *in_force);
                    return;
                }
                // A camera that lists nothing cannot be reached: the start says why.
                if (!listed.empty()) {
                    // The search uses same_mode, so a Mode with interval 2/50 is found when the
                    // camera lists 1/25. Refusing an unlisted mode here keeps a driver from
                    // quietly rounding the request to something near it.
                    bool found = false;
                    for (const uvc::Mode& m : listed) found = found || same_mode(m, asked);
                    if (!found)
                        throw nb::value_error((mode_repr(asked) + " is not a mode " +
                                               d.info().unique_id +
                                               " offers (Device.modes() lists them)")
                                                  .c_str());
                }
                (void)start_detached(d, [&] { start_mode_device(d, asked, output_format); });
                // Kept outside the block because the error text at the end still names what the
                // driver gave.
                std::optional<uvc::Mode> granted;
                {
                    Detached release;
                    // Asked again after the start, since a driver can grant something else than
                    // even a mode from its own list.
                    granted = d.mode();
                    // Spelled out where same_mode would be too strict: a mode without an interval
                    // (denominator 0) accepts the rate that the driver chose. Asked for 1/25 and
                    // granted 1/30, same_interval compares 1 * 25 with 1 * 30 and the start counts
                    // as failed. An empty granted, from a stream that has already ended, fails
                    // too.
                    const bool as_asked =
                        granted && granted->width == asked.width &&
                        granted->height == asked.height && granted->format == asked.format &&
                        (asked.interval_denominator == 0 || same_interval(*granted, asked));
                    // Leaving from inside the block is fine: the destructor of release attaches
                    // the thread on this path as well.
                    if (as_asked) return;
                    // Stopped before the error is raised, so that a failed start_mode() does not
                    // leave the camera streaming in a mode nobody asked for. It stays within the
                    // detached block because stop waits for the capture thread, which may need to
                    // attach for a callback.
                    d.stop();
                }
                // Thrown once the block has ended, so the thread is attached when nanobind turns
                // it into a RuntimeError.
                throw std::runtime_error(
                    "The driver did not grant " + mode_repr(asked) + ": " +
                    (granted ? "it gave " + mode_repr(*granted) : std::string("the stream ended")));
            },
            "mode"_a.none(), "output_format"_a = nb::none(), nb::lock_self(),
            nb::sig(
                "def start_mode(self, mode: Mode, output_format: Format | None = None) -> None"),
            "Start capturing in exactly this mode, one of those modes() lists (12.5 fps "
            "included): its size, format and interval.\n\n"
            "output_format is as start's: an MJPEG mode streams only with "
            "output_format=Format.RGB or Format.BGR. Raises TypeError for anything but a Mode, "
            "ValueError for "
            "a mode the camera does not list, RuntimeError (DeviceError with the errno) as start "
            "does, and RuntimeError when the driver grants another mode (the device is then "
            "left stopped). On a running device it does nothing, and warns (RuntimeWarning) when "
            "the mode in force is another one: stop() comes first.")
        .def(
            "close",
            [](uvc::Device& d) {
                // The same effect as the call_guard on stop: the body touches no Python object,
                // and a callback on the capture thread can attach and finish while this waits.
                Detached release;
                d.stop();
            },
            nb::lock_self(),
            "Stop capturing and let go of the camera: the same as stop(), under the name that "
            "file-like objects (and OpenCV's release()) lead code to look for. The device may be "
            "started again.")
        .def_prop_rw(
            "read_metadata", [](uvc::Device& d) { return d.read_metadata(); },
            [](uvc::Device& d, bool read) {
                // As for the other settings that need a stopped device: only the C++ setter runs
                // detached, and its exception is translated after the block has been left.
                Detached release;
                d.set_read_metadata(read);
            },
            "Read the camera's metadata node beside its video stream (False by default). When "
            "True, start also streams the node that sysfs shows beside the video node (the same "
            "USB interface for uvcvideo, the same instance for vivid), and each frame carries "
            "the payload header of the same sequence number (Frame.metadata) and the start of "
            "its exposure (Frame.exposure_time). A camera without such a node, or one this user "
            "may not open, streams as without it: metadata_status says why, and error stays "
            "None. Settable only while stopped (RuntimeError otherwise).")
        .def_prop_ro(
            "metadata_status", [](uvc::Device& d) { return d.metadata_status(); },
            nb::for_getter(nb::sig("def metadata_status(self, /) -> str | None")),
            "Why the frames of the latest start carry no metadata although read_metadata is "
            "on: the camera has no metadata node, the node may not be opened (with the errno's "
            "text and the node), or it refused the stream. None when metadata is read, when "
            "read_metadata is off, and before the first start; kept after stop.")
        .def_prop_ro(
            "metadata_malformed", [](uvc::Device& d) { return d.metadata_counts().malformed; },
            "Metadata buffers of the latest start that were not used because they were "
            "malformed: shorter than a record, a header length beyond the buffer, or flags "
            "announcing a PTS or SCR without its bytes. Their frames' metadata is None.")
        .def_prop_ro(
            "metadata_unmatched", [](uvc::Device& d) { return d.metadata_counts().unmatched; },
            "Frames of the latest start that no metadata buffer of the same sequence number "
            "met (their metadata is None), counted whether or not anyone took them.");
}

}  // namespace korvex
