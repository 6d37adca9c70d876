// MJPEG streaming on the fake: who may ask for it, that a frame keeps the JPEG's own bytes and
// decodes only when read, whatever the camera sends; and Device::modes() over the driver's tables.
#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fake_fixture.h"
#include "jpeg_samples.h"
#include "uvc/jpeg.h"

namespace korvex_test {
namespace {

// Drives a uvc::Device against the fake V4L2 driver. The fixture sets up the camera's tables
// before any stream starts; start_mjpeg then opens the stream, and send pushes one buffer of bytes
// through the fake and hands back the frame the device made of it. Decoded pictures are checked
// against uvc::jpeg run directly on the sample. The later tests flatten what modes() returns into
// tuples and compare them with lists derived from the fake's tables, with the order included where
// it matters.
constexpr uint32_t kMJPG = V4L2_PIX_FMT_MJPEG;
constexpr uint32_t kYUYV = V4L2_PIX_FMT_YUYV;
constexpr uint32_t kW = 64, kH = 48;

// A camera that offers MJPEG and YUYV at 64x48 and 320x240.
class MjpegCamera : public FakeKernel {
protected:
    void SetUp() override {
        FakeKernel::SetUp();
        ASSERT_EQ(fake_v4l2_add_node("video0"), 0);
        const uint32_t formats[] = {kMJPG, kYUYV};
        ASSERT_EQ(fake_v4l2_set_formats("video0", formats, 2), 0);
        // Drops the tables already there, so that modes() can be expected to list exactly the four
        // entries added below.
        ASSERT_EQ(fake_v4l2_clear_tables("video0"), 0);
        // Format outside, size inside: both MJPEG sizes go in before both YUYV ones, the order
        // ModesListMjpegInTheDriversOrderOfFormats expects back.
        for (uint32_t f : formats)
            for (auto [w, h] : {std::pair{kW, kH}, {320u, 240u}}) {
                ASSERT_EQ(
                    fake_v4l2_add_size("video0", f, V4L2_FRMSIZE_TYPE_DISCRETE, w, h, 0, 0, 0, 0),
                    0);
                // An interval of 1/30 s, which is the 30 fps the tests pass to start().
                ASSERT_EQ(fake_v4l2_add_interval("video0", f, w, h, V4L2_FRMIVAL_TYPE_DISCRETE, 1,
                                                 30, 0, 0, 0, 0),
                          0);
            }
        dev = open_node();
        good = encode_jpeg(bars_rgb(kW, kH), kW, kH);
    }
    void TearDown() override {
        // Dropped before the fake is torn down, so that a device destroyed here can still make its
        // closing calls against it.
        dev.reset();
        FakeKernel::TearDown();
    }

    void start_mjpeg() { dev->start(kW, kH, 30, uvc::Format::MJPEG, uvc::Format::RGB); }

    // Sends these bytes as one frame and takes it.
    std::shared_ptr<uvc::Frame> send(const std::vector<uint8_t>& bytes) {
        // The fake's frame borrows the vector's memory, so the bytes must stay alive until
        // fill_and_wait returns. bytesused is set to the same length, which lets the frame's size
        // be checked against what was sent; an empty vector gives a frame of 0 bytes.
        fake_v4l2_frame f = default_frame();
        f.data = bytes.data();
        f.data_len = bytes.size();
        f.bytesused = int64_t(bytes.size());
        // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failure
        // the call still goes on to get_frame, so callers check the result for null.
        EXPECT_TRUE(fill_and_wait(&f));
        return dev->get_frame();
    }

    std::shared_ptr<uvc::Device> dev;
    std::vector<uint8_t> good;
};

TEST_F(MjpegCamera, EveryOtherRequestForMjpegKeepsTheRefusal) {
    // The first entry is no output format at all. RGB and BGR are absent because those two
    // requests are accepted, as the tests below show.
    for (std::optional<uvc::Format> out :
         {std::optional<uvc::Format>{}, std::optional{uvc::Format::MJPEG},
          std::optional{uvc::Format::YUY2}, std::optional{uvc::Format::NV12},
          std::optional{uvc::Format::RGBA}}) {
        try {
            dev->start(kW, kH, 30, uvc::Format::MJPEG, out);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "MJPEG is not supported on Linux. Use NV12 or YUY2.");
        }
        EXPECT_FALSE(dev->is_running());
    }
    // Counts over all five attempts, and also shows that making the device in SetUp opened
    // nothing.
    EXPECT_EQ(calls(FAKE_V4L2_CALL_OPEN), 0) << "refused before the node is opened";
}

TEST_F(MjpegCamera, ACameraWithoutMjpegIsRefusedAtSetFormat) {
    // Replaces the format list alone. The MJPEG sizes and intervals from SetUp are not cleared, so
    // the refusal has to come from the formats the camera lists.
    const uint32_t formats[] = {kYUYV};
    ASSERT_EQ(fake_v4l2_set_formats("video0", formats, 1), 0);
    try {
        start_mjpeg();
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to set format: the camera offers no MJPEG");
    }
    EXPECT_FALSE(dev->is_running());
    // The failed start must leave no descriptor behind.
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0);
}

TEST_F(MjpegCamera, FramesAreRgbAndKeepExactlyTheBytesTheCameraSent) {
    start_mjpeg();
    EXPECT_NE(fake_log().find("S_FMT 64x48 MJPG -> 0 64x48 MJPG"), std::string::npos) << fake_log();
    // Two bytes a pixel: 64 * 48 * 2 = 6144.
    EXPECT_EQ(state(FAKE_V4L2_SIZEIMAGE), int64_t(kW) * kH * 2);
    // Frames of different lengths, as a camera's JPEGs are: never the buffer's size.
    const auto stripped = without_huffman_tables(good);
    // as_const gives both pointers the same type; without it the braced list would mix const and
    // non-const pointers and not compile.
    for (const std::vector<uint8_t>* bytes : {&std::as_const(good), &stripped}) {
        auto f = send(*bytes);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format, uvc::Format::RGB);
        EXPECT_EQ(f->width, kW);
        EXPECT_EQ(f->height, kH);
        EXPECT_EQ(f->pixel_data, *bytes);
        EXPECT_TRUE(f->rgb_data.empty()) << "decoded before anyone read it";
        EXPECT_EQ(f->y_plane, nullptr);
        EXPECT_EQ(f->packed_data, nullptr);
        f->decode();
        std::vector<uint8_t> want(size_t(kW) * kH * 3);
        std::string error;
        // The reference is decoded from good in both rounds, so the frame without Huffman tables
        // must give the very same pixels as the complete one.
        ASSERT_TRUE(uvc::jpeg::decode_rgb(good.data(), good.size(), kW, kH, want.data(), error));
        EXPECT_EQ(f->rgb_data, want);
    }
}

TEST_F(MjpegCamera, BgrOutputGivesBgrFramesDecodedStraightToBgr) {
    dev->start(kW, kH, 30, uvc::Format::MJPEG, uvc::Format::BGR);
    auto f = send(good);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, uvc::Format::BGR);
    EXPECT_EQ(f->pixel_data, good);
    EXPECT_TRUE(f->rgb_data.empty()) << "decoded before anyone read it";
    f->decode();
    std::vector<uint8_t> want(size_t(kW) * kH * 3);
    std::string error;
    ASSERT_TRUE(uvc::jpeg::decode_scaled(good.data(), good.size(), kW, kH, {},
                                         uvc::jpeg::PixelOrder::BGR, want.data(), error));
    EXPECT_EQ(f->rgb_data, want);
    // Started again for RGB, the same device hands out RGB frames.
    dev->stop();
    start_mjpeg();
    f = send(good);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, uvc::Format::RGB);
}

TEST_F(MjpegCamera, BadFramesArriveAndSayWhyTheyCannotBeRead) {
    start_mjpeg();
    const std::vector<uint8_t> truncated = truncated_in_scan(good);
    // As long as the good JPEG, so that its content and not its length is what makes it
    // unreadable.
    const std::vector<uint8_t> garbage(good.size(), 0x5A);
    struct Case {
        const std::vector<uint8_t>* bytes;
        const char* message;
    } cases[] = {{&truncated, "Failed to decode JPEG: Premature end of JPEG file"},
                 {&garbage, "Failed to decode JPEG: Not a JPEG file: starts with 0x5a 0x5a"},
                 {nullptr, "Failed to decode JPEG: no bytes"}};
    const std::vector<uint8_t> none;
    for (const Case& c : cases) {
        auto f = send(c.bytes ? *c.bytes : none);
        ASSERT_NE(f, nullptr);
        // Decoding twice shows that a failure is reported again with the same message, rather than
        // the second call returning quietly with an empty picture.
        for (int i = 0; i < 2; ++i) {
            try {
                f->decode();
                ADD_FAILURE() << c.message;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        EXPECT_TRUE(f->rgb_data.empty());
    }
    // And the stream goes on: the next good frame decodes.
    auto f = send(good);
    ASSERT_NE(f, nullptr);
    EXPECT_NO_THROW(f->decode());
}

TEST_F(MjpegCamera, AFrameDecodesAfterItsDeviceIsGone) {
    start_mjpeg();
    auto f = send(good);
    ASSERT_NE(f, nullptr);
    dev->stop();
    dev.reset();
    // Checked while f is still held: a frame must not keep a driver buffer mapped, so the decode
    // below can work only from bytes the frame owns.
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 0);
    f->decode();
    EXPECT_EQ(f->rgb_data.size(), size_t(kW) * kH * 3);
}

TEST_F(MjpegCamera, OutputFormatIsIgnoredForUncompressedFormats) {
    dev->start(kW, kH, 30, uvc::Format::YUY2, uvc::Format::RGB);
    ASSERT_TRUE(fill_and_wait());
    auto f = dev->get_frame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, uvc::Format::YUY2);
    EXPECT_FALSE(f->from_jpeg());
    EXPECT_NE(f->packed_data, nullptr);
}

TEST_F(MjpegCamera, PicturesOfAStreamAreRecycled) {
    start_mjpeg();
    const uint8_t* first = nullptr;
    {
        // The inner scope releases the first frame before the second is sent. While it lived, its
        // picture memory could not be handed to another frame.
        auto f = send(good);
        ASSERT_NE(f, nullptr);
        f->decode();
        // Kept for comparing addresses and never read through, since the frame that owned it is
        // gone by then.
        first = f->rgb_data.data();
    }
    auto g = send(good);
    ASSERT_NE(g, nullptr);
    g->decode();
    EXPECT_EQ(g->rgb_data.data(), first);
}

// ---- modes ------------------------------------------------------------------------------------

using ModeKey = std::tuple<uint32_t, uint32_t, uvc::Format, uint32_t, uint32_t>;

// Tuples compare with ==, order included. The interval stays as two terms, so 1/30 and 2/60 would
// count as different.
std::vector<ModeKey> keys(const std::vector<uvc::Mode>& modes) {
    std::vector<ModeKey> out;
    for (const uvc::Mode& m : modes)
        out.emplace_back(m.width, m.height, m.format, m.interval_numerator, m.interval_denominator);
    return out;
}

TEST_F(MjpegCamera, ModesListMjpegInTheDriversOrderOfFormats) {
    using F = uvc::Format;
    const std::vector<ModeKey> want = {{kW, kH, F::MJPEG, 1, 30},
                                       {320, 240, F::MJPEG, 1, 30},
                                       {kW, kH, F::YUY2, 1, 30},
                                       {320, 240, F::YUY2, 1, 30}};
    EXPECT_EQ(keys(dev->modes()), want);
    // get_supported_formats is as it was: no MJPEG.
    for (const auto& f : dev->get_supported_formats()) EXPECT_NE(f.format, F::MJPEG);
    // Listing modes on an idle device must close whatever it opened.
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0);
    start_mjpeg();
    EXPECT_EQ(keys(dev->modes()), want) << "the same while streaming";
}

TEST_F(MjpegCamera, RangesAreDescribedAndSizesWithoutRatesKept) {
    using F = uvc::Format;
    ASSERT_EQ(fake_v4l2_clear_tables("video0"), 0);
    // MJPEG: a stepwise size range with a continuous interval range for every size.
    ASSERT_EQ(fake_v4l2_add_size("video0", kMJPG, V4L2_FRMSIZE_TYPE_STEPWISE, 320, 640, 320, 240,
                                 480, 240),
              0);
    // Width and height 0 stand for every size here. The range runs from 1/30 s to 1/15 s.
    ASSERT_EQ(fake_v4l2_add_interval("video0", kMJPG, 0, 0, V4L2_FRMIVAL_TYPE_CONTINUOUS, 1, 30, 1,
                                     15, 1, 1),
              0);
    // YUYV: a size the driver gives no interval for.
    ASSERT_EQ(fake_v4l2_add_size("video0", kYUYV, V4L2_FRMSIZE_TYPE_DISCRETE, 160, 120, 0, 0, 0, 0),
              0);
    std::vector<ModeKey> want;
    // On the 320 by 240 grid 640x360 falls out, since 360 - 240 = 120 is half a step, leaving the
    // two ends. The continuous interval range takes in 25, 24 and 20 fps between its ends, so
    // MJPEG gives 2 * 5 = 10 modes.
    for (auto [w, h] : {std::pair{320u, 240u}, {640u, 480u}})
        for (auto [n, d] : {std::pair{1u, 30u}, {1u, 25u}, {1u, 24u}, {1u, 20u}, {1u, 15u}})
            want.emplace_back(w, h, F::MJPEG, n, d);
    // A size without intervals is listed with the interval 0/0 instead of being dropped.
    want.emplace_back(160, 120, F::YUY2, 0, 0);
    EXPECT_EQ(keys(dev->modes()), want);
}

TEST_F(FakeKernel, ModesOfTheDefaultCameraAreItsSupportedFormatsInDriverOrder) {
    ASSERT_EQ(fake_v4l2_add_node("video0"), 0);
    auto dev = open_node();
    const auto modes = dev->modes();
    const auto formats = dev->get_supported_formats();
    ASSERT_EQ(modes.size(), formats.size());
    // Multisets ignore order but still count duplicates. The cast cuts fractions off, so 12.5 fps
    // is compared as 12.
    std::multiset<std::tuple<uint32_t, uint32_t, uint32_t, uvc::Format>> a, b;
    for (const auto& m : modes) a.emplace(m.width, m.height, uint32_t(m.fps()), m.format);
    for (const auto& f : formats) b.emplace(f.width, f.height, f.fps, f.format);
    EXPECT_EQ(a, b);
    EXPECT_EQ(modes.front().format, uvc::Format::YUY2) << "the driver lists YUYV first";
    // vivid's 12.5 fps keeps its fraction.
    EXPECT_TRUE(std::any_of(modes.begin(), modes.end(), [](const uvc::Mode& m) {
        // 2/25 s is 25 / 2 = 12.5 fps, which a double holds exactly, so == is sound here.
        return m.interval_numerator == 2 && m.interval_denominator == 25 && m.fps() == 12.5;
    }));
}

TEST_F(FakeKernel, ModesOfAnUnreachableCameraAreEmpty) {
    // No node was added to the fake, and modes() must answer with an empty list instead of
    // throwing.
    auto dev = open_path("/dev/video9");
    EXPECT_TRUE(dev->modes().empty());
}

}  // namespace
}  // namespace korvex_test
