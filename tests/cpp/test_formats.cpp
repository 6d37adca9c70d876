// Supported-format enumeration: which of the driver's sizes and intervals become entries, in what
// order, at what rate, and what a failing or unreachable driver gives.
#include <functional>
#include <string>
#include <vector>

#include "fake_fixture.h"
#include "uvc/linux/enumeration.h"
#include "uvc/linux/mode_ranges.h"

namespace korvex_test {
namespace {

constexpr uint32_t kNV12 = V4L2_PIX_FMT_NV12;
constexpr uint32_t kYUYV = V4L2_PIX_FMT_YUYV;
constexpr uint32_t kDiscrete = V4L2_FRMSIZE_TYPE_DISCRETE;
constexpr uint32_t kContinuous = V4L2_FRMSIZE_TYPE_CONTINUOUS;
constexpr uint32_t kStepwise = V4L2_FRMSIZE_TYPE_STEPWISE;

using uvc::Format;
using List = std::vector<uvc::FormatInfo>;

// A discrete size passes its width and height as the first two numbers and leaves the rest zero;
// the stepwise calls further down use the same six places for minimum, maximum and step of each
// side. A failed ASSERT returns from this helper alone, so the calling test is marked failed but
// runs on.
void size(uint32_t fourcc, uint32_t w, uint32_t h) {
    ASSERT_EQ(fake_v4l2_add_size("video0", fourcc, kDiscrete, w, h, 0, 0, 0, 0), 0);
}
// The numbers are seconds per frame as a fraction, so 1 over 30 means 30 frames a second.
void ival(uint32_t fourcc, uint32_t w, uint32_t h, uint32_t num, uint32_t den) {
    ASSERT_EQ(fake_v4l2_add_interval("video0", fourcc, w, h, kDiscrete, num, den, 0, 0, 0, 0), 0);
}
// A size offering these intervals, each given as {numerator, denominator}.
void mode(uint32_t fourcc, uint32_t w, uint32_t h,
          std::initializer_list<std::pair<uint32_t, uint32_t>> intervals) {
    size(fourcc, w, h);
    for (auto [n, d] : intervals) ival(fourcc, w, h, n, d);
}

// Gives each test one node with emptied tables, so that the modes a test expects come from its own
// calls.
class Formats : public FakeKernel {
protected:
    void SetUp() override {
        FakeKernel::SetUp();
        ASSERT_EQ(fake_v4l2_add_node("video0"), 0);
        ASSERT_EQ(fake_v4l2_clear_tables("video0"), 0);
        // The device exists before a test fills the tables, so the lists checked below depend on
        // enumeration asking the driver when called, not on what was there at opening.
        dev = open_node();
    }
    void TearDown() override {
        // The device is released before the base fixture tears down, as its descriptors belong to
        // the fake kernel.
        dev.reset();
        FakeKernel::TearDown();
    }
    std::shared_ptr<uvc::Device> dev;
};

struct TableCase {
    const char* what;
    // Stored as a function because the table is built before any fixture runs; the calls need the
    // node that SetUp adds.
    std::function<void()> driver;
    List expected;
};

class Enumeration : public Formats, public ::testing::WithParamInterface<TableCase> {};

TEST_P(Enumeration, ListsDiscreteModesInTableThenDriverOrder) {
    GetParam().driver();
    // The lists are compared as vectors, so order and repeats count as well as content.
    EXPECT_EQ(dev->get_supported_formats(), GetParam().expected);
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0) << "the enumeration's descriptor is closed";
}

const TableCase kTables[] = {
    {"yuyv_only",
     [] {
         mode(kYUYV, 640, 480, {{1, 30}, {1, 15}});
     },
     {{640, 480, 30, Format::YUY2}, {640, 480, 15, Format::YUY2}}},
    {"nv12_entries_first_whatever_the_driver_lists_first",
     [] {
         // YUYV is put first on the driver's side while the expected list still starts with NV12:
         // the order of formats is the library's own, and the driver's order holds within a
         // format.
         const uint32_t order[] = {kYUYV, kNV12};
         ASSERT_EQ(fake_v4l2_set_formats("video0", order, 2), 0);
         mode(kYUYV, 640, 480, {{1, 30}});
         mode(kNV12, 320, 240, {{1, 15}});
         mode(kNV12, 1280, 720, {{1, 10}});
     },
     {{320, 240, 15, Format::NV12}, {1280, 720, 10, Format::NV12}, {640, 480, 30, Format::YUY2}}},
    {"driver_order_and_repeats_kept",
     [] {
         // Three intervals for the first size, one for the second, then the first size again with
         // its three: seven entries, nothing merged or sorted.
         mode(kNV12, 1280, 720, {{1, 10}, {1, 30}, {1, 10}});
         mode(kNV12, 320, 240, {{1, 60}});
         size(kNV12, 1280, 720);  // listed again: its intervals again
     },
     {{1280, 720, 10, Format::NV12},
      {1280, 720, 30, Format::NV12},
      {1280, 720, 10, Format::NV12},
      {320, 240, 60, Format::NV12},
      {1280, 720, 10, Format::NV12},
      {1280, 720, 30, Format::NV12},
      {1280, 720, 10, Format::NV12}}},
    {"stepwise_and_continuous_kinds_give_nothing",
     [] {
         // The non-discrete records come before and between the discrete ones, so an enumeration
         // that stopped at the first of them, instead of passing over it, would lose 640x480 or
         // its later rates.
         ASSERT_EQ(fake_v4l2_add_size("video0", kYUYV, kStepwise, 16, 1920, 16, 16, 1080, 8), 0);
         ASSERT_EQ(fake_v4l2_add_size("video0", kYUYV, kContinuous, 1, 4096, 1, 1, 4096, 1), 0);
         size(kYUYV, 640, 480);
         ASSERT_EQ(
             fake_v4l2_add_interval("video0", kYUYV, 640, 480, kContinuous, 1, 60, 1, 1, 1, 1), 0);
         ival(kYUYV, 640, 480, 1, 30);
         ASSERT_EQ(fake_v4l2_add_interval("video0", kYUYV, 640, 480, kStepwise, 1, 30, 1, 5, 1, 30),
                   0);
         ival(kYUYV, 640, 480, 1, 5);
         ASSERT_EQ(fake_v4l2_add_size("video0", kNV12, kStepwise, 16, 1920, 16, 16, 1080, 8), 0);
     },
     {{640, 480, 30, Format::YUY2}, {640, 480, 5, Format::YUY2}}},
    {"rate_is_denominator_over_numerator_rounded_down",
     [] {
         // Integer division drops the fraction: 15/2 gives 7, 30000/1001 gives 29 and 100/3 gives
         // 33. Rates below one, 1/2 and 0/1, come out as 0 and are still listed.
         mode(kYUYV, 640, 480,
              {{1, 30}, {1, 15}, {2, 15}, {1001, 30000}, {1, 1}, {2, 1}, {1, 0}, {3, 100}});
     },
     {{640, 480, 30, Format::YUY2},
      {640, 480, 15, Format::YUY2},
      {640, 480, 7, Format::YUY2},
      {640, 480, 29, Format::YUY2},
      {640, 480, 1, Format::YUY2},
      {640, 480, 0, Format::YUY2},
      {640, 480, 0, Format::YUY2},
      {640, 480, 33, Format::YUY2}}},
    {"interval_with_numerator_zero_left_out",
     [] {
         // A zero numerator would make the rate a division by zero, so those intervals are dropped
         // while the valid ones after them are kept.
         mode(kNV12, 640, 480, {{0, 30}, {1, 25}, {0, 0}, {1, 5}});
     },
     {{640, 480, 25, Format::NV12}, {640, 480, 5, Format::NV12}}},
    {"mjpeg_only_camera",
     [] {
         // The format has a complete discrete size and interval, so the empty result comes from
         // the pixel format alone.
         const uint32_t mjpg = V4L2_PIX_FMT_MJPEG;
         ASSERT_EQ(fake_v4l2_set_formats("video0", &mjpg, 1), 0);
         ASSERT_EQ(fake_v4l2_add_size("video0", mjpg, kDiscrete, 640, 480, 0, 0, 0, 0), 0);
         ASSERT_EQ(fake_v4l2_add_interval("video0", mjpg, 640, 480, kDiscrete, 1, 30, 0, 0, 0, 0),
                   0);
     },
     {}},
    {"size_without_intervals", [] { size(kNV12, 640, 480); }, {}},
    {"nothing_offered", [] {}, {}},
};

// The text in "what" becomes part of the test's name, so GoogleTest needs it to be unique in its
// table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tables, Enumeration, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.what); });

// Picks the one request that fails: the call, the format, the size for interval requests, and the
// index within that enumeration. In the last table row a zero fourcc covers both formats.
struct EnumFailCase {
    const char* what;
    int call;
    uint32_t fourcc, width, height, index;
    List expected;
};

class EnumerationFailure : public Formats, public ::testing::WithParamInterface<EnumFailCase> {};

TEST_P(EnumerationFailure, KeepsWhatWasGatheredAndAsksTheOtherFormat) {
    const EnumFailCase& c = GetParam();
    mode(kNV12, 640, 480, {{1, 30}, {1, 15}});
    mode(kNV12, 320, 240, {{1, 60}});
    mode(kYUYV, 640, 480, {{1, 25}});
    // A failure ends just the loop it occurs in. Failing NV12 size 1 keeps both rates of 640x480
    // and loses 320x240; failing interval 1 of 640x480 loses its rate of 15, yet 320x240 is still
    // listed. YUYV is asked in both cases.
    ASSERT_EQ(fake_v4l2_enum_fail("video0", c.call, c.fourcc, c.width, c.height, c.index, EIO), 0);
    EXPECT_EQ(dev->get_supported_formats(), c.expected);
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0);
}

const EnumFailCase kEnumFailures[] = {
    {"second_nv12_size",
     FAKE_V4L2_CALL_ENUM_FRAMESIZES,
     kNV12,
     0,
     0,
     1,
     {{640, 480, 30, Format::NV12}, {640, 480, 15, Format::NV12}, {640, 480, 25, Format::YUY2}}},
    {"first_nv12_size",
     FAKE_V4L2_CALL_ENUM_FRAMESIZES,
     kNV12,
     0,
     0,
     0,
     {{640, 480, 25, Format::YUY2}}},
    {"second_interval_of_the_first_nv12_size",
     FAKE_V4L2_CALL_ENUM_FRAMEINTERVALS,
     kNV12,
     640,
     480,
     1,
     {{640, 480, 30, Format::NV12}, {320, 240, 60, Format::NV12}, {640, 480, 25, Format::YUY2}}},
    {"every_first_size", FAKE_V4L2_CALL_ENUM_FRAMESIZES, 0, 0, 0, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Midway, EnumerationFailure, ::testing::ValuesIn(kEnumFailures),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Formats, UnreachableNodeGivesAnEmptyList) {
    mode(kYUYV, 640, 480, {{1, 30}});
    // Shows that the node does list a mode while reachable; without this the empty results below
    // would prove nothing.
    ASSERT_FALSE(dev->get_supported_formats().empty());

    EXPECT_TRUE(open_path("/dev/video9")->get_supported_formats().empty()) << "no such node";
    EXPECT_TRUE(open_path("/dev/null")->get_supported_formats().empty()) << "not a V4L2 node";
    EXPECT_TRUE(open_path("")->get_supported_formats().empty());

    ASSERT_EQ(fake_v4l2_fail("video0", FAKE_V4L2_CALL_OPEN, 1, EACCES), 0);
    EXPECT_TRUE(dev->get_supported_formats().empty()) << "permission denied";

    ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);
    EXPECT_TRUE(dev->get_supported_formats().empty()) << "unplugged";
    ASSERT_EQ(fake_v4l2_replug("video0"), 0);
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0);
}

TEST_F(Formats, SameListBeforeWhileAndAfterStreaming) {
    mode(kNV12, 640, 480, {{1, 30}, {1, 15}});
    mode(kYUYV, 640, 480, {{1, 25}});
    mode(kYUYV, 320, 240, {{1, 60}, {2, 15}});
    const List before = dev->get_supported_formats();
    // Two NV12 rates, one YUYV rate at 640x480 and two at 320x240, where 2/15 counts as 7.
    ASSERT_EQ(before.size(), 5u);

    dev->start(640, 480, 30, Format::YUY2, std::nullopt);
    // Enumerating between start and the first frame is the point of this order: the frame fetched
    // below shows that the running stream survived it.
    EXPECT_EQ(dev->get_supported_formats(), before);
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 1) << "only the stream's own descriptor stays open";
    ASSERT_TRUE(fill_and_wait());
    auto f = dev->get_frame();
    ASSERT_NE(f, nullptr) << "the enumeration disturbed the stream";
    EXPECT_NE(f->packed_data, nullptr);
    dev->stop();

    EXPECT_EQ(dev->get_supported_formats(), before);
}

// Lists each within the per-list cut-off whose product is not: `sizes` NV12 sizes, each offering
// the same `rates` discrete intervals (1/1 .. 1/rates).
void sizes_times_rates(uint32_t sizes, uint32_t rates) {
    // Widths grow by 2 from 16, so each size is distinct and its width tells its position in the
    // list.
    for (uint32_t i = 0; i < sizes; ++i) size(kNV12, 16 + 2 * i, 16 + 2 * i);
    // Width and height 0 attach the interval to all the sizes at once, so 1024 by 1024 modes take
    // 1024 interval calls, not a million.
    for (uint32_t r = 1; r <= rates; ++r) ival(kNV12, 0, 0, 1, r);
}

struct CapCase {
    const char* what;
    uint32_t sizes, rates;
};

class EnumerationCap : public Formats, public ::testing::WithParamInterface<CapCase> {};

// A driver's answers can multiply into millions of modes (1024 sizes of 1024 rates each are a
// million): the list ends at the cap with the driver's first modes, in its order, and a list up
// to the cap is whole.
TEST_P(EnumerationCap, ListEndsAtTheCapWithTheDriversFirstModes) {
    const CapCase& c = GetParam();
    sizes_times_rates(c.sizes, c.rates);
    // Widened before multiplying, so the product is computed in size_t and not in 32 bits.
    const size_t offered = size_t(c.sizes) * c.rates;
    const size_t want = std::min(offered, uvc::kMaxModes);
    const List formats = dev->get_supported_formats();
    const std::vector<uvc::Mode> modes = dev->modes();
    ASSERT_EQ(formats.size(), want);
    ASSERT_EQ(modes.size(), want);
    // Checks the first, middle and last entries. Rates vary fastest, so k divided by the rate
    // count gives the size and the remainder gives the rate: with 40 sizes of 30 rates, entry 1199
    // is size 39, width 94, at rate 30.
    for (size_t k : {size_t(0), want / 2, want - 1}) {
        const uint32_t w = 16 + 2 * uint32_t(k / c.rates), r = 1 + uint32_t(k % c.rates);
        EXPECT_EQ(formats[k], (uvc::FormatInfo{w, w, r, Format::NV12})) << "entry " << k;
        EXPECT_EQ(modes[k].width, w) << "mode " << k;
        EXPECT_EQ(modes[k].interval_denominator, r) << "mode " << k;
    }
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0);
}

// The middle rows are derived from kMaxModes and follow it if it changes. The second hits the cap
// exactly only while kMaxModes is a multiple of 128; the third exceeds it by at least 1 and at
// most 64 modes.
const CapCase kCaps[] = {
    {"a_busy_camera_whole", 40, 30},
    {"exactly_the_cap_whole", 128, uint32_t(uvc::kMaxModes / 128)},
    {"one_past_the_cap", uint32_t(uvc::kMaxModes / 64) + 1, 64},
    {"a_thousand_sizes_of_a_thousand_rates", 1024, 1024},
};

INSTANTIATE_TEST_SUITE_P(Product, EnumerationCap, ::testing::ValuesIn(kCaps),
                         [](const auto& info) { return std::string(info.param.what); });

// A driver that answers every index with records that give no mode is asked a bounded number of
// times in all, not 4096 times for each of its 4096 sizes.
TEST(EnumerationCalls, AskedABoundedNumberOfTimesInAll) {
    size_t asked = 0;
    // Both callbacks report success for whatever index they are given, so no error ever ends the
    // enumeration and the library's own limit has to. They count through a reference to "asked",
    // which must outlive them.
    const uvc::EnumerationCalls endless{
        [&](uint32_t, uint32_t, v4l2_frmsizeenum& s) {
            ++asked;
            s.type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s.discrete = {640, 480};
            return 0;
        },
        [&](uint32_t, uint32_t, uint32_t, uint32_t, v4l2_frmivalenum& i) {
            ++asked;
            i.type = V4L2_FRMIVAL_TYPE_DISCRETE;
            i.discrete = {0, 30};  // no rate: never a mode
            return 0;
        }};
    EXPECT_TRUE(uvc::collect_formats(endless).empty());
    EXPECT_LE(asked, uvc::kMaxEnumCalls);
    // The lower bound catches an enumeration that gives up early, which would satisfy the upper
    // bound without ever reaching it.
    EXPECT_GE(asked, uvc::kMaxEnumCalls / 2) << "asked far less than the bound: a test of nothing";
    // The counter is shared by both runs and has to start again, as the bound applies to each
    // collect call. Here it covers the two formats together, not each one.
    asked = 0;
    const std::vector<uvc::Mode> modes = uvc::collect_modes({kNV12, kYUYV}, endless);
    EXPECT_LE(asked, uvc::kMaxEnumCalls);
    // Each size without a rate is one mode of 0/0.
    EXPECT_LE(modes.size(), uvc::kMaxModes);
}

}  // namespace
}  // namespace korvex_test
