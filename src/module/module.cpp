// The korvex extension module: every type and function, registered in a fixed order (the order
// Python lists them in, and the stub shows them in). Each bound type's members live in the file
// named after it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <string_view>

#include "module/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(korvex, m) {
    using namespace korvex;
    if (!compat::check_import()) throw nb::python_error();
    m.attr("__doc__") = "UVC camera library with hardware JPEG decoding";
    import_numpy_array();

    bind_format(m);
    bind_device_info(m);
    bind_format_info(m);
    bind_frame(m);
    bind_device(m);
    bind_open(m);
    bind_mode(m);
    bind_errors(m);
    bind_device_identity();
    bind_open_text(m);
    bind_control_class(m);
    bind_conversion(m);
    bind_now(m);
    bind_permission_warning(m);
    bind_camera_group(m);
    bind_frame_metadata_class(m);

    register_shutdown_hook();

    m.attr("__version__") = KORVEX_VERSION;

    // The classes written in Python live in submodules beside this extension, imported on first
    // use: `import korvex` then needs nothing but NumPy (imported with it), and their optional
    // dependencies (PyAV) only when used.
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
