// korvex.DeviceError: a RuntimeError that also tells the errno behind a device's failure.
#include <nanobind/stl/string.h>

#include <cstring>
#include <string>

#include "module/bindings.h"
#include "uvc/device_error.h"

namespace korvex {

namespace {

constexpr const char* kDeviceErrorDoc =
    "A device step that failed with an errno: a RuntimeError whose message is the step's own, "
    "with the errno in `errno`, its text in `strerror`, and a note in the traceback showing both";

// The message stays the library's; the cause rides along as attributes and a note, as OSError
// shows it.
void translate_device_error(const std::exception_ptr& p, void* payload) {
    try {
        std::rethrow_exception(p);
    } catch (const uvc::DeviceError& e) {
        nb::handle type(static_cast<PyObject*>(payload));
        const int error = e.error();
        // glibc answers every known errno with a constant string, on any thread.
        const std::string text = std::strerror(error);
        try {
            nb::object exc = type(e.what());
            exc.attr("errno") = error;
            exc.attr("strerror") = text;
            exc.attr("add_note")("[Errno " + std::to_string(error) + "] " + text);
            PyErr_SetObject(type.ptr(), exc.ptr());
        } catch (nb::python_error& failed) {
            failed.restore();
        } catch (const std::exception&) {
            // Out of memory, say: the message and type at least.
            PyErr_SetString(type.ptr(), e.what());
        }
    }
}

}  // namespace

void bind_errors(nb::module_& m) {
    nb::dict attributes;
    attributes["errno"] = nb::none();
    attributes["strerror"] = nb::none();
    PyObject* type = PyErr_NewExceptionWithDoc("korvex.DeviceError", kDeviceErrorDoc,
                                               PyExc_RuntimeError, attributes.ptr());
    if (type == nullptr) throw nb::python_error();
    // The module holds one reference; the translator's is never given back, so the type outlives
    // every exception that could still be translated.
    m.attr("DeviceError") = nb::handle(type);
    nb::register_exception_translator(translate_device_error, type);
}

}  // namespace korvex
