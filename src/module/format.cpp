// The Format enumeration: the pixel formats a camera delivers and a frame is given in.
#include "module/bindings.h"

namespace korvex {

void bind_format(nb::module_& m) {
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
}

}  // namespace korvex
