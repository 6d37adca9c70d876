// A camera's identity on DeviceInfo, and opening a camera by the text that names it.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "module/bindings.h"

namespace korvex {

// The text that names a camera for open(). It matches only in the binding library's second,
// converting pass over the overloads, so that the index overload keeps every string it always
// took: open("1") opens index 1, as int("1") converts; only a text that is no index reaches here.
struct CameraText {
    std::string text;
};

}  // namespace korvex

namespace nanobind::detail {

template <>
struct type_caster<korvex::CameraText> {
    NB_TYPE_CASTER(korvex::CameraText, const_name("str"))

    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
        if (!(flags & static_cast<uint8_t>(cast_flags::convert)) || !PyUnicode_Check(src.ptr()))
            return false;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
        if (!data) {
            PyErr_Clear();
            return false;
        }
        value.text.assign(data, static_cast<size_t>(size));
        return true;
    }

    static handle from_cpp(const korvex::CameraText& v, rv_policy, cleanup_list*) noexcept {
        return PyUnicode_FromStringAndSize(v.text.data(), static_cast<Py_ssize_t>(v.text.size()));
    }
};

}  // namespace nanobind::detail

namespace korvex {

using namespace nb::literals;

namespace {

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
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::setattr(cls, name, property(fget));
}

}  // namespace

void bind_identity(nb::module_& m) {
    nb::handle cls = nb::type<uvc::DeviceInfo>();
    add_property(
        cls, "driver", [](const uvc::DeviceInfo& d) { return text_or_none(d.driver); },
        "Name of the kernel driver (VIDIOC_QUERYCAP), e.g. 'uvcvideo'; None if it gave none");
    add_property(
        cls, "bus_info", [](const uvc::DeviceInfo& d) { return text_or_none(d.bus_info); },
        "Where the camera sits on its bus as the driver says (VIDIOC_QUERYCAP), e.g. "
        "'usb-0000:00:14.0-1.2'; None if it gave none");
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

    // Detached: a fresh scan opens every node.
    m.def(
        "open",
        [](const CameraText& text, std::optional<nb::object> on_connected,
           std::optional<nb::object> on_disconnected) {
            std::shared_ptr<uvc::Device> device;
            {
                nb::gil_scoped_release release;
                device = uvc::open_device(uvc::find_device(text.text));
            }
            return adopt_device(std::move(device), std::move(on_connected),
                                std::move(on_disconnected));
        },
        "text"_a, "on_connected"_a = nb::none(), "on_disconnected"_a = nb::none(),
        "Open the camera that text names, found by a fresh scan: its node path ('/dev/video2'), "
        "a /dev/v4l/by-id or /dev/v4l/by-path link to it, or its DeviceInfo.stable_id. Raises "
        "ValueError naming the text when no camera present matches");
}

}  // namespace korvex
