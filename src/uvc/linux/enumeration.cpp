// Mode enumeration: the sizes and rates the camera offers, asked of the driver on a descriptor of
// its own, so that it works whether the device streams or not.
#include "uvc/linux/enumeration.h"


#include "uvc/linux/device_linux.h"
#include "uvc/linux/fourcc.h"
#include "uvc/linux/v4l2.h"

namespace uvc {

std::vector<FormatInfo> collect_formats(const EnumerationCalls& calls) {
    std::vector<FormatInfo> result;
    EnumerationBudget budget;

    // The uncompressed formats only, NV12 first.
    for (const Format format : {Format::NV12, Format::YUY2}) {
        FourccFormat row{0, format};
        (void)fourcc_of(format, row.fourcc);
        for (uint32_t si = 0; si < kMaxEnumEntries; ++si) {
            v4l2_frmsizeenum size;
            if (budget.full(result.size())) return result;
            if (!budget.ask() || calls.frame_size(row.fourcc, si, size) != 0) break;
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) continue;
            const uint32_t w = size.discrete.width, h = size.discrete.height;
            for (uint32_t ii = 0; ii < kMaxEnumEntries; ++ii) {
                v4l2_frmivalenum ival;
                if (budget.full(result.size())) return result;
                if (!budget.ask() || calls.frame_interval(row.fourcc, w, h, ii, ival) != 0) break;
                if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) continue;
                // An interval of 0/x has no rate.
                if (ival.discrete.numerator == 0) continue;
                result.push_back(
                    FormatInfo{w, h, ival.discrete.denominator / ival.discrete.numerator, row.format});
            }
        }
    }
    return result;
}

std::vector<FormatInfo> DeviceLinux::get_supported_formats() {
    v4l2::UniqueFd fd;
    if (v4l2::open_node(device_path_, fd) != 0) return {};
    const int node = fd.get();
    return collect_formats(EnumerationCalls{
        [node](uint32_t fourcc, uint32_t index, v4l2_frmsizeenum& size) {
            return v4l2::enum_frame_size(node, fourcc, index, size);
        },
        [node](uint32_t fourcc, uint32_t width, uint32_t height, uint32_t index,
               v4l2_frmivalenum& ival) {
            return v4l2::enum_frame_interval(node, fourcc, width, height, index, ival);
        }});
}

}  // namespace uvc
