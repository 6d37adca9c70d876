// Mode enumeration: the sizes and rates the camera offers, asked of the driver on a descriptor of
// its own, so that it works whether the device streams or not. One walk over the driver's lists
// feeds both of the device's listings, each reading the answers its own way.
#include "uvc/linux/enumeration.h"

#include <utility>
#include <vector>

#include "uvc/linux/device_linux.h"
#include "uvc/linux/fourcc.h"
#include "uvc/linux/mode_ranges.h"
#include "uvc/linux/v4l2.h"

namespace uvc {

namespace {

using Size = std::pair<uint32_t, uint32_t>;

// The sizes one size answer gives the reading: only a discrete one's own size, as the driver
// states it, in the discrete view.
std::vector<Size> sizes_of(const v4l2_frmsizeenum& answer, Reading reading) {
    if (reading == Reading::WithRanges) return mode_ranges::sizes(answer);
    if (answer.type != V4L2_FRMSIZE_TYPE_DISCRETE) return {};
    return {{answer.discrete.width, answer.discrete.height}};
}

// The intervals one interval answer gives the reading: in the discrete view only a discrete one
// with a numerator (an interval of 0/x has no rate).
std::vector<v4l2_fract> intervals_of(const v4l2_frmivalenum& answer, Reading reading) {
    if (reading == Reading::WithRanges) return mode_ranges::intervals(answer);
    if (answer.type != V4L2_FRMIVAL_TYPE_DISCRETE || answer.discrete.numerator == 0) return {};
    return {answer.discrete};
}

}  // namespace

std::vector<Mode> walk_modes(const std::vector<uint32_t>& fourccs, const EnumerationCalls& calls,
                             Reading reading) {
    const bool ranges = reading == Reading::WithRanges;
    std::vector<Mode> result;
    EnumerationBudget budget;
    for (const uint32_t fourcc : fourccs) {
        Format format;
        if (!format_of(fourcc, format)) continue;
        for (uint32_t si = 0; si < kMaxEnumEntries; ++si) {
            v4l2_frmsizeenum size;
            if (budget.full(result.size())) return result;
            if (!budget.ask() || calls.frame_size(fourcc, si, size) != 0) break;
            for (const auto& [w, h] : sizes_of(size, reading)) {
                const size_t before = result.size();
                for (uint32_t ii = 0; ii < kMaxEnumEntries; ++ii) {
                    v4l2_frmivalenum ival;
                    if (budget.full(result.size())) return result;
                    if (!budget.ask() || calls.frame_interval(fourcc, w, h, ii, ival) != 0) break;
                    for (const v4l2_fract& t : intervals_of(ival, reading)) {
                        if (result.size() >= kMaxModes) return result;
                        result.push_back(Mode{w, h, format, t.numerator, t.denominator});
                    }
                    // A range answers only at index 0; the discrete view passes over it.
                    if (ranges && ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
                }
                // A size the driver states no rate for is still a size it streams.
                if (ranges && result.size() == before) {
                    if (budget.full(result.size())) return result;
                    result.push_back(Mode{w, h, format, 0, 0});
                }
            }
            if (ranges && size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
        }
    }
    return result;
}

bool is_multi_planar(const v4l2_capability& cap) {
    // The node's own capabilities decide, as they do for listing it.
    const uint32_t caps = cap.device_caps;
    return (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) != 0 && (caps & V4L2_CAP_VIDEO_CAPTURE) == 0;
}

bool is_multi_planar(int fd) {
    v4l2_capability cap;
    return v4l2::query_capability(fd, cap) == 0 && is_multi_planar(cap);
}

std::vector<FormatInfo> collect_formats(const EnumerationCalls& calls,
                                        const std::vector<uint32_t>& listed) {
    // The uncompressed formats only, NV12 first; each by the node's own fourcc for it if given.
    std::vector<uint32_t> fourccs;
    for (const Format format : {Format::NV12, Format::YUY2}) {
        uint32_t fourcc = 0;
        if (!fourcc_of(format, fourcc)) continue;
        for (const uint32_t node_fourcc : listed) {
            Format f;
            if (format_of(node_fourcc, f) && f == format) fourcc = node_fourcc;
        }
        fourccs.push_back(fourcc);
    }
    std::vector<FormatInfo> result;
    for (const Mode& m : walk_modes(fourccs, calls, Reading::Discrete))
        result.push_back(
            FormatInfo{m.width, m.height, m.interval_denominator / m.interval_numerator, m.format});
    return result;
}

EnumerationCalls node_calls(int fd) {
    return EnumerationCalls{[fd](uint32_t fourcc, uint32_t index, v4l2_frmsizeenum& size) {
                                return v4l2::enum_frame_size(fd, fourcc, index, size);
                            },
                            [fd](uint32_t fourcc, uint32_t width, uint32_t height, uint32_t index,
                                 v4l2_frmivalenum& ival) {
                                return v4l2::enum_frame_interval(fd, fourcc, width, height, index,
                                                                 ival);
                            }};
}

std::vector<FormatInfo> DeviceLinux::get_supported_formats() {
    v4l2::UniqueFd fd;
    if (v4l2::open_node(device_path_, fd) != 0) return {};
    // A single-planar node is asked as it always was, without listing its formats first.
    const bool multi_planar = is_multi_planar(fd.get());
    return collect_formats(node_calls(fd.get()), multi_planar ? streamed_fourccs(fd.get(), true)
                                                              : std::vector<uint32_t>{});
}

}  // namespace uvc
