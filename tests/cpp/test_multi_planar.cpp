// Nodes whose queue is multi-planar (SoC camera pipelines, HDMI capture cards): listed after the
// single-planar ones, enumerated, and streamed into the same packed frames, with every plane
// record the driver answers checked before a byte of it is read.
#include <algorithm>
#include <string>
#include <vector>

#include "fake_fixture.h"

namespace korvex_test {
namespace {

constexpr uint32_t kMplaneCaps = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;

// video0, a multi-planar node offering `fourccs` at any size.
class MultiPlanar : public FakeKernel {
protected:
    void SetUp() override {
        FakeKernel::SetUp();
        ASSERT_EQ(fake_v4l2_add_node("video0"), 0);
        ASSERT_EQ(fake_v4l2_set_caps("video0", kMplaneCaps | V4L2_CAP_DEVICE_CAPS, kMplaneCaps), 0);
        ASSERT_EQ(fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT), 0);
        dev = open_node();
    }
    void TearDown() override {
        dev.reset();
        FakeKernel::TearDown();
    }
    void offer(std::vector<uint32_t> fourccs) {
        ASSERT_EQ(fake_v4l2_set_formats("video0", fourccs.data(), fourccs.size()), 0);
    }
    std::shared_ptr<uvc::Device> dev;
};

size_t packed_bytes(uvc::Format f, uint32_t w, uint32_t h) {
    const size_t area = size_t(w) * h;
    switch (f) {
        case uvc::Format::NV12: return area + area / 2;
        case uvc::Format::I420: return area + 2 * size_t(w / 2) * (h / 2);
        case uvc::Format::GREY: return area;
        default: return area * 2;
    }
}

struct StreamCase {
    const char* name;
    uint32_t fourcc;
    uvc::Format format;
    uint32_t width, height, padding, data_offset;
};

class PlanesStream : public MultiPlanar, public ::testing::WithParamInterface<StreamCase> {};

// The fake lays the packed image's pattern into the planes, each after its data offset in lines
// of its own length: a copy that ignores the offset, a plane's stride or a plane's own block
// reads the pad bytes around it and fails the pattern check.
TEST_P(PlanesStream, EveryPlaneIsCopiedByItsOwnStrideIntoThePackedFrame) {
    const StreamCase c = GetParam();
    offer({c.fourcc});
    ASSERT_EQ(fake_v4l2_set_row_padding("video0", c.padding), 0);
    ASSERT_EQ(fake_v4l2_set_data_offset("video0", c.data_offset), 0);
    dev->start(c.width, c.height, 30, c.format, std::nullopt);
    ASSERT_EQ(state(FAKE_V4L2_PIXELFORMAT), int64_t(c.fourcc));
    for (uint32_t round = 0; round < 2; ++round) {  // a new block, then a recycled one
        const auto seq = static_cast<uint32_t>(state(FAKE_V4L2_SEQUENCE));
        ASSERT_TRUE(fill_and_wait());
        auto f = dev->get_frame();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format, c.format);
        ASSERT_EQ(f->pixel_data.size(), packed_bytes(c.format, c.width, c.height));
        uint32_t got = ~0u;
        EXPECT_EQ(fake_v4l2_pattern_check(f->pixel_data.data(), f->pixel_data.size(), &got), -1);
        EXPECT_EQ(got, seq);
        const uint8_t* base = f->pixel_data.data();
        const size_t area = size_t(c.width) * c.height;
        if (c.format == uvc::Format::NV12) {
            EXPECT_EQ(f->y_plane, base);
            EXPECT_EQ(f->uv_plane, base + area);
            EXPECT_EQ(f->uv_stride, c.width);
        } else if (c.format == uvc::Format::I420) {
            EXPECT_EQ(f->u_plane, base + area);
            EXPECT_EQ(f->v_plane, base + area + area / 4);
            EXPECT_EQ(f->chroma_stride, c.width / 2);
        } else {
            EXPECT_EQ(f->packed_data, base);
        }
    }
    dev->stop();
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PlanesStream,
    ::testing::Values(
        StreamCase{"NV12M", V4L2_PIX_FMT_NV12M, uvc::Format::NV12, 640, 480, 0, 0},
        StreamCase{"NV12M_padded_offset", V4L2_PIX_FMT_NV12M, uvc::Format::NV12, 640, 480, 64, 256},
        StreamCase{"NV12M_1080p_odd_pad", V4L2_PIX_FMT_NV12M, uvc::Format::NV12, 1920, 1080, 3, 4},
        StreamCase{"YU12M", V4L2_PIX_FMT_YUV420M, uvc::Format::I420, 640, 480, 0, 0},
        StreamCase{"YU12M_padded_offset", V4L2_PIX_FMT_YUV420M, uvc::Format::I420, 320, 240, 32,
                   100},
        StreamCase{"NV12_one_plane_offset", V4L2_PIX_FMT_NV12, uvc::Format::NV12, 640, 480, 16, 64},
        StreamCase{"YUYV_one_plane", V4L2_PIX_FMT_YUYV, uvc::Format::YUY2, 640, 480, 0, 0},
        StreamCase{"YUYV_one_plane_padded_offset", V4L2_PIX_FMT_YUYV, uvc::Format::YUY2, 640, 480,
                   64, 4096},
        StreamCase{"GREY_one_plane_offset", V4L2_PIX_FMT_GREY, uvc::Format::GREY, 64, 48, 0, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- plane records a driver should not answer ---------------------------------------------------

struct HostileCase {
    const char* name;
    uint32_t fourcc;
    uvc::Format format;
    uint32_t dqbuf_planes;           // 0: the format's own
    uint32_t plane;                  // the plane whose record is changed
    int64_t bytesused, data_offset;  // -1: as filled
    bool frame;                      // a frame is handed back at all
    bool pixels;                     // and with its pixels
};

class HostilePlanes : public MultiPlanar, public ::testing::WithParamInterface<HostileCase> {};

constexpr uint32_t kW = 64, kH = 48, kPad = 16, kOffset = 32;

TEST_P(HostilePlanes, ARecordThatDoesNotDescribeTheFormatIsNeverRead) {
    const HostileCase c = GetParam();
    offer({c.fourcc});
    ASSERT_EQ(fake_v4l2_set_row_padding("video0", kPad), 0);
    ASSERT_EQ(fake_v4l2_set_data_offset("video0", kOffset), 0);
    ASSERT_EQ(fake_v4l2_set_plane_counts("video0", 0, c.dqbuf_planes), 0);
    ASSERT_EQ(fake_v4l2_set_plane_answer("video0", c.plane, c.bytesused, c.data_offset), 0);
    dev->start(kW, kH, 30, c.format, std::nullopt);
    for (uint32_t round = 0; round < 2; ++round) {
        ASSERT_TRUE(fill_and_wait());
        auto f = dev->get_frame();
        if (!c.frame) {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        ASSERT_NE(f, nullptr);
        if (c.pixels) {
            EXPECT_EQ(fake_v4l2_pattern_check(f->pixel_data.data(), f->pixel_data.size(), nullptr),
                      -1);
        } else {
            EXPECT_TRUE(f->pixel_data.empty());
            EXPECT_EQ(f->y_plane, nullptr);
            EXPECT_EQ(f->packed_data, nullptr);
        }
    }
    // The stream goes on: the buffers went back to the driver.
    EXPECT_TRUE(dev->is_running());
    EXPECT_EQ(state(FAKE_V4L2_QUEUED), state(FAKE_V4L2_BUFFERS));
}

// NV12M at 64x48 with 16 pad bytes: planes of 80 * 48 and 80 * 24 bytes after 32 bytes of
// offset; the last row ends 16 bytes before the plane's image size does.
constexpr int64_t kLuma = kOffset + (kW + kPad) * (kH - 1) + kW;
constexpr int64_t kChroma = kOffset + (kW + kPad) * (kH / 2 - 1) + kW;

INSTANTIATE_TEST_SUITE_P(
    Records, HostilePlanes,
    ::testing::Values(HostileCase{"as_filled", V4L2_PIX_FMT_NV12M, uvc::Format::NV12, 0, 0, -1, -1,
                                  true, true},
                      HostileCase{"rows_without_last_padding", V4L2_PIX_FMT_NV12M,
                                  uvc::Format::NV12, 0, 1, kChroma, -1, true, true},
                      HostileCase{"chroma_one_byte_short", V4L2_PIX_FMT_NV12M, uvc::Format::NV12, 0,
                                  1, kChroma - 1, -1, true, false},
                      HostileCase{"luma_one_byte_short", V4L2_PIX_FMT_NV12M, uvc::Format::NV12, 0,
                                  0, kLuma - 1, -1, true, false},
                      HostileCase{"one_plane_of_two", V4L2_PIX_FMT_NV12M, uvc::Format::NV12, 1, 0,
                                  -1, -1, true, false},
                      HostileCase{"three_planes_of_two", V4L2_PIX_FMT_NV12M, uvc::Format::NV12, 3,
                                  0, -1, -1, true, false},
                      HostileCase{"eight_planes_of_three", V4L2_PIX_FMT_YUV420M, uvc::Format::I420,
                                  8, 0, -1, -1, true, false},
                      HostileCase{"offset_past_bytesused", V4L2_PIX_FMT_NV12M, uvc::Format::NV12, 0,
                                  1, -1, kChroma + kPad + 1, true, false},
                      HostileCase{"offset_wrapping", V4L2_PIX_FMT_YUV420M, uvc::Format::I420, 0, 2,
                                  -1, 0xffffffff, true, false},
                      // Past the last row's padding: the rows after it no longer fit.
                      HostileCase{"offset_eats_the_rows", V4L2_PIX_FMT_YUV420M, uvc::Format::I420,
                                  0, 0, -1, kOffset + kPad + 1, true, false},
                      HostileCase{"bytesused_past_the_mapping", V4L2_PIX_FMT_NV12M,
                                  uvc::Format::NV12, 0, 1, 1 << 20, -1, false, false},
                      HostileCase{"one_plane_offset_past_bytesused", V4L2_PIX_FMT_YUYV,
                                  uvc::Format::YUY2, 0, 0, -1, 1 << 16, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SetupCase {
    const char* name;
    uint32_t fourcc;
    uvc::Format format;
    uint32_t fmt_planes;
};

class PlanesSetup : public MultiPlanar, public ::testing::WithParamInterface<SetupCase> {};

// A driver whose format answer has planes the format does not, or plane sizes short of their
// rows, is refused before anything is mapped.
TEST_P(PlanesSetup, AFormatAnswerWithTheWrongPlanesIsRefused) {
    const SetupCase c = GetParam();
    offer({c.fourcc});
    ASSERT_EQ(fake_v4l2_set_plane_counts("video0", c.fmt_planes, 0), 0);
    try {
        dev->start(64, 48, 30, c.format, std::nullopt);
        FAIL() << "started";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to set format");
    }
    EXPECT_FALSE(dev->is_running());
    EXPECT_EQ(calls(FAKE_V4L2_CALL_REQBUFS), 0);
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PlanesSetup,
    ::testing::Values(SetupCase{"NV12M_as_one", V4L2_PIX_FMT_NV12M, uvc::Format::NV12, 1},
                      SetupCase{"NV12M_as_three", V4L2_PIX_FMT_NV12M, uvc::Format::NV12, 3},
                      SetupCase{"YU12M_as_two", V4L2_PIX_FMT_YUV420M, uvc::Format::I420, 2},
                      SetupCase{"YUYV_as_two", V4L2_PIX_FMT_YUYV, uvc::Format::YUY2, 2},
                      SetupCase{"YUYV_as_eight", V4L2_PIX_FMT_YUYV, uvc::Format::YUY2, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// Buffers shorter than their plane's rows give frames without pixels, as a short buffer does.
TEST_F(MultiPlanar, PlaneBuffersShorterThanTheirRowsGiveFramesWithoutPixels) {
    offer({V4L2_PIX_FMT_NV12M});
    ASSERT_EQ(fake_v4l2_set_buffer_extra("video0", -1), 0);
    dev->start(64, 48, 30, uvc::Format::NV12, std::nullopt);
    ASSERT_TRUE(fill_and_wait());
    auto f = dev->get_frame();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->pixel_data.empty());
}

// ---- enumeration --------------------------------------------------------------------------------

TEST_F(MultiPlanar, ModesListEachFormatOnceWithTheNodesMultiPlanarFourcc) {
    // NV12 and NV12M are one Format to the caller: listed once, streamed as NV12M.
    offer({V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_NV12M, V4L2_PIX_FMT_YUV420M,
           V4L2_PIX_FMT_NV21M});
    ASSERT_EQ(fake_v4l2_clear_tables("video0"), 0);
    for (const uint32_t f : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12M, V4L2_PIX_FMT_YUV420M}) {
        ASSERT_EQ(fake_v4l2_add_size("video0", f, V4L2_FRMSIZE_TYPE_DISCRETE, 640, 480, 0, 0, 0, 0),
                  0);
        ASSERT_EQ(fake_v4l2_add_interval("video0", f, 640, 480, V4L2_FRMIVAL_TYPE_DISCRETE, 1, 30,
                                         0, 0, 0, 0),
                  0);
    }
    // The contiguous NV12 has a size the multi-planar one lacks: it is never asked for.
    ASSERT_EQ(fake_v4l2_add_size("video0", V4L2_PIX_FMT_NV12, V4L2_FRMSIZE_TYPE_DISCRETE, 320, 240,
                                 0, 0, 0, 0),
              0);
    const auto modes = dev->modes();
    std::vector<std::pair<uvc::Format, uint32_t>> got;
    for (const uvc::Mode& m : modes) got.emplace_back(m.format, m.width);
    const std::vector<std::pair<uvc::Format, uint32_t>> expected = {
        {uvc::Format::YUY2, 640}, {uvc::Format::NV12, 640}, {uvc::Format::I420, 640}};
    EXPECT_EQ(got, expected);

    const auto formats = dev->get_supported_formats();
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0].format, uvc::Format::NV12);
    EXPECT_EQ(formats[0].fps, 30u);
    EXPECT_EQ(formats[1].format, uvc::Format::YUY2);

    dev->start_mode(modes[1], std::nullopt);
    EXPECT_EQ(state(FAKE_V4L2_PIXELFORMAT), int64_t(V4L2_PIX_FMT_NV12M));
    dev->stop();
}

TEST_F(MultiPlanar, MultiPlanarNodesComeAfterEverySinglePlanarOne) {
    // video0 (multi-planar) is first in /dev; video1 and video2 keep indexes 0 and 1.
    for (const char* n : {"video1", "video2"}) ASSERT_EQ(fake_v4l2_add_node(n), 0);
    const auto list = uvc::list_devices();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].unique_id, "/dev/video1");
    EXPECT_EQ(list[1].unique_id, "/dev/video2");
    EXPECT_EQ(list[2].unique_id, "/dev/video0");
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(list[i].index, i);
    auto opened = uvc::open_device(2);
    EXPECT_EQ(opened->info().unique_id, "/dev/video0");
}

}  // namespace
}  // namespace korvex_test
