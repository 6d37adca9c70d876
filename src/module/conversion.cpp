// The size of the thread pool that large conversions share, as module functions.
#include <stdexcept>
#include <string>

#include "module/bindings.h"

using namespace nanobind::literals;
#include "uvc/band_pool.h"

namespace korvex {

// The getter is bound straight to the C++ function, while the setter goes through a lambda, so
// that a bad count raises before the pool is touched.
void bind_conversion(nb::module_& m) {
    m.def("conversion_threads", &uvc::band_threads,
          "Threads that share one convert_to_rgb()/convert_to_bgr() of a large frame, the caller "
          "included: this machine's cores (as many as the process may use, at most 8) until "
          "set_conversion_threads() is called. Frames of fewer than 524288 pixels (640x480 and "
          "smaller) are converted on the calling thread alone.");
    m.def(
        "set_conversion_threads",
        [](nb::int_ value) {
            // Python's bool is a subclass of int, so True gets past nb::int_ and would count as 1
            // thread.
            if (PyBool_Check(value.ptr()))
                throw nb::type_error("conversion threads must be an int");
            int overflow = 0;
            // An int beyond long long, such as 2**70, sets overflow and returns -1 without
            // raising.
            const long long threads = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            const long long most = static_cast<long long>(uvc::max_band_threads());
            // The message prints the caller's own object, since threads is only -1 after an
            // overflow.
            if (overflow != 0 || threads < 1 || threads > most)
                throw nb::value_error(("conversion threads must be from 1 to " +
                                       std::to_string(most) + ", not " + nb::repr(value).c_str())
                                          .c_str());
            // Detached only after the checks, because nb::repr and the raises need the
            // interpreter.
            Detached release;  // joins the threads of the old size
            uvc::set_band_threads(static_cast<size_t>(threads));
        },
        "threads"_a,
        "Set how many threads share one conversion of a large frame, the caller included; 1 "
        "converts every frame on its caller alone. Raises ValueError below 1 or above 256. "
        "Conversions already running finish as they started.");
}

}  // namespace korvex
