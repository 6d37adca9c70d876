// Device.timestamp_clock and Device.timestamp_source: how the driver stamps the frames.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.h"

namespace korvex {

namespace {

std::optional<std::string> clock_name(const uvc::Device& d) {
    // One copy serves both tests, so `known` and `clock` belong to the same answer. Python reads
    // the clock and the source in separate calls, and a restart between them can change the stream
    // they describe.
    const uvc::TimestampKind kind = d.timestamp_kind();
    // None and "unknown" differ: None means no frame has come yet, "unknown" that the driver does
    // not say. Without this test the default clock would read as "unknown" too early.
    if (!kind.known) return std::nullopt;
    switch (kind.clock) {
        case uvc::TimestampClock::Monotonic: return "monotonic";
        case uvc::TimestampClock::Copied: return "copied";
        case uvc::TimestampClock::Unknown: break;
    }
    return "unknown";
}

std::optional<std::string> source_name(const uvc::Device& d) {
    const uvc::TimestampKind kind = d.timestamp_kind();
    // The default moment is EndOfFrame, so without this test a stream with no frame yet would
    // claim "end_of_frame".
    if (!kind.known) return std::nullopt;
    // Everything but StartOfExposure reads as "end_of_frame"; a third moment would need its own
    // branch.
    return kind.moment == uvc::TimestampMoment::StartOfExposure ? "start_of_exposure"
                                                                : "end_of_frame";
}

}  // namespace

void bind_timestamps(nb::class_<uvc::Device>& device) {
    device
        .def_prop_ro("timestamp_clock", &clock_name,
                     "The clock Frame.timestamp is read from, as the driver states it for the "
                     "latest stream: \"monotonic\" (CLOCK_MONOTONIC, as time.clock_gettime("
                     "time.CLOCK_MONOTONIC) reads it), \"copied\" (copied from the frame fed into "
                     "a memory-to-memory device: not a capture time) or \"unknown\". None until "
                     "the stream's first frame; kept after stop, forgotten by the next start.")
        .def_prop_ro("timestamp_source", &source_name,
                     "The moment of the frame that Frame.timestamp marks, for the latest stream: "
                     "\"end_of_frame\" (the end of the frame's period: a driver that stamps when "
                     "a frame is due can hand it over before that moment, so its age reads "
                     "negative) or \"start_of_exposure\". None until the stream's first frame; "
                     "kept after stop, forgotten by the next start.");
}

}  // namespace korvex
