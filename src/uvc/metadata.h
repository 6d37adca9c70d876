// The camera's own clock: UVC payload headers as a metadata node hands them out, and the fit of
// the device clock to the host's that turns a frame's presentation time into host time.
//
// A metadata buffer (V4L2_META_FMT_UVC) holds one or more records, each the host's time and USB
// frame number at the reception of a packet, then the first bytes of that packet's payload
// header: its length and flags, the PTS when the PTS flag is set, the SCR (a 32-bit device clock
// sample, STC, and the 11-bit USB frame number it was taken at) when the SCR flag is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace uvc {

// bmHeaderInfo bits of a UVC payload header.
inline constexpr uint8_t kHeaderFrameId = 0x01;
inline constexpr uint8_t kHeaderEndOfFrame = 0x02;
inline constexpr uint8_t kHeaderPts = 0x04;
inline constexpr uint8_t kHeaderScr = 0x08;
inline constexpr uint8_t kHeaderError = 0x40;
inline constexpr uint8_t kHeaderEnd = 0x80;

// One record of a metadata buffer.
struct UvcHeader {
    uint64_t host_ns = 0;         // CLOCK_MONOTONIC nanoseconds at the packet's reception
    uint16_t host_sof = 0;        // the host's USB frame number then
    uint8_t length = 0;           // the payload header's bHeaderLength
    uint8_t flags = 0;            // its bmHeaderInfo
    std::optional<uint32_t> pts;  // device clock at the start of the frame's exposure
    std::optional<uint32_t> stc;  // SCR: device clock ...
    std::optional<uint16_t> sof;  // ... and the 11-bit USB frame number it was sampled at
};

// Why a metadata buffer was not used.
enum class MetadataFault : uint8_t {
    None,
    Short,               // fewer bytes than a record's fixed part
    LengthBeyondBuffer,  // a header length of less than 2, or one that runs past the buffer
    FieldsMissing,       // flags announcing a PTS or SCR that the header length leaves no room for
};

// The records of one buffer of `size` bytes, in order, appended to `out`; never reads past
// data + size. Any fault rejects the whole buffer (out is left as it was): a record that cannot
// be trusted leaves the records after it unplaceable. An empty buffer is no fault: a camera
// that sends no clock leaves its frames' metadata buffers empty.
MetadataFault parse_metadata(const uint8_t* data, size_t size, std::vector<UvcHeader>& out);

// Maps the device clock to the host's, as the kernel's uvc_video_clock_update does, in user
// space: each SCR ties an STC value to a USB frame number (device side), each record's host time
// ties a USB frame number to CLOCK_MONOTONIC (host side); a PTS goes to a frame number through a
// line fitted to the first pairs, and from there to host time through a line fitted to the
// second, both by least squares over the last kWindow samples. A host controller that reports
// no frame numbers (vhci_hcd, under usbip, always says 0) leaves the second pairs without a bus
// time: the device clock is then fitted to the reception times directly, the line moved down to
// the earliest reception (the one least delayed on its way), as the kernel cannot do. The STC's 32-bit and the frame
// number's 11-bit wrap-around are unfolded as samples come; a sample that does not fall on the
// lines fitted so far (a device clock that jumped, a camera restarted) starts the window afresh
// rather than bending the fit.
//
// Threading: none; one stream's capture thread owns it.
class DeviceClock {
public:
    // 128 samples at least kMinStepFrames apart: half a second of the bus at the least. The
    // kernel keeps 32, one per frame number; a longer window averages the whole-millisecond
    // frame numbers down to the bound tests/cpp/test_metadata.cpp states.
    static constexpr size_t kWindow = 128;
    static constexpr int64_t kMinStepFrames = 4;
    // Samples needed, spanning at least kMinSpanFrames USB frames, before host_time answers.
    static constexpr size_t kMinSamples = 4;
    static constexpr int64_t kMinSpanFrames = 8;
    // How far (in microseconds) a sample may lie off the fitted lines before the fit restarts.
    static constexpr double kJumpUs = 5000.0;

    // Adds the SCR of a header (one without SCR is ignored; so is one less than kMinStepFrames
    // after the last sample kept).
    void add(const UvcHeader& header);
    // Host time, in CLOCK_MONOTONIC nanoseconds, of a device clock value near the latest
    // samples; none until the window holds enough samples.
    std::optional<uint64_t> host_time(uint32_t pts) const;
    // Forgets every sample.
    void reset();
    // How many times a jump restarted the fit.
    uint64_t restarts() const { return restarts_; }
    size_t samples() const { return samples_.size(); }

private:
    struct Sample {
        int64_t stc;       // unfolded device clock ticks
        int64_t dev_sof;   // unfolded USB frame number of the STC sample
        int64_t host_sof;  // unfolded USB frame number at reception (same count as dev_sof)
        int64_t host_ns;
        uint16_t host_sof_raw;  // as the record gave it
    };
    struct Line {
        double slope = 0;
        double intercept = 0;  // at x = origin
        double origin = 0;
        double at(double x) const { return intercept + slope * (x - origin); }
    };
    struct Fitted {
        Line to_sof;   // device clock -> frame number
        Line to_host;  // frame number -> host time
        bool direct = false;
        Line stc_to_host;  // direct: device clock -> host time
        double host_of(double stc) const {
            return direct ? stc_to_host.at(stc) : to_host.at(to_sof.at(stc));
        }
        // How far the host time of a sample lies from the fit.
        double host_error_ns(const Sample& s) const {
            return direct ? stc_to_host.at(double(s.stc)) - double(s.host_ns)
                          : to_host.at(double(s.host_sof)) - double(s.host_ns);
        }
    };
    bool fit(Fitted& out) const;
    void start_with(const UvcHeader& header);

    std::vector<Sample> samples_;  // oldest first, at most kWindow
    uint32_t last_stc_ = 0;        // the raw values of the newest sample, for the unfolding
    uint16_t last_dev_sof_ = 0;
    uint64_t restarts_ = 0;
};

}  // namespace uvc
