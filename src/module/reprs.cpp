// How a device and a frame print: what someone looking at one in a log or at the prompt wants to
// know first.
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "module/bindings.h"

namespace korvex {

namespace {

// A name from the driver, quoted as Python quotes a str; bytes that are not UTF-8 are shown as
// the escapes os.fsdecode gives them rather than raising: a repr must not fail on an odd name.
std::string quoted(const std::string& text) {
    nb::object s = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                  "surrogateescape"));
    if (!s.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(nb::repr(s));
}

// The mode and the error are read under the device's frame lock, which is never held across a
// wait: safe while attached.
std::string device_repr(uvc::Device& d) {
    const uvc::DeviceInfo& info = d.info();
    std::string text = "Device(node=" + quoted(info.unique_id) + ", name=" + quoted(info.name) +
                       ", running=" + (d.is_running() ? "True" : "False");
    if (const std::optional<uvc::Mode> mode = d.mode()) text += ", mode=" + mode_repr(*mode);
    if (const std::optional<std::string> error = d.error()) text += ", error=" + quoted(*error);
    return text + ")";
}

std::string frame_repr(const uvc::Frame& f) {
    return "Frame(" + std::to_string(f.get_width()) + "x" + std::to_string(f.get_height()) + " " +
           format_name(f.get_format()) + ", sequence=" + std::to_string(f.sequence) +
           ", timestamp=" + std::to_string(f.get_timestamp()) + ")";
}

}  // namespace

void bind_device_repr(nb::class_<uvc::Device>& device) { device.def("__repr__", &device_repr); }

void bind_frame_repr(nb::class_<uvc::Frame>& frame) { frame.def("__repr__", &frame_repr); }

}  // namespace korvex
