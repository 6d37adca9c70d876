// Mode enumeration: the sizes and rates the camera offers, asked of the driver on a descriptor of
// its own, so that it works whether the device streams or not.
#include <fcntl.h>

#include "uvc/linux/device_linux.h"
#include "uvc/linux/v4l2.h"

namespace uvc {

namespace {

// A driver that keeps answering enumeration calls is cut off here instead of looping forever.
constexpr uint32_t kMaxEnumEntries = 4096;

}  // namespace

std::vector<FormatInfo> DeviceLinux::get_supported_formats() {
    std::vector<FormatInfo> result;
    v4l2::UniqueFd fd(::open(device_path_.c_str(), O_RDWR));
    if (!fd.valid()) return result;

    static constexpr struct {
        uint32_t fourcc;
        Format format;
    } kTable[] = {{V4L2_PIX_FMT_NV12, Format::NV12}, {V4L2_PIX_FMT_YUYV, Format::YUY2}};

    for (const auto& row : kTable) {
        for (uint32_t si = 0; si < kMaxEnumEntries; ++si) {
            v4l2_frmsizeenum size;
            if (v4l2::enum_frame_size(fd.get(), row.fourcc, si, size) != 0) break;
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) continue;
            const uint32_t w = size.discrete.width, h = size.discrete.height;
            for (uint32_t ii = 0; ii < kMaxEnumEntries; ++ii) {
                v4l2_frmivalenum ival;
                if (v4l2::enum_frame_interval(fd.get(), row.fourcc, w, h, ii, ival) != 0) break;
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

}  // namespace uvc
