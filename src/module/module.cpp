// The korvex extension module: registration of every type and function, in a fixed order.
#include <nanobind/stl/function.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdio>
#include <cstring>

#include <string>
#include <string_view>

#include "module/bindings.h"
#include "uvc/device_error.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace korvex {

namespace {

std::string fps_text(double fps) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", fps);
    return buf;
}

}  // namespace

std::string mode_repr(const uvc::Mode& m) {
    return "Mode(" + std::to_string(m.width) + "x" + std::to_string(m.height) + " " +
           format_name(m.format) + " " + fps_text(m.fps()) + " fps, interval " +
           std::to_string(m.interval_numerator) + "/" + std::to_string(m.interval_denominator) +
           ")";
}

namespace {

std::string device_info_repr(const uvc::DeviceInfo& d) {
    return "DeviceInfo(name='" + d.name + "', index=" + std::to_string(d.index) + ")";
}

std::string format_info_repr(const uvc::FormatInfo& f) {
    return std::to_string(f.width) + "x" + std::to_string(f.height) + "@" +
           std::to_string(f.fps) + "fps (" + format_name(f.format) + ")";
}

// Registered after everything else, so that the order of the types and functions before it stays
// as it always was.
void bind_mode(nb::module_& m) {
    nb::class_<uvc::Mode>(m, "Mode")
        .def_ro("width", &uvc::Mode::width, "Frame width in pixels")
        .def_ro("height", &uvc::Mode::height, "Frame height in pixels")
        .def_ro("format", &uvc::Mode::format, "Pixel format the driver delivers")
        .def_prop_ro("fps", &uvc::Mode::fps,
                     "Frames per second as a float (12.5 fps is not 12); 0.0 without an interval")
        .def_prop_ro(
            "interval",
            [](const uvc::Mode& m) {
                return std::make_tuple(m.interval_numerator, m.interval_denominator);
            },
            "Time per frame in seconds as the driver's (numerator, denominator) fraction")
        .def_prop_ro(
            "significant_bits", [](const uvc::Mode& m) { return uvc::significant_bits(m.format); },
            "Significant bits of each sample the mode's frames carry: 16, 12 or 10 for Y16, Y12 "
            "and Y10, 8 for every other format")
        .def(
            "__eq__",
            [](const uvc::Mode& a, const uvc::Mode& b) {
                return a.width == b.width && a.height == b.height && a.format == b.format &&
                       a.interval_numerator == b.interval_numerator &&
                       a.interval_denominator == b.interval_denominator;
            },
            nb::is_operator(), "Same size, format and interval")
        .def(
            "__hash__",
            [](const uvc::Mode& m) {
                return nb::hash(nb::make_tuple(m.width, m.height, static_cast<int>(m.format),
                                               m.interval_numerator, m.interval_denominator));
            },
            "Hash of size, format and interval")
        .def("__repr__", &mode_repr);
}

constexpr const char* kOutOfRange = "Device index out of range";

// How many cameras a fresh scan finds, and the nodes this user may not open, for the note of an
// index out of range.
std::string cameras_present() {
    std::vector<uvc::RefusedNode> refused;
    size_t count = 0;
    {
        nb::gil_scoped_release release;
        count = uvc::list_devices(refused).size();
    }
    std::string text = count == 0   ? std::string("No camera is present")
                       : count == 1 ? std::string("1 camera is present: index 0")
                                    : std::to_string(count) + " cameras are present: indexes 0 to " +
                                          std::to_string(count - 1);
    for (const uvc::RefusedNode& node : refused)
        text += "; passed over " + node.path + " (" + std::strerror(node.error) + "): " +
                permission_hint(node.path);
    return text;
}

void bind_device(nb::module_& m) {
    nb::class_<uvc::Device> device(m, "Device", nb::type_slots(device_type_slots()));
    hide_device_finalizer(device);
    device
        // start and stop wait for the device's lifecycle lock, and stop for the capture thread;
        // both do so detached, so a callback on that thread can always attach and finish.
        .def("start", &start_with_notes, "width"_a, "height"_a, "fps"_a,
             "capture_format"_a = uvc::Format::MJPEG, "output_format"_a = nb::none(),
             nb::lock_self(), "Start capturing")
        .def("stop", &uvc::Device::stop, nb::lock_self(),
             nb::call_guard<nb::gil_scoped_release>(), "Stop capturing")
        // No per-object lock: the device's queue is thread-safe by itself, and with many threads
        // polling one device the lock's hand-offs cut total throughput to a fraction of one
        // thread's.
        .def(
            "get_frame",
            [](uvc::Device& d) {
                std::shared_ptr<uvc::Frame> frame;
                {
                    nb::gil_scoped_release release;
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
             nb::call_guard<nb::gil_scoped_release>(), "Get list of FormatInfo")
        .def(
            "__enter__", [](std::shared_ptr<uvc::Device> self) { return self; },
            "Enter context manager")
        .def(
            "__exit__",
            [](uvc::Device& d, nb::handle, nb::handle, nb::handle) {
                if (d.is_running()) {
                    nb::gil_scoped_release release;
                    d.stop();
                }
            },
            nb::arg().none(), nb::arg().none(), nb::arg().none(), nb::lock_self(),
            "Exit context manager");
    bind_device_repr(device);
    bind_timestamps(device);
    bind_mjpeg(device);
    bind_stream(device);
    bind_controls(device);
    bind_waiting_async(device);
    bind_start_mode(device);
}

}  // namespace
}  // namespace korvex

NB_MODULE(korvex, m) {
    using namespace korvex;
    if (!compat::check_import()) throw nb::python_error();
    m.attr("__doc__") = "UVC camera library with hardware JPEG decoding";

    nb::enum_<uvc::Format> format(m, "Format");
    format.value("MJPEG", uvc::Format::MJPEG)
        .value("YUY2", uvc::Format::YUY2)
        .value("NV12", uvc::Format::NV12)
        .value("RGB", uvc::Format::RGB)
        .value("RGBA", uvc::Format::RGBA)
        .value("BGR", uvc::Format::BGR)
        .value("GREY", uvc::Format::GREY)
        .value("Y16", uvc::Format::Y16)
        .value("Y10", uvc::Format::Y10)
        .value("Y12", uvc::Format::Y12)
        .value("UYVY", uvc::Format::UYVY)
        .value("I420", uvc::Format::I420);
    // Members print as those of any standard enumeration, <Format.NV12: 2>.
    format.attr("__repr__") = nb::module_::import_("enum").attr("Enum").attr("__repr__");

    nb::class_<uvc::DeviceInfo>(m, "DeviceInfo")
        .def_ro("name", &uvc::DeviceInfo::name)
        .def_ro("unique_id", &uvc::DeviceInfo::unique_id)
        .def_ro("index", &uvc::DeviceInfo::index)
        .def("__repr__", &device_info_repr);

    nb::class_<uvc::FormatInfo>(m, "FormatInfo")
        .def_ro("width", &uvc::FormatInfo::width)
        .def_ro("height", &uvc::FormatInfo::height)
        .def_ro("fps", &uvc::FormatInfo::fps)
        .def_ro("format", &uvc::FormatInfo::format)
        .def("__repr__", &format_info_repr);

    bind_frame(m);
    bind_device(m);

    // Detached for the opens and ioctls of the scan, as get_supported_formats; attached again to
    // warn of the nodes this user may not open, which the list cannot show.
    m.def(
        "list_devices",
        []() {
            std::vector<uvc::RefusedNode> refused;
            std::vector<uvc::DeviceInfo> found;
            {
                nb::gil_scoped_release release;
                found = uvc::list_devices(refused);
            }
            warn_refused(refused);
            return found;
        },
        "List available UVC devices");
    m.def(
        "open",
        [](uint32_t index, std::optional<nb::object> on_connected,
           std::optional<nb::object> on_disconnected) {
            std::shared_ptr<uvc::Device> device;
            std::optional<std::string> out_of_range;
            try {
                // Detached: finding the index scans every node, as list_devices does.
                nb::gil_scoped_release release;
                device = uvc::open_device(index);
            } catch (const uvc::DeviceError&) {
                throw;
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()) != kOutOfRange) throw;
                out_of_range = e.what();
            }
            if (out_of_range) raise_with_note(PyExc_RuntimeError, *out_of_range, cameras_present());
            return adopt_device(std::move(device), std::move(on_connected),
                                std::move(on_disconnected));
        },
        "index"_a, "on_connected"_a = nb::none(), "on_disconnected"_a = nb::none(),
        "Open device by index");
    m.def(
        "open",
        [](const uvc::DeviceInfo& info, std::optional<nb::object> on_connected,
           std::optional<nb::object> on_disconnected) {
            std::shared_ptr<uvc::Device> device;
            {
                nb::gil_scoped_release release;
                device = uvc::open_device(info);
            }
            return adopt_device(std::move(device), std::move(on_connected),
                                std::move(on_disconnected));
        },
        "info"_a, "on_connected"_a = nb::none(), "on_disconnected"_a = nb::none(),
        "Open device by DeviceInfo");

    bind_mode(m);
    bind_errors(m);
    bind_identity(m);
    bind_control_class(m);
    bind_conversion(m);
    bind_now(m);
    bind_permission_warning(m);

    register_shutdown_hook();

    m.attr("__version__") = KORVEX_VERSION;

    // The classes written in Python live in submodules beside this extension, imported on first
    // use: `import korvex` then needs nothing but NumPy, and their optional dependencies (PyAV)
    // only when used.
    m.def(
        "__getattr__",
        [](nb::str name) -> nb::object {
            if (std::string_view(name.c_str()) == "Recorder") {
                return nb::module_::import_("korvex.record").attr("Recorder");
            }
            throw nb::attribute_error(
                ("module 'korvex' has no attribute '" + std::string(name.c_str()) + "'").c_str());
        },
        "name"_a, "The module's attributes defined in Python submodules (Recorder: korvex.record)");
}
