// korvex.CameraGroup, frames of several cameras matched by time, and korvex.FrameSet, one frame
// of each camera.
//
// The matching lives in the camera model (uvc/camera_group.h), not in Python: the frames the
// group passes over never become Python objects, the waiters sleep in poll(2) detached from the
// interpreter, and the group's state is guarded by its own mutex, so that any number of threads
// of a free-threaded interpreter may wait on one group without a lock of Python's.
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module/bindings.h"
#include "uvc/camera_group.h"
#include "uvc/text.h"

namespace korvex {

using namespace nb::literals;

namespace {

// The Python face of a group: the Python devices it holds alive (their C++ devices are the
// group's, unowned), then the group, destroyed first so that it lets go of their notifiers
// while they exist.
//
// Threading: both members are set once, at construction; the group is thread-safe by itself.
struct PyCameraGroup {
    std::vector<nb::object> devices;
    std::unique_ptr<uvc::CameraGroup> group;
};

// What CameraGroup.frames() returns. Holds the Python group, so that it lives while iterated.
//
// Threading: several threads may share one iterator; each set still goes to one of them, and
// once one of them sees the end, every later call ends too.
struct FrameSetIterator {
    nb::object owner;
    PyCameraGroup* group;
    Timeout timeout;
    std::atomic<bool> ended{false};
};

// The group a Python group stands for; RuntimeError once the collector has cleared it (an
// object of cyclic garbage that a finalizer brought back).
uvc::CameraGroup& live(PyCameraGroup& g) {
    if (!g.group) throw std::runtime_error("This CameraGroup was cleared by the garbage collector");
    return *g.group;
}

// The group's part in garbage collection: it holds its Python devices, and a device's callback
// may refer back to the group (a closure that waits on it), which closes a cycle the collector
// must see through. Cleared, the group lets go of its devices' notifiers first, while the
// devices are still held.
int group_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    for (const nb::object& device : nb::inst_ptr<PyCameraGroup>(self)->devices)
        Py_VISIT(device.ptr());
    return 0;
}

int group_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    PyCameraGroup* g = nb::inst_ptr<PyCameraGroup>(self);
    g->group.reset();
    std::vector<nb::object> devices = std::move(g->devices);
    g->devices.clear();
    return 0;
}

PyType_Slot g_group_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(group_traverse)},
                               {Py_tp_clear, reinterpret_cast<void*>(group_clear)},
                               {0, nullptr}};

// A tolerance in seconds as Python gives it, in microseconds; None stays none.
std::optional<uint64_t> parse_tolerance(nb::handle tolerance) {
    if (tolerance.is_none()) return std::nullopt;
    const double seconds = parse_seconds(tolerance, "tolerance");
    // About a century: any frames fit; beyond it the microseconds would not fit 64 bits.
    if (seconds >= 3.0e9) return uint64_t{3'000'000'000} * 1'000'000u;
    return static_cast<uint64_t>(std::llround(seconds * 1e6));
}

std::string seconds_text(uint64_t us) { return uvc::decimal(static_cast<double>(us) / 1e6); }

using Outcome = uvc::CameraGroup::Outcome;

// As a device's wait: on the main thread in slices with Python's signal handlers run between
// them (an exception one raises ends the wait), elsewhere in one piece; detached either way.
Outcome wait_group_detached(uvc::CameraGroup& group, Timeout timeout, uvc::FrameSet& set) {
    if ((timeout && *timeout == std::chrono::nanoseconds::zero()) || !signals_come_here()) {
        Detached release;
        return group.wait(timeout, set);
    }
    Outcome outcome = Outcome::TimedOut;
    (void)wait_in_signal_slices(timeout, [&](std::chrono::nanoseconds slice) {
        Detached release;
        outcome = group.wait(slice, set);
        return outcome != Outcome::TimedOut;
    });
    return outcome;
}

nb::object wait_for_set(PyCameraGroup& g, Timeout timeout) {
    uvc::FrameSet set;
    if (wait_group_detached(live(g), timeout, set) != Outcome::Set) return nb::none();
    return nb::cast(std::move(set));
}

nb::tuple frames_of(const uvc::FrameSet& s) {
    nb::list frames;
    for (const std::shared_ptr<uvc::Frame>& f : s.frames) frames.append(nb::cast(f));
    return nb::tuple(frames);
}

std::string frame_set_repr(const uvc::FrameSet& s) {
    std::string counts;
    for (size_t i = 0; i < s.passed_over.size(); ++i)
        counts += (i ? ", " : "") + std::to_string(s.passed_over[i]);
    if (s.passed_over.size() == 1) counts += ",";
    return "FrameSet(" + std::to_string(s.frames.size()) +
           " frames, skew=" + seconds_text(s.skew_us) + " s, passed_over=(" + counts + "), by " +
           (s.by_exposure ? "exposure_time" : "timestamp") + ")";
}

constexpr const char* kGroupDoc =
    "Frames of several cameras that belong together: CameraGroup(devices, tolerance=None).\n\n"
    "`devices` are started Devices (any iterable of them, in the order the sets give their "
    "frames); `tolerance` is how far apart, in seconds, the frames of one set may lie (None: "
    "half the longest frame interval of the devices' modes, recomputed when one of them is "
    "started again). wait() and frames() hand out FrameSets: one frame of each camera, all "
    "taken within the tolerance of each other, by Frame.timestamp (by the start of exposure "
    "where every frame of the group carries it). A camera that drops a frame makes the set "
    "wait for its next frame that fits: a frame whose partners never came is passed over and "
    "counted in FrameSet.passed_over, never paired across the gap. Sets come in the order of "
    "their moments; no frame is in two of them. The group holds at most 16 frames of each "
    "camera while its partners are awaited (the oldest is passed over beyond that).\n\n"
    "The group takes every frame of its devices from its making on (a frame waiting then is "
    "its first). A device in a group should be read by the group alone: a frame taken "
    "elsewhere (get_frame, wait_frame, frames, the async waits, another group) never reaches "
    "the group, so that frame is in no set and not counted in passed_over, and the group "
    "pairs the frames it does get (its sets still lie within the tolerance).\n\n"
    "Free-running cameras start their frames at moments of their own: two of them always have "
    "frames within half an interval of each other, but three or more may have none, and for "
    "those a tolerance of one frame interval pairs each frame with the nearest of each other "
    "camera.\n\n"
    "Raises ValueError naming the device for an empty list, a device given twice, a device "
    "that is not running, and (without a tolerance) a mode without a frame interval; TypeError "
    "for anything but Devices, ValueError for a negative or NaN tolerance.\n\n"
    "Threading: wait, frames and every property may be called from any thread, any number at "
    "once; each set goes to one caller. The group keeps its devices alive; a group kept alive only "
    "by its devices' own callbacks (a callback that waits on it) is collected by gc like any "
    "cycle of objects.";

}  // namespace

void bind_camera_group(nb::module_& m) {
    nb::class_<uvc::FrameSet>(m, "FrameSet",
                              "One frame of each camera of a CameraGroup, in the group's order: "
                              "a sequence (len, indexing, iteration, unpacking: `left, right = "
                              "group.wait()`), with how far apart its frames lie (skew) and how "
                              "many frames of each camera were passed over since the previous "
                              "set (passed_over).\n\n"
                              "Threading: a set never changes; read it from any thread.")
        .def(
            "__len__", [](const uvc::FrameSet& s) { return s.frames.size(); },
            "The number of cameras (frames) in the set")
        .def(
            "__getitem__",
            [](const uvc::FrameSet& s, Py_ssize_t i) {
                const auto n = static_cast<Py_ssize_t>(s.frames.size());
                if (i < 0) i += n;
                if (i < 0 || i >= n) throw nb::index_error("FrameSet index out of range");
                return s.frames[static_cast<size_t>(i)];
            },
            "The frame of the group's camera at that position (negative: from the end)")
        .def(
            "__iter__", [](const uvc::FrameSet& s) { return nb::iter(frames_of(s)); },
            nb::sig("def __iter__(self) -> collections.abc.Iterator[Frame]"),
            "The frames in the group's order of cameras")
        .def_prop_ro("frames", &frames_of, nb::sig("def frames(self, /) -> tuple[Frame, ...]"),
                     "The frames as a tuple, in the group's order of cameras")
        .def_prop_ro(
            "skew", [](const uvc::FrameSet& s) { return static_cast<double>(s.skew_us) / 1e6; },
            "How far apart the set's frames lie, in seconds: the latest frame's moment minus the "
            "earliest's (by exposure time or timestamp, as matched_by says); at most the group's "
            "tolerance")
        .def_prop_ro(
            "passed_over",
            [](const uvc::FrameSet& s) {
                nb::list counts;
                for (const uint64_t c : s.passed_over) counts.append(c);
                return nb::tuple(counts);
            },
            nb::sig("def passed_over(self, /) -> tuple[int, ...]"),
            "For each camera, how many of its frames since the previous set (since the group was "
            "made, for the first) are in no set: those the group took and could not match, and "
            "those the device lost before the group took the next (what Frame.dropped counts). "
            "With the group as its devices' only reader, each count is the gap in that camera's "
            "sequence numbers since its frame of the previous set")
        .def_prop_ro(
            "matched_by",
            [](const uvc::FrameSet& s) {
                return std::string(s.by_exposure ? "exposure_time" : "timestamp");
            },
            "Which moment of the frames was compared: \"exposure_time\" where every frame the "
            "group held carried one, else \"timestamp\"")
        .def("__repr__", &frame_set_repr);

    nb::class_<PyCameraGroup> group(m, "CameraGroup", kGroupDoc, nb::type_slots(g_group_slots));
    nb::class_<FrameSetIterator>(group, "FrameSetIterator",
                                 "Iterator over the sets of a group; see CameraGroup.frames()")
        .def(
            "__iter__", [](nb::handle self) { return nb::borrow(self); }, "Return self")
        .def(
            "__next__",
            [](FrameSetIterator& it) -> nb::object {
                if (it.ended.load()) throw nb::stop_iteration();
                nb::object set;
                try {
                    set = wait_for_set(*it.group, it.timeout);
                } catch (nb::python_error&) {
                    // A signal handler's exception (KeyboardInterrupt): the group goes on, and so
                    // may the iteration.
                    throw;
                } catch (...) {
                    it.ended.store(true);
                    throw;
                }
                if (set.is_none()) {
                    it.ended.store(true);
                    throw nb::stop_iteration();
                }
                return set;
            },
            nb::sig("def __next__(self) -> FrameSet"),
            "The next set, as CameraGroup.wait gives it; ends where wait returns None");

    group
        .def(
            "__init__",
            [](PyCameraGroup* self, nb::handle devices, nb::handle tolerance) {
                std::vector<nb::object> owners;
                std::vector<uvc::Device*> raw;
                for (nb::handle item : nb::iter(devices)) {
                    if (!nb::isinstance<uvc::Device>(item))
                        throw nb::type_error(("CameraGroup takes Devices, not " +
                                              std::string(nb::type_name(item.type()).c_str()))
                                                 .c_str());
                    owners.push_back(nb::borrow(item));
                    raw.push_back(nb::cast<uvc::Device*>(item));
                }
                const std::optional<uint64_t> limit = parse_tolerance(tolerance);
                std::unique_ptr<uvc::CameraGroup> made;
                {
                    Detached release;
                    made = std::make_unique<uvc::CameraGroup>(std::move(raw), limit);
                }
                new (self) PyCameraGroup{std::move(owners), std::move(made)};
            },
            "devices"_a, "tolerance"_a = nb::none(),
            nb::sig("def __init__(self, devices: collections.abc.Iterable[Device], tolerance: "
                    "float | None = None) -> None"),
            "Make a group of started devices; see the class's documentation")
        .def(
            "wait",
            [](PyCameraGroup& g, nb::handle timeout) {
                return wait_for_set(g, parse_timeout(timeout));
            },
            "timeout"_a = nb::none(),
            nb::sig("def wait(self, timeout: float | None = None) -> FrameSet | None"),
            "Wait for the next set and take it: one frame of each camera, all within the "
            "tolerance of each other.\n\n"
            "Waits at most `timeout` seconds (None: no limit) without using the processor and "
            "without holding the interpreter. Returns None when the time is up, and at once when "
            "a device of the group is not running (stopped from another thread, say); a device "
            "started again is followed into its new stream. Raises as Device.wait_frame does "
            "when a device's stream dies (korvex.DeviceError with the errno, or RuntimeError), "
            "and korvex.DeviceError (errno ENODEV, \"Camera unplugged: \" and the node) when a "
            "camera of the group leaves, waking every waiter; with the device's "
            "resume_on_reconnect on, the wait goes on into the resumed stream instead. On the "
            "main thread the wait runs Python's signal handlers as they come (within about 50 "
            "ms), so that Ctrl-C raises KeyboardInterrupt and leaves the group usable. A negative "
            "or NaN `timeout` raises ValueError, one that is not a number TypeError.")
        .def(
            "frames",
            [](nb::handle self, nb::handle timeout) {
                // Everything that can throw before the iterator holds the group.
                PyCameraGroup* g = nb::cast<PyCameraGroup*>(self);
                const Timeout limit = parse_timeout(timeout);
                auto* it = new FrameSetIterator{nb::borrow(self), g, limit};
                return nb::cast(it, nb::rv_policy::take_ownership);
            },
            "timeout"_a = nb::none(),
            nb::sig("def frames(self, timeout: float | None = None) -> "
                    "collections.abc.Iterator[FrameSet]"),
            "Iterate over sets as they come: `for left, right in group.frames(): ...`.\n\n"
            "Each step is a wait(timeout). The iteration ends when a device of the group stops "
            "or no set comes within `timeout` seconds (None: no limit), and raises as wait does "
            "(a stream that dies, a camera unplugged). Ctrl-C raises KeyboardInterrupt from a "
            "step as from wait.")
        .def_prop_ro(
            "devices",
            [](PyCameraGroup& g) {
                nb::list list;
                for (const nb::object& d : g.devices) list.append(d);
                return nb::tuple(list);
            },
            nb::for_getter(nb::sig("def devices(self, /) -> tuple[Device, ...]")),
            "The group's devices, in the order its sets give their frames")
        .def_prop_ro(
            "tolerance",
            [](PyCameraGroup& g) { return static_cast<double>(live(g).tolerance_us()) / 1e6; },
            "How far apart, in seconds, the frames of one set may lie: the tolerance given, or "
            "half the longest frame interval of the devices' modes")
        .def("__repr__", [](PyCameraGroup& g) {
            std::string nodes;
            for (const nb::object& d : g.devices)
                nodes += (nodes.empty() ? "'" : ", '") +
                         nb::cast<uvc::Device&>(d).info().unique_id + "'";
            return "CameraGroup([" + nodes +
                   "], tolerance=" + seconds_text(live(g).tolerance_us()) + ")";
        });
}

}  // namespace korvex
