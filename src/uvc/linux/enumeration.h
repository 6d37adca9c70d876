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
// `fourccs`, when given, are the node's (streamed_fourccs): each format is asked by the fourcc
// the node streams it with; without them, by its contiguous fourcc.
std::vector<FormatInfo> collect_formats(const EnumerationCalls& calls,
                                        const std::vector<uint32_t>& fourccs = {});

// Whether the node's queue is multi-planar only (V4L2_CAP_VIDEO_CAPTURE_MPLANE without
// V4L2_CAP_VIDEO_CAPTURE in its own capabilities): such a node takes the multi-planar buffer type
// in every call. A node offering both is used single-planar, as before.
bool is_multi_planar(const v4l2_capability& cap);
bool is_multi_planar(int fd);

// The fourccs of a node's list (in its order) that the library asks for, each Format once: on a
// multi-planar node a Format offered both contiguous and with a memory block per plane (NV12
// and NV12M) is streamed with the latter, at the earlier one's place; a single-planar node's
// multi-planar fourccs (which its queue cannot carry) are left out. Pure.
std::vector<uint32_t> choose_fourccs(const std::vector<uint32_t>& listed, bool multi_planar);
// choose_fourccs of the node's ENUM_FMT list; a node that lists nothing is asked for every
// fourcc the library streams.
std::vector<uint32_t> streamed_fourccs(int fd, bool multi_planar);

// The calls, asked of the node open on `fd`.
EnumerationCalls node_calls(int fd);

}  // namespace uvc
