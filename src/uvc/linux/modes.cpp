// Every mode the camera offers, in every format korvex can stream (MJPEG included), with the
// driver's own interval fractions; ranges of sizes or intervals become the concrete modes below,
// so that every listed mode can be asked of start(). The walk itself is enumeration.cpp's.

#include <algorithm>

#include "uvc/linux/device_linux.h"
#include "uvc/linux/enumeration.h"
#include "uvc/linux/fourcc.h"
#include "uvc/linux/mode_ranges.h"
#include "uvc/linux/v4l2.h"

namespace uvc {

namespace mode_ranges {

namespace {

using Size = std::pair<uint32_t, uint32_t>;

constexpr Size kCommonSizes[] = {
    {160, 120},  {176, 144},   {320, 180},   {320, 240},   {352, 288},   {424, 240},
    {640, 360},  {640, 480},   {800, 448},   {800, 600},   {848, 480},   {960, 540},
    {1024, 576}, {1024, 768},  {1280, 720},  {1280, 800},  {1280, 960},  {1280, 1024},
    {1600, 896}, {1600, 1200}, {1920, 1080}, {2560, 1440}, {3840, 2160}, {4096, 2160}};

// Seconds per frame of 120, 90, 60, 50, 30, 25, 24, 20, 15, 10, 7.5, 5, 2 and 1 fps.
constexpr v4l2_fract kCommonIntervals[] = {{1, 120}, {1, 90}, {1, 60}, {1, 50}, {1, 30},
                                           {1, 25},  {1, 24}, {1, 20}, {1, 15}, {1, 10},
                                           {2, 15},  {1, 5},  {1, 2},  {1, 1}};

// The range check comes first so that v - lo cannot wrap below zero. A step of 0 would make the
// modulo undefined, so it admits just the two ends. With lo 160, hi 1920 and step 16, 640 passes
// (480 % 16 is 0) and 424 does not (264 % 16 is 8).
bool on_axis(uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
    if (v < lo || v > hi) return false;
    return step == 0 ? (v == lo || v == hi) : (v - lo) % step == 0;
}

using Wide = __int128;

// a/b compared with c/d, denominators non-zero.
int compare(const v4l2_fract& a, const v4l2_fract& b) {
    // Cross-multiplying avoids rounding: 2/15 against 1/5 becomes 10 against 15, so 2/15 is the
    // shorter. A product of two 32-bit terms can exceed a signed 64-bit integer, hence the wide
    // type.
    const Wide l = Wide(a.numerator) * b.denominator, r = Wide(b.numerator) * a.denominator;
    return l < r ? -1 : (l > r ? 1 : 0);
}

// Whether t = lo + k * step for some whole k >= 0; all denominators non-zero.
bool on_grid(const v4l2_fract& t, const v4l2_fract& lo, const v4l2_fract& step) {
    // With no step the grid is the single point lo, and going on would divide by a zero den.
    if (step.numerator == 0) return compare(t, lo) == 0;
    // (t - lo) / step = (t.n * lo.d - lo.n * t.d) * step.d / (t.d * lo.d * step.n)
    const Wide num = (Wide(t.numerator) * lo.denominator - Wide(lo.numerator) * t.denominator) *
                     step.denominator;
    // For t = 1/30 with lo and step both 1/120, num is (120 - 30) * 120 = 10800 and den is 3600,
    // so k is 3 and t is on the grid. For t = 1/50, 8400 % 6000 leaves 2400 and t is off it. Three
    // 32-bit factors stay below 2^96, well inside the type.
    const Wide den = Wide(t.denominator) * lo.denominator * step.numerator;
    // A t below lo can also divide evenly, with a negative k, so the sign is tested as well.
    return num >= 0 && num % den == 0;
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> sizes(const v4l2_frmsizeenum& answer) {
    std::vector<Size> out;
    if (answer.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        if (answer.discrete.width != 0 && answer.discrete.height != 0)
            out.emplace_back(answer.discrete.width, answer.discrete.height);
        return out;
    }
    if (answer.type != V4L2_FRMSIZE_TYPE_STEPWISE && answer.type != V4L2_FRMSIZE_TYPE_CONTINUOUS)
        return out;
    const v4l2_frmsize_stepwise& s = answer.stepwise;
    if (s.min_width == 0 || s.min_height == 0 || s.min_width > s.max_width ||
        s.min_height > s.max_height)
        return out;
    const bool continuous = answer.type == V4L2_FRMSIZE_TYPE_CONTINUOUS;
    // A continuous range counts as step 1, which puts every whole number between the ends on the
    // axis, whatever the record's step fields hold.
    const uint32_t step_w = continuous ? 1 : s.step_width, step_h = continuous ? 1 : s.step_height;
    const Size smallest{s.min_width, s.min_height}, largest{s.max_width, s.max_height};
    out.push_back(smallest);
    for (const Size& c : kCommonSizes) {
        // The ends are added outside the loop, so a common size equal to either would be listed
        // twice.
        if (c == smallest || c == largest) continue;
        if (on_axis(c.first, s.min_width, s.max_width, step_w) &&
            on_axis(c.second, s.min_height, s.max_height, step_h))
            out.push_back(c);
    }
    // The largest size is listed even when it is off the step grid. A range whose ends coincide
    // gives one entry.
    if (largest != smallest) out.push_back(largest);
    return out;
}

std::vector<v4l2_fract> intervals(const v4l2_frmivalenum& answer) {
    std::vector<v4l2_fract> out;
    if (answer.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        if (answer.discrete.numerator != 0 && answer.discrete.denominator != 0)
            out.push_back(answer.discrete);
        return out;
    }
    if (answer.type != V4L2_FRMIVAL_TYPE_STEPWISE && answer.type != V4L2_FRMIVAL_TYPE_CONTINUOUS)
        return out;
    const v4l2_frmival_stepwise& s = answer.stepwise;
    // The zero tests must precede compare(), which needs non-zero denominators.
    if (s.min.numerator == 0 || s.min.denominator == 0 || s.max.numerator == 0 ||
        s.max.denominator == 0 || compare(s.min, s.max) > 0)
        return out;
    const bool continuous = answer.type == V4L2_FRMIVAL_TYPE_CONTINUOUS;
    // A stepwise range without a usable step offers its two ends and nothing between, since
    // on_grid() cannot work with a zero denominator.
    const bool stepped = !continuous && s.step.numerator != 0 && s.step.denominator != 0;
    out.push_back(s.min);
    for (const v4l2_fract& c : kCommonIntervals) {
        // Ends are matched by value, not by spelling: a minimum of 2/120 keeps 1/60 from being
        // listed again.
        if (compare(c, s.min) <= 0 || compare(c, s.max) >= 0) continue;
        if (continuous || (stepped && on_grid(c, s.min, s.step))) out.push_back(c);
    }
    if (compare(s.max, s.min) != 0) out.push_back(s.max);
    return out;
}

}  // namespace mode_ranges

std::vector<uint32_t> choose_fourccs(const std::vector<uint32_t>& listed, bool multi_planar) {
    std::vector<uint32_t> out;
    std::vector<Format> taken;
    for (const uint32_t fourcc : listed) {
        Format format;
        if (!format_of(fourcc, format)) {
            if (std::find(out.begin(), out.end(), fourcc) == out.end()) out.push_back(fourcc);
            continue;
        }
        // A single-planar queue cannot carry a plane of its own per memory block.
        if (!multi_planar && plane_count(fourcc) > 1) continue;
        const auto at = std::find(taken.begin(), taken.end(), format);
        if (at == taken.end()) {
            taken.push_back(format);
            out.push_back(fourcc);
        } else if (plane_count(fourcc) > 1) {
            // Both layouts of one Format give the same frames: the node's own multi-planar one
            // is the one it was made for, and the one a multi-planar pipeline's memory holds.
            for (uint32_t& kept : out) {
                Format k;
                if (format_of(kept, k) && k == format) kept = fourcc;
            }
        }
    }
    return out;
}

std::vector<uint32_t> streamed_fourccs(int fd, bool multi_planar) {
    const uint32_t type = multi_planar ? v4l2::kCaptureMplaneType : v4l2::kCaptureType;
    std::vector<uint32_t> listed;
    for (uint32_t i = 0; i < kMaxEnumEntries; ++i) {
        v4l2_fmtdesc desc;
        if (v4l2::enum_format(fd, i, desc, type) != 0) break;
        listed.push_back(desc.pixelformat);
    }
    // A driver that cannot list its formats is asked for each.
    if (listed.empty())
        for (const FourccFormat& row : kStreamedFormats) listed.push_back(row.fourcc);
    return choose_fourccs(listed, multi_planar);
}

std::vector<Mode> collect_modes(const std::vector<uint32_t>& fourccs,
                                const EnumerationCalls& calls) {
    return walk_modes(fourccs, calls, Reading::WithRanges);
}

std::vector<Mode> DeviceLinux::modes() {
    v4l2::UniqueFd fd;
    if (v4l2::open_node(device_path_, fd) != 0) return {};
    return collect_modes(streamed_fourccs(fd.get(), is_multi_planar(fd.get())),
                         node_calls(fd.get()));
}

}  // namespace uvc
