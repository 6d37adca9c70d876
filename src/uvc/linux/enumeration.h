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

// How a walk reads the driver's answers.
enum class Reading {
    // Only discrete sizes and discrete intervals with a numerator count, as the driver states
    // them; the walk goes on past answers of other kinds.
    Discrete,
    // Ranges of sizes and intervals become the concrete modes of mode_ranges.h, and a range ends
    // its list (a range answers only at index 0); a size the driver states no rate for is a mode
    // of interval 0/0.
    WithRanges,
};

// The one walk over the driver's lists: for each of `fourccs` that the library streams, in that
// order, each size and each of its intervals, in the driver's order, as modes with the driver's
// own fractions; up to kMaxModes of them, asking at most kMaxEnumCalls times.
std::vector<Mode> walk_modes(const std::vector<uint32_t>& fourccs, const EnumerationCalls& calls,
                             Reading reading);

// Every discrete size and rate of NV12 then YUY2, in the driver's order, up to kMaxModes of them:
// the discrete walk of those two formats. Sizes and intervals of other kinds, and intervals of
// 0/x, are left out; the rate is the interval's denominator over its numerator, rounded down.
std::vector<FormatInfo> collect_formats(const EnumerationCalls& calls);

// The calls, asked of the node open on `fd`.
EnumerationCalls node_calls(int fd);

}  // namespace uvc
