// Camera controls in Python: the Control class, and Device.controls, get_control and set_control.
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <cstdio>
#include <map>
#include <string>
#include <variant>

#include "module/bindings.h"
#include "uvc/control.h"
#include "uvc/device_error.h"

namespace korvex {

using namespace nb::literals;

namespace {

// Translates between Python objects and the backend's plain control values, and binds the control
// calls and the read-only class that describes a control. A call on a device first reads its
// Python arguments with key_of and request_of while attached, then runs the backend through
// detached(), and only afterwards turns the result into a Python object with to_python. That order
// matters because the backend call runs without the interpreter and so must touch nothing but C++
// values. Backend errors take the same way back: detached() maps them to Python exception types.
nb::object to_python(const uvc::ControlValue& v) {
    if (const auto* b = std::get_if<bool>(&v)) return nb::bool_(*b);
    if (const auto* i = std::get_if<int64_t>(&v)) return nb::int_(*i);
    // Bytes that are not valid UTF-8 become U+FFFD instead of raising, so one badly encoded string
    // cannot make reading a control fail.
    if (const auto* s = std::get_if<std::string>(&v))
        return nb::steal(
            PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace"));
    return nb::none();
}

// Reads the type's __name__ as an ordinary attribute, which needs no access to the type object's
// fields and gives the bare name, such as 'float', without its module.
std::string type_name_of(nb::handle h) {
    return nb::cast<std::string>(
        nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))).attr("__name__"));
}

// Attached: reads the Python value into what the backend checks against the control.
uvc::ControlRequest request_of(nb::handle value) {
    using K = uvc::ControlRequest::Kind;
    uvc::ControlRequest r;
    // Filled in before the kind is chosen, so that every request carries it, also one of kind
    // Other, which has no value to show.
    r.type_name = type_name_of(value);
    if (value.is_none()) {
        r.kind = K::None;
    } else if (PyBool_Check(value.ptr())) {
        // Tested before the integers because Python's bool is a subclass of int: PyLong_Check
        // accepts True, which would otherwise arrive as the integer 1.
        r.kind = K::Bool;
        r.boolean = value.ptr() == Py_True;
    } else if (PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr())) {
        // Takes int and anything with __index__, such as NumPy integers. A float has no __index__,
        // so 2.0 ends as Other and is not truncated here.
        nb::object number = nb::steal(PyNumber_Index(value.ptr()));
        if (!number.is_valid()) throw nb::python_error();
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        // An overflow sets no Python exception, so it is told apart by the flag alone. The number
        // is kept as text: 2**63 gives IntTooBig with "9223372036854775808".
        if (overflow != 0) {
            r.kind = K::IntTooBig;
            r.text = nb::cast<std::string>(nb::str(number));
        } else {
            // -1 is both a legal value and the error return; only a pending exception tells the
            // two apart.
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            r.kind = K::Int;
            r.integer = v;
        }
    } else if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        // The buffer belongs to the str object, so the text is copied out with its explicit size,
        // which also keeps embedded NUL characters. A str with lone surrogates has no UTF-8 form
        // and raises here.
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (!data) throw nb::python_error();
        r.kind = K::Str;
        r.text.assign(data, static_cast<size_t>(size));
    } else {
        r.kind = K::Other;
    }
    return r;
}

// Turns a name or id into the backend's key. A str passes through unchecked, leaving the lookup to
// the backend, while an integer must fit the 32-bit id. A bool is refused although it is an int,
// since True would otherwise mean id 1.
uvc::ControlKey key_of(nb::handle key) {
    if (PyBool_Check(key.ptr()) ||
        !(PyLong_Check(key.ptr()) || PyIndex_Check(key.ptr()) || PyUnicode_Check(key.ptr())))
        throw nb::type_error(
            ("A control is named by its name (str) or id (int), not " + type_name_of(key)).c_str());
    if (PyUnicode_Check(key.ptr())) return nb::cast<std::string>(key);
    nb::object number = nb::steal(PyNumber_Index(key.ptr()));
    if (!number.is_valid()) throw nb::python_error();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // Checked before the narrowing cast below: 4294967297 would wrap to id 1 and address another
    // control. A number outside the range is reported like an unknown control, with KeyError, not
    // as an overflow.
    if (overflow != 0 || v < 0 || v > UINT32_MAX) {
        // No control has such an id.
        throw nb::key_error(("No control " + nb::cast<std::string>(nb::str(number))).c_str());
    }
    return static_cast<uint32_t>(v);
}

// Runs f detached and turns the backend's control errors into the Python errors a caller expects.
template <class F>
auto detached(F&& f) {
    try {
        // Lives inside the try block, so unwinding destroys it before a handler runs: the handlers
        // are attached again. The return value is built before it is destroyed, so f must return
        // plain C++ data, not Python objects.
        Detached release;
        return f();
    } catch (const uvc::ControlError& e) {
        // Only ControlError is translated; any other exception from f passes through unchanged.
        switch (e.kind()) {
            case uvc::ControlError::Kind::Unknown: throw nb::key_error(e.what());
            case uvc::ControlError::Kind::WrongType: throw nb::type_error(e.what());
            case uvc::ControlError::Kind::OutOfRange: throw nb::value_error(e.what());
            default:
                // A refusal or a camera gone: korvex.DeviceError, with the driver's errno.
                if (e.error() != 0) throw uvc::DeviceError(e.what(), e.error());
                // Without an errno there is nothing for a DeviceError to carry, so the message
                // goes out as a plain RuntimeError.
                throw std::runtime_error(e.what());
        }
    }
}

// Builds a one-line summary, for instance "Control(gain, integer, 0..100 step 5, default 10, value
// 20)". It must run attached, since the value is formatted by Python's own repr.
std::string control_repr(const uvc::Control& c) {
    std::string s = "Control(" + c.name + ", " + uvc::control_type_name(c.type);
    // A button has no range, default or value worth showing, so only its name, type and flags
    // appear.
    if (c.type != uvc::ControlType::Button) {
        s += ", " + std::to_string(c.minimum) + ".." + std::to_string(c.maximum);
        // A step of 1 is left out as the ordinary case, and a boolean's step is never shown.
        if (c.step != 1 && c.type != uvc::ControlType::Boolean)
            s += " step " + std::to_string(c.step);
        s += ", default " + std::to_string(c.default_value);
        // Going through Python's repr puts quotes around strings and writes booleans as True or
        // False, just as the value property would show them.
        s += ", value " + nb::cast<std::string>(nb::repr(to_python(c.value)));
    }
    if (c.flags.read_only) s += ", read-only";
    if (c.flags.write_only) s += ", write-only";
    if (c.flags.inactive) s += ", inactive";
    if (c.flags.is_volatile) s += ", volatile";
    return s + ")";
}

}  // namespace

// Adds the control methods to the Device class that the caller has already created.
void bind_device_controls(nb::class_<uvc::Device>& device) {
    // Each call opens the node for itself and runs detached; no per-object lock, so that many
    // threads may use controls at once while frames flow.
    device
        .def(
            "controls", [](uvc::Device& d) { return detached([&] { return d.controls(); }); },
            "Every control of the camera (list of Control) with its current value, in the "
            "driver's order, as `v4l2-ctl -L` lists them; controls holding arrays or compound "
            "values are left out. Works streaming or not. RuntimeError if the camera cannot be "
            "reached")
        .def(
            "get_control",
            [](uvc::Device& d, nb::handle name_or_id) {
                const uvc::ControlKey key = key_of(name_or_id);
                // The conversion stands outside the lambda on purpose: it creates a Python object
                // and so must wait until detached() has returned.
                return to_python(detached([&] { return d.get_control(key); }));
            },
            "name_or_id"_a,
            "The current value of one control, named as Control.name spells it or by its id: "
            "int (integers, bitmasks, a menu's index), bool, str, or None for a button or a "
            "write-only control. KeyError for a control the camera lacks")
        .def(
            "set_control",
            [](uvc::Device& d, nb::handle name_or_id, nb::handle value) {
                const uvc::ControlKey key = key_of(name_or_id);
                // Both arguments are read before detaching, the key first, so a malformed key
                // raises before the value is looked at, and neither error reaches the camera.
                const uvc::ControlRequest request = request_of(value);
                return to_python(detached([&] { return d.set_control(key, request); }));
            },
            "name_or_id"_a, "value"_a.none(),
            "Sets one control and returns the value the driver kept (a driver may round to the "
            "step or clamp to the range). A menu takes an entry's index or name, a button None "
            "or True. KeyError for an unknown control, TypeError for a value of the wrong type, "
            "ValueError (stating what the control takes) for one out of its range, a string too "
            "long or short, or a menu entry it lacks; RuntimeError with the driver's reason for a "
            "set it refuses (read-only, inactive, busy) and when the camera cannot be reached");
}

// Binds no constructor and no setters: Python code receives these objects from the device and can
// only read them. Changing a camera's setting goes through set_control.
void bind_control_class(nb::module_& m) {
    using uvc::Control;
    nb::class_<Control>(m, "Control",
                        "One camera control as the driver describes it, with its value when it "
                        "was read (Device.controls)")
        .def_ro("name", &Control::name, "Name as v4l2-ctl spells it, e.g. 'exposure_time_absolute'")
        .def_ro("label", &Control::label, "The driver's own name, e.g. 'Exposure Time, Absolute'")
        .def_ro("id", &Control::id, "V4L2 control id")
        .def_prop_ro(
            "type", [](const Control& c) { return uvc::control_type_name(c.type); },
            "One of 'integer', 'boolean', 'menu', 'integer_menu', 'button', 'integer64', "
            "'bitmask', 'string'")
        .def_ro("minimum", &Control::minimum, "Smallest value (for a string: shortest length)")
        .def_ro("maximum", &Control::maximum, "Largest value (for a string: longest length)")
        .def_ro("step", &Control::step, "Step between values (for a string: between lengths)")
        .def_ro("default", &Control::default_value, "Default value")
        .def_prop_ro(
            "value", [](const Control& c) { return to_python(c.value); },
            "Value when read: int, bool, str, or None (a button, a write-only control, a value "
            "the driver would not give)")
        .def_prop_ro(
            "menu",
            [](const Control& c) {
                // Built afresh on each access, so editing the returned dict leaves the control
                // untouched. The map orders entries by index, and should an index occur twice,
                // emplace keeps the first.
                std::map<int64_t, std::variant<std::string, int64_t>> d;
                for (const uvc::MenuEntry& e : c.menu) {
                    if (c.type == uvc::ControlType::IntegerMenu)
                        d.emplace(e.index, e.value);
                    else
                        d.emplace(e.index, e.name);
                }
                return d;
            },
            "A menu's entries, index to name (menu) or number (integer_menu); indexes the driver "
            "skips are absent. Empty for other types")
        .def_prop_ro(
            "read_only", [](const Control& c) { return c.flags.read_only; }, "Cannot be set")
        .def_prop_ro(
            "write_only", [](const Control& c) { return c.flags.write_only; },
            "Cannot be read (a button, a relative move)")
        .def_prop_ro(
            "inactive", [](const Control& c) { return c.flags.inactive; },
            "Has no effect now, e.g. while its automatic mode is on")
        .def_prop_ro(
            "volatile", [](const Control& c) { return c.flags.is_volatile; },
            "Changes by itself (e.g. gain while automatic gain is on)")
        .def_prop_ro(
            "grabbed", [](const Control& c) { return c.flags.grabbed; },
            "In use by a stream: cannot be set while it runs")
        .def_prop_ro(
            "update", [](const Control& c) { return c.flags.update; },
            "Setting it may change other controls")
        .def_prop_ro(
            "slider", [](const Control& c) { return c.flags.slider; }, "Best shown as a slider")
        .def_prop_ro(
            "execute_on_write", [](const Control& c) { return c.flags.execute_on_write; },
            "Acts each time it is set, even to the same value")
        .def_prop_ro(
            "class_name",
            [](const Control& c) -> std::optional<std::string> {
                // An empty name becomes None, so Python callers can test for a missing class with
                // "is None".
                if (c.class_name.empty()) return std::nullopt;
                return c.class_name;
            },
            "The driver's name of the control's class, as v4l2-ctl -L heads it ('User "
            "Controls', 'Camera Controls'); None when the driver names no class for it")
        .def("__repr__", &control_repr);
}

}  // namespace korvex
