// Device members that come with MJPEG streaming: every mode of the camera, MJPEG included.
#include <nanobind/stl/vector.h>

#include "module/bindings.h"

namespace korvex {

void bind_mjpeg(nb::class_<uvc::Device>& device) {
    // Detached for the opens and ioctls, as get_supported_formats.
    device.def("modes", &uvc::Device::modes, nb::lock_self(),
               nb::call_guard<nb::gil_scoped_release>(),
               "List every mode the camera offers (MJPEG included) as Mode objects, in the driver's "
               "order; at most 16384 (a driver that lists more is cut off there)");
}

}  // namespace korvex
