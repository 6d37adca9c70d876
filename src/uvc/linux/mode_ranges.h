// How the driver's answers become the concrete modes that Device::modes() lists, ranges
// included: pure functions of the driver's records, without a kernel.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "uvc/device.h"
#include "uvc/linux/enumeration.h"

namespace uvc::mode_ranges {

// The sizes one VIDIOC_ENUM_FRAMESIZES answer offers. A discrete answer is its one size. A
// stepwise or continuous range gives its smallest size, every size of a fixed list of common
// camera sizes (160x120 up to 4096x2160) that lies on its grid, and its largest size, smallest
// first; a range whose minimum exceeds its maximum, or any size of 0, gives nothing.
std::vector<std::pair<uint32_t, uint32_t>> sizes(const v4l2_frmsizeenum& answer);

// The intervals one VIDIOC_ENUM_FRAMEINTERVALS answer offers. A discrete answer is its one
// interval (none if either term is 0). A stepwise or continuous range gives its shortest
// interval, every one of a fixed list of common rates (120 down to 1 fps) that lies on its grid,
// and its longest interval, shortest first.
std::vector<v4l2_fract> intervals(const v4l2_frmivalenum& answer);

}  // namespace uvc::mode_ranges

namespace uvc {

// Every mode of the formats among `fourccs` (the driver's list, in its order) that the library
// streams, as Device::modes() describes them, from the driver's answers to `calls`.
std::vector<Mode> collect_modes(const std::vector<uint32_t>& fourccs,
                                const EnumerationCalls& calls);

}  // namespace uvc
