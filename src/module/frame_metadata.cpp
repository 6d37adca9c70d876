// The FrameMetadata type: a UVC payload header as Frame.metadata gives it.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <cstdio>
#include <string>
#include <utility>

#include "module/bindings.h"

namespace korvex {

namespace {

// Shows a UvcHeader to Python as the read-only FrameMetadata, with getters that read the header's
// fields and a repr that gathers most of them in one line. Optional values become None when
// absent, both in the getters and in the text. The stored stc and sof are joined into the single
// scr tuple.
std::string metadata_repr(const uvc::UvcHeader& h) {
    std::string text = "FrameMetadata(host_time_ns=" + std::to_string(h.host_ns) +
                       ", host_sof=" + std::to_string(h.host_sof);
    // A one-byte value needs five characters with the terminator, such as 0x0c for 12; snprintf
    // never writes past the array.
    char flags[8];
    std::snprintf(flags, sizeof flags, "0x%02x", h.flags);
    text += std::string(", flags=") + flags;
    // The test is for presence, not for value, so a time stamp of 0 prints as 0 and only an absent
    // one as None.
    text += ", pts=" + (h.pts ? std::to_string(*h.pts) : std::string("None"));
    text += ", scr=" + (h.stc ? "(" + std::to_string(*h.stc) + ", " + std::to_string(*h.sof) + ")"
                              : std::string("None"));
    return text + ")";
}

}  // namespace

void bind_frame_metadata_class(nb::module_& m) {
    // No constructor is bound and the properties have no setters, so Python code can neither
    // create one of these objects nor change its fields.
    nb::class_<uvc::UvcHeader>(m, "FrameMetadata",
                               "A UVC payload header as the camera's metadata node gives it: the "
                               "host's time and USB frame number at its reception, then the "
                               "header's own fields. Read-only.")
        .def_prop_ro(
            "host_time_ns", [](const uvc::UvcHeader& h) { return h.host_ns; },
            "The host's time at the packet's reception, in nanoseconds of CLOCK_MONOTONIC")
        .def_prop_ro(
            "host_sof", [](const uvc::UvcHeader& h) { return h.host_sof; },
            "The host's USB frame number at the packet's reception")
        .def_prop_ro(
            "header_length", [](const uvc::UvcHeader& h) { return h.length; },
            "The payload header's length in bytes (bHeaderLength)")
        .def_prop_ro(
            "flags", [](const uvc::UvcHeader& h) { return h.flags; },
            "The payload header's bmHeaderInfo bits: 0x01 frame id, 0x02 end of frame, 0x04 "
            "PTS present, 0x08 SCR present, 0x40 error, 0x80 end of header")
        .def_prop_ro(
            "pts", [](const uvc::UvcHeader& h) { return h.pts; },
            nb::for_getter(nb::sig("def pts(self, /) -> int | None")),
            "The presentation time stamp: the camera's clock (32 bits, it wraps) at the start "
            "of the frame's exposure; None when the header has none")
        .def_prop_ro(
            "scr",
            [](const uvc::UvcHeader& h) -> std::optional<std::pair<uint32_t, uint16_t>> {
                // Both halves must be present, since half a clock sample cannot be expressed in
                // the tuple; a stored value of 0 still counts as present.
                if (!h.stc || !h.sof) return std::nullopt;
                // The pair reaches Python as a tuple. An 11-bit frame number goes up to 2047, so
                // it fits the 16-bit second member.
                return std::make_pair(*h.stc, *h.sof);
            },
            nb::for_getter(nb::sig("def scr(self, /) -> tuple[int, int] | None")),
            "The source clock reference as (stc, sof): a sample of the camera's clock (32 bits) "
            "and the 11-bit USB frame number it was taken at; None when the header has none")
        .def("__repr__", &metadata_repr);
}

}  // namespace korvex
