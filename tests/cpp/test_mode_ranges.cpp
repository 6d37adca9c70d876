// How sizes and intervals stated as ranges become concrete modes.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "uvc/linux/mode_ranges.h"

namespace {

using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;
using Fractions = std::vector<std::pair<uint32_t, uint32_t>>;

v4l2_frmsizeenum size_answer(uint32_t type, v4l2_frmsize_stepwise range) {
    v4l2_frmsizeenum s;
    std::memset(&s, 0, sizeof s);
    s.type = type;
    s.stepwise = range;
    return s;
}

v4l2_frmivalenum interval_answer(uint32_t type, v4l2_fract min, v4l2_fract max, v4l2_fract step) {
    v4l2_frmivalenum s;
    std::memset(&s, 0, sizeof s);
    s.type = type;
    s.stepwise = {min, max, step};
    return s;
}

Fractions as_pairs(const std::vector<v4l2_fract>& v) {
    Fractions out;
    for (const v4l2_fract& f : v) out.emplace_back(f.numerator, f.denominator);
    return out;
}

TEST(SizeRanges, DiscreteIsItsOneSizeAndEmptySizesAreDropped) {
    v4l2_frmsizeenum s;
    std::memset(&s, 0, sizeof s);
    s.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    s.discrete = {640, 480};
    EXPECT_EQ(uvc::mode_ranges::sizes(s), (Sizes{{640, 480}}));
    s.discrete = {0, 480};
    EXPECT_TRUE(uvc::mode_ranges::sizes(s).empty());
}

TEST(SizeRanges, RangesGiveTheirEndsAndTheCommonSizesOnTheirGrid) {
    struct Case {
        uint32_t type;
        v4l2_frmsize_stepwise range;
        Sizes want;
    };
    const Case cases[] = {
        // Widths in steps of 160, heights of 120: only the common sizes on that grid.
        {V4L2_FRMSIZE_TYPE_STEPWISE,
         {160, 1280, 160, 120, 960, 120},
         {{160, 120}, {320, 240}, {640, 360}, {640, 480}, {800, 600}, {1280, 720}, {1280, 960}}},
        // Continuous: every common size inside, between the two ends.
        {V4L2_FRMSIZE_TYPE_CONTINUOUS,
         {100, 700, 0, 100, 500, 0},
         {{100, 100},
          {160, 120},
          {176, 144},
          {320, 180},
          {320, 240},
          {352, 288},
          {424, 240},
          {640, 360},
          {640, 480},
          {700, 500}}},
        // A step of 0 is no grid: the ends alone.
        {V4L2_FRMSIZE_TYPE_STEPWISE, {640, 1280, 0, 360, 720, 0}, {{640, 360}, {1280, 720}}},
        // A range of one size is that size once.
        {V4L2_FRMSIZE_TYPE_STEPWISE, {640, 640, 16, 480, 480, 16}, {{640, 480}}},
        // Nonsense from a driver gives nothing.
        {V4L2_FRMSIZE_TYPE_STEPWISE, {1280, 640, 16, 480, 480, 16}, {}},
        {V4L2_FRMSIZE_TYPE_CONTINUOUS, {0, 640, 1, 0, 480, 1}, {}},
        {7, {160, 1280, 160, 120, 960, 120}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uvc::mode_ranges::sizes(size_answer(c.type, c.range)), c.want)
            << c.range.min_width << ".." << c.range.max_width;
}

TEST(IntervalRanges, DiscreteKeepsTheDriversFractionAndDropsZeroTerms) {
    v4l2_frmivalenum s;
    std::memset(&s, 0, sizeof s);
    s.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    s.discrete = {1001, 30000};
    EXPECT_EQ(as_pairs(uvc::mode_ranges::intervals(s)), (Fractions{{1001, 30000}}));
    s.discrete = {0, 30};
    EXPECT_TRUE(uvc::mode_ranges::intervals(s).empty());
    s.discrete = {1, 0};
    EXPECT_TRUE(uvc::mode_ranges::intervals(s).empty());
}

TEST(IntervalRanges, RangesGiveTheirEndsAndTheCommonRatesOnTheirGrid) {
    struct Case {
        uint32_t type;
        v4l2_fract min, max, step;
        Fractions want;
    };
    const Case cases[] = {
        // k/30 s for k = 1..30: 15, 10, 7.5, 5 and 2 fps lie on it; 25, 24 and 20 do not.
        {V4L2_FRMIVAL_TYPE_STEPWISE,
         {1, 30},
         {1, 1},
         {1, 30},
         {{1, 30}, {1, 15}, {1, 10}, {2, 15}, {1, 5}, {1, 2}, {1, 1}}},
        {V4L2_FRMIVAL_TYPE_CONTINUOUS,
         {1, 60},
         {1, 5},
         {1, 1},
         {{1, 60}, {1, 50}, {1, 30}, {1, 25}, {1, 24}, {1, 20}, {1, 15}, {1, 10}, {2, 15}, {1, 5}}},
        // The driver's own fraction for its ends; 30 fps is faster than 29.97 and left out.
        {V4L2_FRMIVAL_TYPE_CONTINUOUS,
         {1001, 30000},
         {1, 24},
         {1, 1},
         {{1001, 30000}, {1, 25}, {1, 24}}},
        {V4L2_FRMIVAL_TYPE_STEPWISE, {1, 30}, {1, 10}, {0, 1}, {{1, 30}, {1, 10}}},
        {V4L2_FRMIVAL_TYPE_STEPWISE, {1, 5}, {1, 30}, {1, 30}, {}},  // min above max
        {V4L2_FRMIVAL_TYPE_CONTINUOUS, {0, 1}, {1, 5}, {1, 1}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            as_pairs(uvc::mode_ranges::intervals(interval_answer(c.type, c.min, c.max, c.step))),
            c.want)
            << c.min.numerator << "/" << c.min.denominator;
}

}  // namespace
