// Supported-format enumeration: which of the driver's sizes and intervals become entries, in what
// order, at what rate, and what a failing or unreachable driver gives.
#include <functional>
#include <string>
#include <vector>

#include "fake_fixture.h"

namespace korvex_test {
namespace {

// Fills the fake V4L2 driver's tables for the node video0, asks a uvc::Device for its supported
// formats and compares the whole list, order and repeats included. The small helpers add discrete
// sizes and intervals, and the fixture hands each test an emptied node with a device opened on it.
// Two parameterized suites run through case tables, one of driver contents and one of errors
// injected midway, while two plain tests cover nodes that cannot be reached and a device that is
// streaming. Several tests also count open descriptors, since the enumeration has to close the one
// it opens.
constexpr uint32_t kNV12 = V4L2_PIX_FMT_NV12;
constexpr uint32_t kYUYV = V4L2_PIX_FMT_YUYV;
constexpr uint32_t kDiscrete = V4L2_FRMSIZE_TYPE_DISCRETE;
constexpr uint32_t kContinuous = V4L2_FRMSIZE_TYPE_CONTINUOUS;
constexpr uint32_t kStepwise = V4L2_FRMSIZE_TYPE_STEPWISE;

using uvc::Format;
using List = std::vector<uvc::FormatInfo>;

// A fatal assertion in a void helper leaves only the helper: the test is marked failed, but its
// caller carries on with the next entry.
void size(uint32_t fourcc, uint32_t w, uint32_t h) {
    ASSERT_EQ(fake_v4l2_add_size("video0", fourcc, kDiscrete, w, h, 0, 0, 0, 0), 0);
}
// The interval is the time per frame in seconds, so num 1 and den 30 mean 30 frames a second. The
// size must be given again because V4L2 keeps intervals per format and size.
void ival(uint32_t fourcc, uint32_t w, uint32_t h, uint32_t num, uint32_t den) {
    ASSERT_EQ(fake_v4l2_add_interval("video0", fourcc, w, h, kDiscrete, num, den, 0, 0, 0, 0), 0);
}
// A size offering these intervals, each given as {numerator, denominator}.
void mode(uint32_t fourcc, uint32_t w, uint32_t h,
          std::initializer_list<std::pair<uint32_t, uint32_t>> intervals) {
    size(fourcc, w, h);
    for (auto [n, d] : intervals) ival(fourcc, w, h, n, d);
}

class Formats : public FakeKernel {
protected:
    void SetUp() override {
        FakeKernel::SetUp();
        ASSERT_EQ(fake_v4l2_add_node("video0"), 0);
        // Emptied so that a case's expected list holds only what the case itself adds.
        ASSERT_EQ(fake_v4l2_clear_tables("video0"), 0);
        dev = open_node();
    }
    void TearDown() override {
        // The device goes first, while the fake it was opened on is still set up.
        dev.reset();
        FakeKernel::TearDown();
    }
    std::shared_ptr<uvc::Device> dev;
};

struct TableCase {
    const char* what;
    // Runs inside the test body, after SetUp has emptied the node, not when the table is built.
    std::function<void()> driver;
    List expected;
};

class Enumeration : public Formats, public ::testing::WithParamInterface<TableCase> {};

TEST_P(Enumeration, ListsDiscreteModesInTableThenDriverOrder) {
    GetParam().driver();
    EXPECT_EQ(dev->get_supported_formats(), GetParam().expected);
    // The device was never started, so a descriptor still open here could only come from the
    // enumeration.
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0) << "the enumeration's descriptor is closed";
}

const TableCase kTables[] = {
    {"yuyv_only",
     [] { mode(kYUYV, 640, 480, {{1, 30}, {1, 15}}); },
     {{640, 480, 30, Format::YUY2}, {640, 480, 15, Format::YUY2}}},
    {"nv12_entries_first_whatever_the_driver_lists_first",
     [] {
         // The driver names YUYV first, yet both NV12 entries are expected ahead of it: the order
         // of formats is the device's own, and only within a format does the driver's order count.
         const uint32_t order[] = {kYUYV, kNV12};
         ASSERT_EQ(fake_v4l2_set_formats("video0", order, 2), 0);
         mode(kYUYV, 640, 480, {{1, 30}});
         mode(kNV12, 320, 240, {{1, 15}});
         mode(kNV12, 1280, 720, {{1, 10}});
     },
     {{320, 240, 15, Format::NV12}, {1280, 720, 10, Format::NV12}, {640, 480, 30, Format::YUY2}}},
    {"driver_order_and_repeats_kept",
     [] {
         mode(kNV12, 1280, 720, {{1, 10}, {1, 30}, {1, 10}});
         mode(kNV12, 320, 240, {{1, 60}});
         // Seven entries result: three intervals, then one for 320x240, then the same three again,
         // with no merging of duplicates.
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
         // Both ranges would cover 640x480, but neither is expanded. They stand before the
         // discrete size, so the walk must step over them and not end there.
         ASSERT_EQ(fake_v4l2_add_size("video0", kYUYV, kStepwise, 16, 1920, 16, 16, 1080, 8), 0);
         ASSERT_EQ(fake_v4l2_add_size("video0", kYUYV, kContinuous, 1, 4096, 1, 1, 4096, 1), 0);
         size(kYUYV, 640, 480);
         // The skipped kinds alternate with discrete intervals, so 30 and 5 appear only if the
         // walk goes on after each skip.
         ASSERT_EQ(fake_v4l2_add_interval("video0", kYUYV, 640, 480, kContinuous, 1, 60, 1, 1,
                                          1, 1),
                   0);
         ival(kYUYV, 640, 480, 1, 30);
         ASSERT_EQ(fake_v4l2_add_interval("video0", kYUYV, 640, 480, kStepwise, 1, 30, 1, 5, 1,
                                          30),
                   0);
         ival(kYUYV, 640, 480, 1, 5);
         ASSERT_EQ(fake_v4l2_add_size("video0", kNV12, kStepwise, 16, 1920, 16, 16, 1080, 8), 0);
     },
     {{640, 480, 30, Format::YUY2}, {640, 480, 5, Format::YUY2}}},
    {"rate_is_denominator_over_numerator_rounded_down",
     [] {
         // Integer division: 15/2 gives 7, 30000/1001 gives 29 and 100/3 gives 33. Both 1/2 and
         // 0/1 give 0, and those entries stay in the list with rate 0.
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
     [] { mode(kNV12, 640, 480, {{0, 30}, {1, 25}, {0, 0}, {1, 5}}); },
     {{640, 480, 25, Format::NV12}, {640, 480, 5, Format::NV12}}},
    {"mjpeg_only_camera",
     [] {
         const uint32_t mjpg = V4L2_PIX_FMT_MJPEG;
         ASSERT_EQ(fake_v4l2_set_formats("video0", &mjpg, 1), 0);
         // The size and interval are ordinary discrete ones, so the pixel format alone keeps them
         // out of the list.
         ASSERT_EQ(fake_v4l2_add_size("video0", mjpg, kDiscrete, 640, 480, 0, 0, 0, 0), 0);
         ASSERT_EQ(fake_v4l2_add_interval("video0", mjpg, 640, 480, kDiscrete, 1, 30, 0, 0, 0, 0),
                   0);
     },
     {}},
    {"size_without_intervals", [] { size(kNV12, 640, 480); }, {}},
    {"nothing_offered", [] {}, {}},
};

// The what string becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tables, Enumeration, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.what); });

struct EnumFailCase {
    const char* what;
    int call;
    // Picks the query that fails. With fourcc 0 the failure hits both formats, as the last case's
    // empty list shows.
    uint32_t fourcc, width, height, index;
    List expected;
};

class EnumerationFailure : public Formats, public ::testing::WithParamInterface<EnumFailCase> {};

TEST_P(EnumerationFailure, KeepsWhatWasGatheredAndAsksTheOtherFormat) {
    const EnumFailCase& c = GetParam();
    mode(kNV12, 640, 480, {{1, 30}, {1, 15}});
    mode(kNV12, 320, 240, {{1, 60}});
    mode(kYUYV, 640, 480, {{1, 25}});
    // EIO is not the EINVAL with which V4L2 marks the normal end of a list, but it must likewise
    // end only the list being read.
    ASSERT_EQ(fake_v4l2_enum_fail("video0", c.call, c.fourcc, c.width, c.height, c.index, EIO), 0);
    EXPECT_EQ(dev->get_supported_formats(), c.expected);
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0);
}

// With size index 1 failing, 640x480 keeps its 30 and 15 and only 320x240 is lost. With interval
// index 1 failing, only the 15 is lost, and the walk goes on to 320x240.
const EnumFailCase kEnumFailures[] = {
    {"second_nv12_size",
     FAKE_V4L2_CALL_ENUM_FRAMESIZES,
     kNV12, 0, 0, 1,
     {{640, 480, 30, Format::NV12}, {640, 480, 15, Format::NV12}, {640, 480, 25, Format::YUY2}}},
    {"first_nv12_size",
     FAKE_V4L2_CALL_ENUM_FRAMESIZES,
     kNV12, 0, 0, 0,
     {{640, 480, 25, Format::YUY2}}},
    {"second_interval_of_the_first_nv12_size",
     FAKE_V4L2_CALL_ENUM_FRAMEINTERVALS,
     kNV12, 640, 480, 1,
     {{640, 480, 30, Format::NV12}, {320, 240, 60, Format::NV12}, {640, 480, 25, Format::YUY2}}},
    {"every_first_size",
     FAKE_V4L2_CALL_ENUM_FRAMESIZES,
     0, 0, 0, 0,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Midway, EnumerationFailure, ::testing::ValuesIn(kEnumFailures),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Formats, UnreachableNodeGivesAnEmptyList) {
    mode(kYUYV, 640, 480, {{1, 30}});
    // Shows that the node does list something, so the empty results below come from the failures
    // and not from empty tables.
    ASSERT_FALSE(dev->get_supported_formats().empty());

    EXPECT_TRUE(open_path("/dev/video9")->get_supported_formats().empty()) << "no such node";
    EXPECT_TRUE(open_path("/dev/null")->get_supported_formats().empty()) << "not a V4L2 node";
    EXPECT_TRUE(open_path("")->get_supported_formats().empty());

    // This device has just returned an entry, so an empty list also proves that no earlier result
    // is reused.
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
    // Two NV12 entries, then one and two for YUYV.
    ASSERT_EQ(before.size(), 5u);

    dev->start(640, 480, 30, Format::YUY2, std::nullopt);
    EXPECT_EQ(dev->get_supported_formats(), before);
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 1) << "only the stream's own descriptor stays open";
    // The frame is filled after the enumeration ran, so its arrival shows that the stream outlived
    // the second descriptor.
    ASSERT_TRUE(fill_and_wait());
    auto f = dev->get_frame();
    ASSERT_NE(f, nullptr) << "the enumeration disturbed the stream";
    EXPECT_NE(f->packed_data, nullptr);
    dev->stop();

    EXPECT_EQ(dev->get_supported_formats(), before);
}

}  // namespace
}  // namespace korvex_test
