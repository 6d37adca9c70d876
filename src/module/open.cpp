// Finding cameras and opening them from Python: korvex.list_devices and the three ways of
// korvex.open (by index, by DeviceInfo, by the text that names a camera).
#include <nanobind/stl/function.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/bindings.h"
#include "uvc/device_error.h"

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

constexpr const char* kOutOfRange = "Device index out of range";

// How many cameras a fresh scan finds, and the nodes this user may not open, for the note of an
// index out of range.
std::string cameras_present() {
    std::vector<uvc::RefusedNode> refused;
    size_t count = 0;
    {
        Detached release;
        count = uvc::list_devices(refused).size();
    }
    std::string text = count == 0 ? std::string("No camera is present")
                       : count == 1
                           ? std::string("1 camera is present: index 0")
                           : std::to_string(count) + " cameras are present: indexes 0 to " +
                                 std::to_string(count - 1);
    for (const uvc::RefusedNode& node : refused)
        text += "; passed over " + node.path + " (" + std::strerror(node.error) +
                "): " + permission_hint(node.path);
    return text;
}

// An open's callables as Python passes them: None or absent for no callback.
using Callback = std::optional<nb::object>;

// Finds and opens the camera detached (a find may scan every node), then gives it its Python face
// with the callables as its hot-plug callbacks.
template <class Open>
std::shared_ptr<uvc::Device> open_with_callbacks(Open open, Callback on_connected,
                                                 Callback on_disconnected) {
    std::shared_ptr<uvc::Device> device;
    {
        Detached release;
        device = open();
    }
    return adopt_device(std::move(device), std::move(on_connected), std::move(on_disconnected));
}

}  // namespace

void bind_open(nb::module_& m) {
    // Detached for the opens and ioctls of the scan, as get_supported_formats; attached again to
    // warn of the nodes this user may not open, which the list cannot show.
    m.def(
        "list_devices",
        []() {
            std::vector<uvc::RefusedNode> refused;
            std::vector<uvc::DeviceInfo> found;
            {
                Detached release;
                found = uvc::list_devices(refused);
            }
            warn_refused(refused);
            return found;
        },
        "List available UVC devices");
    m.def(
        "open",
        [](uint32_t index, Callback on_connected, Callback on_disconnected) {
            try {
                return open_with_callbacks([index] { return uvc::open_device(index); },
                                           std::move(on_connected), std::move(on_disconnected));
            } catch (const uvc::DeviceError&) {
                throw;
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()) != kOutOfRange) throw;
                raise_with_note(PyExc_RuntimeError, e.what(), cameras_present());
            }
        },
        "index"_a, "on_connected"_a = nb::none(), "on_disconnected"_a = nb::none(),
        "Open device by index");
    m.def(
        "open",
        [](const uvc::DeviceInfo& info, Callback on_connected, Callback on_disconnected) {
            return open_with_callbacks([&info] { return uvc::open_device(info); },
                                       std::move(on_connected), std::move(on_disconnected));
        },
        "info"_a, "on_connected"_a = nb::none(), "on_disconnected"_a = nb::none(),
        "Open device by DeviceInfo");
}

void bind_open_text(nb::module_& m) {
    m.def(
        "open",
        [](const CameraText& text, Callback on_connected, Callback on_disconnected) {
            return open_with_callbacks(
                [&text] { return uvc::open_device(uvc::find_device(text.text)); },
                std::move(on_connected), std::move(on_disconnected));
        },
        "text"_a, "on_connected"_a = nb::none(), "on_disconnected"_a = nb::none(),
        "Open the camera that text names, found by a fresh scan: its node path ('/dev/video2'), "
        "a /dev/v4l/by-id or /dev/v4l/by-path link to it, or its DeviceInfo.stable_id. Raises "
        "ValueError naming the text when no camera present matches");
}

}  // namespace korvex
