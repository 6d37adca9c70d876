// Mode enumeration's reading of the driver's answers, kept free of the kernel so that hostile
// answers can be fed to it directly.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "uvc/device.h"

namespace uvc {

// The two enumeration calls, each answering as the v4l2 helpers do: 0 with the record filled in,
// or a negative errno once the index is past the driver's last entry.
struct EnumerationCalls {
    std::function<int(uint32_t fourcc, uint32_t index, v4l2_frmsizeenum& size)> frame_size;
    std::function<int(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t index,
                      v4l2_frmivalenum& ival)>
        frame_interval;
};

// A driver that keeps answering enumeration calls is cut off after this many entries of one list
// instead of being asked forever.
constexpr uint32_t kMaxEnumEntries = 4096;
// Each list's cut-off does not bound their product (4096 sizes of 4096 rates each would be 16M
// modes, gigabytes): one enumeration lists at most this many modes, and asks the driver at most
// this many times in all, then stops with the modes it has. Real cameras list tens to hundreds
// of modes (vivid: 84), so every real camera's list stays whole.
constexpr size_t kMaxModes = 16384;
constexpr size_t kMaxEnumCalls = size_t(1) << 18;

// Counts one enumeration's calls and modes against the bounds above.
class EnumerationBudget {
public:
    // False once the driver has been asked kMaxEnumCalls times: the enumeration ends there.
    bool ask() { return asked_++ < kMaxEnumCalls; }
    bool full(size_t modes) const { return modes >= kMaxModes || asked_ > kMaxEnumCalls; }

private:
    size_t asked_ = 0;
};

// Every discrete size and rate of the formats the library streams, in the driver's order, up to
// kMaxModes of them. Sizes and intervals of other kinds, and intervals of 0/x, are left out.
std::vector<FormatInfo> collect_formats(const EnumerationCalls& calls);

}  // namespace uvc
