// A camera as the list describes it (DeviceInfo, with its identity), and the two views of what it
// offers: FormatInfo, as get_supported_formats lists it, and Mode, as modes() lists it.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <optional>
#include <string>

#include "module/bindings.h"
#include "uvc/text.h"

namespace korvex {

namespace {

std::string device_info_repr(const uvc::DeviceInfo& d) {
    return "DeviceInfo(name='" + d.name + "', index=" + std::to_string(d.index) + ")";
}

// Gives, for example, 1280x720@30fps followed by the format's name in brackets. The rate is the
// fps field alone; the exact interval is shown only by mode_repr.
std::string format_info_repr(const uvc::FormatInfo& f) {
    return std::to_string(f.width) + "x" + std::to_string(f.height) + "@" + std::to_string(f.fps) +
           "fps (" + format_name(f.format) + ")";
}

// Used for fields where an empty string means that there is no value, so that Python code can test
// for None and never meets ''.
std::optional<std::string> text_or_none(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// DeviceInfo was registered with its own members before anything else; these join them as
// properties of the same class.
template <class Getter>
void add_property(nb::handle cls, const char* name, Getter getter, const char* doc) {
    // The docstring goes on the getter, where the stub generator looks, and the property takes
    // it from there.
    nb::object fget = nb::cpp_function(getter, nb::name(name), nb::is_method(), doc);
    // Python's own property type, called with a getter only, so assigning to the attribute raises
    // AttributeError. nb::is_method above marks the first argument as self, and the property keeps
    // the getter alive for as long as the class holds it.
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::setattr(cls, name, property(fget));
}

}  // namespace

// Shows both the rate and the raw fraction, because modes that compare unequal in Python may run
// at the same rate: 1/25 and 2/50 differ here only in the interval. The warnings and errors of the
// Device type use this text too, so a change shows up there as well.
std::string mode_repr(const uvc::Mode& m) {
    return "Mode(" + std::to_string(m.width) + "x" + std::to_string(m.height) + " " +
           format_name(m.format) + " " + uvc::decimal(m.fps()) + " fps, interval " +
           std::to_string(m.interval_numerator) + "/" + std::to_string(m.interval_denominator) +
           ")";
}

// Registers only the plain members; bind_device_identity adds the rest to the same class later and
// relies on this having run.
void bind_device_info(nb::module_& m) {
    nb::class_<uvc::DeviceInfo>(m, "DeviceInfo")
        .def_ro("name", &uvc::DeviceInfo::name)
        .def_ro("unique_id", &uvc::DeviceInfo::unique_id)
        .def_ro("index", &uvc::DeviceInfo::index)
        .def("__repr__", &device_info_repr);
}

void bind_format_info(nb::module_& m) {
    nb::class_<uvc::FormatInfo>(m, "FormatInfo")
        .def_ro("width", &uvc::FormatInfo::width)
        .def_ro("height", &uvc::FormatInfo::height)
        .def_ro("fps", &uvc::FormatInfo::fps)
        .def_ro("format", &uvc::FormatInfo::format)
        .def("__repr__", &format_info_repr);
}

// Mode is read-only and has both __eq__ and __hash__, so it can be put in a set or used as a dict
// key; the two must go on using the same fields.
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
                // The terms are given as stored, without reducing them: 2/50 stays (2, 50).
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
                // Compares the fraction term by term, so 1/25 and 2/50 are unequal although they
                // last equally long. Comparing by value here would also need a reduced fraction in
                // __hash__, since equal objects must have equal hashes. nb::is_operator makes a
                // comparison with another type return NotImplemented, so mode == 3 is False and
                // not a TypeError.
                return a.width == b.width && a.height == b.height && a.format == b.format &&
                       a.interval_numerator == b.interval_numerator &&
                       a.interval_denominator == b.interval_denominator;
            },
            nb::is_operator(), "Same size, format and interval")
        .def(
            "__hash__",
            [](const uvc::Mode& m) {
                // Hashes a tuple of the five fields that __eq__ compares. A field used here but
                // not there would give equal modes different hashes and break lookups in sets and
                // dicts. The format goes in as an int, which needs no Python enum object.
                return nb::hash(nb::make_tuple(m.width, m.height, static_cast<int>(m.format),
                                               m.interval_numerator, m.interval_denominator));
            },
            "Hash of size, format and interval")
        .def("__repr__", &mode_repr);
}

void bind_device_identity() {
    // Looks up the class that bind_device_info registered, so that function has to run first: for
    // an unregistered type nb::type gives a null handle, and there would be no class to set the
    // properties on.
    nb::handle cls = nb::type<uvc::DeviceInfo>();
    // driver and bus_info pass through text_or_none, which turns the driver's empty string into
    // None.
    add_property(
        cls, "driver", [](const uvc::DeviceInfo& d) { return text_or_none(d.driver); },
        "Name of the kernel driver (VIDIOC_QUERYCAP), e.g. 'uvcvideo'; None if it gave none");
    add_property(
        cls, "bus_info", [](const uvc::DeviceInfo& d) { return text_or_none(d.bus_info); },
        "Where the camera sits on its bus as the driver says (VIDIOC_QUERYCAP), e.g. "
        "'usb-0000:00:14.0-1.2'; None if it gave none");
    // From here on the getters return the field as it is, with no check for an empty value.
    add_property(
        cls, "vendor_id", [](const uvc::DeviceInfo& d) { return d.vendor_id; },
        "USB vendor id (from sysfs) as an int; None for a camera that is not on USB");
    add_property(
        cls, "product_id", [](const uvc::DeviceInfo& d) { return d.product_id; },
        "USB product id (from sysfs) as an int; None for a camera that is not on USB");
    add_property(
        cls, "serial", [](const uvc::DeviceInfo& d) { return d.serial; },
        "USB serial number (from sysfs); None when the camera has none. Bytes outside printable "
        "ASCII are shown as '_'");
    add_property(
        cls, "by_id", [](const uvc::DeviceInfo& d) { return d.by_id; },
        "The /dev/v4l/by-id link udev made to the node, or None");
    add_property(
        cls, "by_path", [](const uvc::DeviceInfo& d) { return d.by_path; },
        "The /dev/v4l/by-path link udev made to the node, or None");
    add_property(
        cls, "stable_id", [](const uvc::DeviceInfo& d) { return d.stable_id; },
        "An id that stays the same when the camera is unplugged and plugged back and across "
        "reboots, and differs between identical cameras on different ports; pass it to "
        "korvex.open(). For a USB camera with a serial number it is built from the vendor and "
        "product ids, the serial number, the interface number and the node's index "
        "('usb:046d:0825:serial=ABC123:if=00:index=0'), so it holds in any port; without a "
        "serial number (or when two cameras present share one) the port path of bus_info takes "
        "the serial's place ('usb:046d:0825:port=0000:00:14.0-1.2:if=00:index=0'), so it holds "
        "in the same port. Any other camera: driver, bus_info and the node's index "
        "('vivid:platform:vivid-000:index=0')");
}

}  // namespace korvex
