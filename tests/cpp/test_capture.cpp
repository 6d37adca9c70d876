// The capture thread and the frame queue: what a frame holds, which kernel records yield one, and
// how frames are handed out.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_fixture.h"

namespace korvex_test {
namespace {

class Capture : public OneCamera {
protected:
    void start(uvc::Format f = uvc::Format::YUY2, uint32_t w = 640, uint32_t h = 480) {
        dev->start(w, h, 30, f, std::nullopt);
        ASSERT_EQ(state(FAKE_V4L2_WIDTH), w);
        ASSERT_EQ(state(FAKE_V4L2_HEIGHT), h);
    }
};

void expect_no_planes(const uvc::Frame& f) {
    EXPECT_EQ(f.y_plane, nullptr);
    EXPECT_EQ(f.uv_plane, nullptr);
    EXPECT_EQ(f.packed_data, nullptr);
    EXPECT_EQ(f.y_stride + f.uv_stride + f.packed_stride, 0u);
    EXPECT_TRUE(f.pixel_data.empty());
}

// The planes of a frame as the library must lay them out, pointing into its own copy.
void expect_planes(const uvc::Frame& f) {
    const size_t w = f.width, h = f.height;
    ASSERT_EQ(f.pixel_data.size(), image_size(f.format, f.width, f.height));
    const uint8_t* base = f.pixel_data.data();
    if (f.format == uvc::Format::NV12) {
        EXPECT_EQ(f.y_plane, base);
        EXPECT_EQ(f.y_stride, w);
        EXPECT_EQ(f.uv_plane, base + w * h);
        EXPECT_EQ(f.uv_stride, w);
        EXPECT_EQ(f.packed_data, nullptr);
    } else {
        EXPECT_EQ(f.packed_data, base);
        EXPECT_EQ(f.packed_stride, 2 * w);
        EXPECT_EQ(f.y_plane, nullptr);
        EXPECT_EQ(f.uv_plane, nullptr);
    }
    EXPECT_TRUE(f.rgb_data.empty());
}

// -1 when the frame's bytes are exactly the driver's image of that sequence number.
int64_t pattern_offset(const uvc::Frame& f, uint32_t* seq = nullptr) {
    return fake_v4l2_pattern_check(f.pixel_data.data(), f.pixel_data.size(), seq);
}

// The frame's planes are laid out as they must be and hold the driver's image of `seq`.
void expect_image_of(const uvc::Frame& f, uint32_t seq, const char* otherwise) {
    expect_planes(f);
    uint32_t got = ~0u;
    EXPECT_EQ(pattern_offset(f, &got), -1) << otherwise;
    EXPECT_EQ(got, seq);
}

// ---- what a frame holds --------------------------------------------------------------------

struct Layout {
    uvc::Format format;
    uint32_t width, height;
};

class PlaneLayout : public Capture, public ::testing::WithParamInterface<Layout> {};

TEST_P(PlaneLayout, FrameCopiesTheImageAndPointsItsPlanesIntoTheCopy) {
    const Layout c = GetParam();
    ASSERT_EQ(fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT), 0);
    start(c.format, c.width, c.height);
    for (uint32_t round = 0; round < 2; ++round) {
        const auto seq = static_cast<uint32_t>(state(FAKE_V4L2_SEQUENCE));
        fake_v4l2_frame shot = stamped(3, 4);
        ASSERT_TRUE(fill_and_wait(&shot));
        auto f = dev->get_frame();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format, c.format);
        EXPECT_EQ(f->width, c.width);
        EXPECT_EQ(f->height, c.height);
        EXPECT_EQ(f->timestamp, 3000004u);
        expect_image_of(*f, seq, "pixels differ from the driver's image");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PlaneLayout,
    ::testing::Values(Layout{uvc::Format::NV12, 640, 480}, Layout{uvc::Format::YUY2, 640, 480},
                      Layout{uvc::Format::NV12, 640, 481}, Layout{uvc::Format::YUY2, 640, 481},
                      Layout{uvc::Format::NV12, 8, 2}, Layout{uvc::Format::YUY2, 8, 1},
                      Layout{uvc::Format::NV12, 1920, 1080}),
    [](const auto& info) {
        return std::string(info.param.format == uvc::Format::NV12 ? "NV12_" : "YUY2_") +
               std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

struct ShortCase {
    uvc::Format format;
    uint32_t width, height;
    int64_t bytes_vs_image;  // bytesused = image size + this
    bool planes;
};

class BufferFill : public Capture, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(BufferFill, ShortBufferGivesAFrameWithoutPlanes) {
    const ShortCase c = GetParam();
    ASSERT_EQ(fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT), 0);
    start(c.format, c.width, c.height);
    ASSERT_GE(state(FAKE_V4L2_BUFFER_LENGTH), int64_t(image_size(c.format, c.width, c.height)));
    fake_v4l2_frame shot = stamped(12, 345);
    shot.bytesused = int64_t(image_size(c.format, c.width, c.height)) + c.bytes_vs_image;
    ASSERT_TRUE(fill_and_wait(&shot));
    auto f = dev->get_frame();
    ASSERT_NE(f, nullptr) << "a short buffer still yields a frame";
    EXPECT_EQ(f->format, c.format);
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, c.height);
    EXPECT_EQ(f->timestamp, 12000345u);
    if (c.planes) {
        expect_planes(*f);
        EXPECT_EQ(pattern_offset(*f), -1);
    } else {
        expect_no_planes(*f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BufferFill,
    ::testing::Values(ShortCase{uvc::Format::YUY2, 640, 480, -1, false},
                      ShortCase{uvc::Format::YUY2, 640, 480, 0, true},
                      ShortCase{uvc::Format::NV12, 640, 480, -1, false},
                      ShortCase{uvc::Format::NV12, 640, 480, 0, true},
                      // 640x481: the luma plane and half of the chroma rows, rounded down.
                      ShortCase{uvc::Format::NV12, 640, 481, -1, false},
                      ShortCase{uvc::Format::NV12, 640, 481, 0, true},
                      ShortCase{uvc::Format::YUY2, 640, 480, -614400, false}),
    [](const auto& info) {
        const int64_t d = info.param.bytes_vs_image;
        return std::string(info.param.format == uvc::Format::NV12 ? "NV12_" : "YUY2_") +
               std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
               (d < 0 ? "_short_by_" + std::to_string(-d) : std::string("_exact"));
    });

TEST_F(Capture, OneByteShortOfTheDriversOwnImageSize) {
    for (uvc::Format f : {uvc::Format::YUY2, uvc::Format::NV12}) {
        SCOPED_TRACE(static_cast<int>(f));
        start(f);
        ASSERT_EQ(state(FAKE_V4L2_SIZEIMAGE), int64_t(image_size(f, 640, 480)));
        fake_v4l2_frame shot = stamped(1, 1);
        shot.short_by = 1;
        ASSERT_TRUE(fill_and_wait(&shot));
        auto frame = dev->get_frame();
        ASSERT_NE(frame, nullptr);
        expect_no_planes(*frame);
        EXPECT_EQ(frame->timestamp, 1000001u);
        dev->stop();
    }
}

// ---- drivers that pad their rows -----------------------------------------------------------------

struct PaddedCase {
    uvc::Format format;
    uint32_t width, height, padding;
};

class PaddedRows : public Capture, public ::testing::WithParamInterface<PaddedCase> {};

// The fake puts the pattern in its padded rows as packed rows would hold it: a copy that ignores
// bytesperline shears the picture and meets the pad bytes at the end of the first row.
TEST_P(PaddedRows, FramesKeepPackedRowsWhateverTheDriversLineLength) {
    const PaddedCase c = GetParam();
    ASSERT_EQ(fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT), 0);
    ASSERT_EQ(fake_v4l2_set_row_padding("video0", c.padding), 0);
    start(c.format, c.width, c.height);
    const size_t row = c.format == uvc::Format::NV12 ? c.width : size_t(c.width) * 2;
    const size_t rows = c.format == uvc::Format::NV12 ? c.height + (c.height + 1) / 2 : c.height;
    ASSERT_EQ(state(FAKE_V4L2_SIZEIMAGE), int64_t((row + c.padding) * rows));
    for (uint32_t round = 0; round < 2; ++round) {  // a new block, then a recycled one
        const auto seq = static_cast<uint32_t>(state(FAKE_V4L2_SEQUENCE));
        ASSERT_TRUE(fill_and_wait());
        auto f = dev->get_frame();
        ASSERT_NE(f, nullptr);
        expect_image_of(*f, seq, "rows sheared or padding copied");
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PaddedRows,
                         ::testing::Values(PaddedCase{uvc::Format::YUY2, 640, 480, 64},
                                           PaddedCase{uvc::Format::NV12, 640, 480, 64},
                                           PaddedCase{uvc::Format::YUY2, 8, 1, 1},
                                           PaddedCase{uvc::Format::NV12, 640, 481, 3},
                                           PaddedCase{uvc::Format::NV12, 1920, 1080, 128}),
                         [](const auto& info) {
                             return std::string(info.param.format == uvc::Format::NV12 ? "NV12_"
                                                                                       : "YUY2_") +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) + "_pad_" +
                                    std::to_string(info.param.padding);
                         });

// The image ends with its last row's pixels; the padding after them need not be delivered, but
// one byte fewer than the pixels is a short buffer.
TEST_F(Capture, PaddedImageNeedsItsRowsNotItsLastPadding) {
    constexpr uint32_t kPad = 32;
    ASSERT_EQ(fake_v4l2_set_row_padding("video0", kPad), 0);
    for (uvc::Format f : {uvc::Format::YUY2, uvc::Format::NV12}) {
        SCOPED_TRACE(static_cast<int>(f));
        start(f);
        for (const uint32_t short_by : {kPad, kPad + 1}) {
            fake_v4l2_frame shot = default_frame();
            shot.short_by = short_by;
            ASSERT_TRUE(fill_and_wait(&shot));
            auto frame = dev->get_frame();
            ASSERT_NE(frame, nullptr);
            if (short_by == kPad) {
                expect_planes(*frame);
                EXPECT_EQ(pattern_offset(*frame), -1);
            } else {
                expect_no_planes(*frame);
            }
        }
        dev->stop();
    }
}

TEST_F(Capture, TimestampIsTheBuffersCaptureTimeInMicroseconds) {
    start();
    struct Case {
        int64_t sec, usec;
        uint64_t expected;
    };
    const Case cases[] = {{12, 345, 12000345u},
                          {0, 0, 0u},
                          {0, 999999, 999999u},
                          {1700000000, 123456, 1700000000123456u},
                          {int64_t(1) << 32, 1, (uint64_t(1) << 32) * 1000000u + 1}};
    for (const Case& c : cases) {
        fake_v4l2_frame shot = stamped(c.sec, c.usec);
        ASSERT_TRUE(fill_and_wait(&shot));
        auto f = dev->get_frame();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->timestamp, c.expected) << c.sec << " s " << c.usec << " us";
    }
}

// ---- kernel records that do not describe one of our buffers ------------------------------------

struct RecordCase {
    const char* what;
    int64_t buffer_extra;  // each buffer's length is the image size plus this
    int64_t report_index;  // -1: the buffer's own
    int64_t bytesused;     // -1: the image size (capped at the length); -2: the length + 1
    bool frame;
    bool planes;
};

class KernelRecord : public Capture, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(KernelRecord, IsCheckedBeforeTheMappingIsRead) {
    const RecordCase c = GetParam();
    ASSERT_EQ(fake_v4l2_set_buffer_extra("video0", c.buffer_extra), 0);
    start();
    const int64_t length = state(FAKE_V4L2_BUFFER_LENGTH);
    fake_v4l2_frame shot = stamped(5, 0);
    shot.report_index = c.report_index;
    shot.bytesused = c.bytesused == -2 ? length + 1 : c.bytesused;
    const int64_t dqbuf_before = calls(FAKE_V4L2_CALL_DQBUF);
    if (c.report_index >= 0) {
        // A record naming no buffer of the stream is dropped: QBUF would only refuse it.
        const int64_t qbuf_before = calls(FAKE_V4L2_CALL_QBUF);
        ASSERT_EQ(fake_v4l2_fill("video0", &shot), 0);
        ASSERT_TRUE(wait_until([&] { return calls(FAKE_V4L2_CALL_DQBUF) > dqbuf_before; }));
        std::this_thread::sleep_for(kQuietPeriod);
        EXPECT_EQ(calls(FAKE_V4L2_CALL_QBUF), qbuf_before) << fake_log();
    } else {
        ASSERT_TRUE(fill_and_wait(&shot)) << "the record must be handed back";
        EXPECT_GT(calls(FAKE_V4L2_CALL_DQBUF), dqbuf_before);
    }

    auto f = dev->get_frame();
    if (!c.frame) {
        EXPECT_EQ(f, nullptr) << "a record that names no mapped buffer made a frame";
    } else {
        ASSERT_NE(f, nullptr);
        if (c.planes) {
            expect_planes(*f);
            EXPECT_EQ(pattern_offset(*f), -1);
        } else {
            expect_no_planes(*f);
        }
    }

    // The loop goes on with the next good buffer.
    fake_v4l2_frame good = stamped(6, 0);
    ASSERT_TRUE(fill_and_wait(&good));
    auto next = dev->get_frame();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->timestamp, 6000000u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, KernelRecord,
    ::testing::Values(RecordCase{"index_one_past_the_mapped", 0, 4, -1, false, false},
                      RecordCase{"index_far_past_the_mapped", 0, 0xffffffff, -1, false, false},
                      RecordCase{"bytesused_past_the_mapping", 0, -1, -2, false, false},
                      RecordCase{"bytesused_max", 0, -1, 0xffffffff, false, false},
                      RecordCase{"bytesused_past_a_longer_mapping", 8192, -1, -2, false, false},
                      RecordCase{"mapping_longer_than_the_image", 8192, -1, -1, true, true},
                      // A driver whose buffers are smaller than the image it claims.
                      RecordCase{"mapping_shorter_than_the_image", -1000, -1, -1, true, false}),
    [](const auto& info) { return std::string(info.param.what); });

// Records whose index names no buffer (the stream has four): each is counted and dropped, never
// handed back; the stream goes on while a buffer is left with the driver, and once every buffer is
// lost so, the stream is dead and its waiters are told.
class ForeignIndex : public Capture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ForeignIndex, IsNeverQueuedAndLosingEveryBufferKillsTheStream) {
    start();
    ASSERT_EQ(state(FAKE_V4L2_BUFFERS), 4);
    const int64_t qbuf_after_start = calls(FAKE_V4L2_CALL_QBUF);
    fake_v4l2_frame foreign = stamped(5, 0);
    foreign.report_index = GetParam();
    const auto dequeue_foreign = [&] {
        const int64_t before = calls(FAKE_V4L2_CALL_DQBUF);
        ASSERT_EQ(fake_v4l2_fill("video0", &foreign), 0);
        ASSERT_TRUE(wait_until([&] { return calls(FAKE_V4L2_CALL_DQBUF) > before; }));
    };

    dequeue_foreign();
    fake_v4l2_frame good = stamped(6, 0);
    ASSERT_TRUE(fill_and_wait(&good)) << "the three buffers left still stream";
    auto frame = dev->get_frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->timestamp, 6000000u);
    const int64_t qbuf_good = calls(FAKE_V4L2_CALL_QBUF);
    EXPECT_EQ(qbuf_good, qbuf_after_start + 1) << fake_log();

    for (int i = 0; i < 3; ++i) dequeue_foreign();
    EXPECT_THROW(
        {
            try {
                (void)dev->wait_frame(std::chrono::nanoseconds(kPatience));
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("not the stream's"), std::string::npos)
                    << e.what();
                throw;
            }
        },
        std::runtime_error);
    ASSERT_TRUE(dev->error().has_value());
    EXPECT_NE(dev->error()->find("not the stream's"), std::string::npos) << *dev->error();
    EXPECT_TRUE(dev->is_running()) << "a dead stream stays until stop";
    EXPECT_EQ(calls(FAKE_V4L2_CALL_QBUF), qbuf_good) << "a foreign index was handed back";
    EXPECT_EQ(fake_log().find("video0 QBUF index=" + std::to_string(GetParam()) + " "),
              std::string::npos)
        << fake_log();
}

INSTANTIATE_TEST_SUITE_P(Indices, ForeignIndex,
                         ::testing::Values(4u, 5u, 32u, 0x80000000u, 0xfffffffeu, 0xffffffffu),
                         [](const auto& info) { return std::to_string(info.param); });

// A buffer the driver flags as an error carries no image to trust, whatever its byte count: it
// goes straight back to the driver, and the frame waiting before it stays the newest.
TEST_F(Capture, ErrorFlaggedBufferIsHandedBackWithoutAFrame) {
    for (uvc::Format format : {uvc::Format::YUY2, uvc::Format::NV12}) {
        SCOPED_TRACE(static_cast<int>(format));
        start(format);
        fake_v4l2_frame good = stamped(4, 0);
        ASSERT_TRUE(fill_and_wait(&good));
        for (int64_t bytes : {int64_t(-1), int64_t(0), int64_t(100)}) {
            SCOPED_TRACE(bytes);
            fake_v4l2_frame bad = stamped(5, 0);
            bad.flags = V4L2_BUF_FLAG_ERROR;
            bad.bytesused = bytes;  // -1: the whole image
            ASSERT_TRUE(fill_and_wait(&bad)) << "the flagged buffer was not handed back";
        }
        auto f = dev->get_frame();
        ASSERT_NE(f, nullptr) << "the good frame was lost to a flagged one";
        EXPECT_EQ(f->timestamp, 4000000u);
        expect_planes(*f);
        EXPECT_EQ(dev->get_frame(), nullptr);

        // The flag marks one buffer, not the stream: the next good one is a frame again.
        fake_v4l2_frame next = stamped(6, 0);
        ASSERT_TRUE(fill_and_wait(&next));
        auto n = dev->get_frame();
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->timestamp, 6000000u);
        expect_planes(*n);
        dev->stop();
    }
}

// ---- the queue -----------------------------------------------------------------------------

TEST_F(Capture, OnlyTheNewestFrameWaitsAndEachIsHandedOutOnce) {
    EXPECT_EQ(dev->get_frame(), nullptr) << "before start";
    start();
    EXPECT_EQ(dev->get_frame(), nullptr) << "before the first frame";
    fake_v4l2_frame a = stamped(1, 0), b = stamped(2, 0), c = stamped(3, 0);
    ASSERT_TRUE(fill_and_wait(&a));
    ASSERT_TRUE(fill_and_wait(&b));
    auto got = dev->get_frame();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->timestamp, 2000000u) << "the newer frame replaces the waiting one";
    EXPECT_EQ(dev->get_frame(), nullptr) << "a frame is handed out once";
    ASSERT_TRUE(fill_and_wait(&c));
    auto third = dev->get_frame();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->timestamp, 3000000u);
    EXPECT_NE(third.get(), got.get());
    EXPECT_EQ(dev->get_frame(), nullptr);

    ASSERT_TRUE(fill_and_wait());
    dev->stop();
    EXPECT_EQ(dev->get_frame(), nullptr) << "stop drops the waiting frame";
}

TEST_F(Capture, HeldFrameKeepsItsPixelsThroughRefillStopAndDestruction) {
    // One buffer: every fill rewrites the very memory the held frame came from.
    ASSERT_EQ(fake_v4l2_set_reqbufs_grant("video0", 1), 0);
    start(uvc::Format::NV12);
    ASSERT_TRUE(fill_and_wait());
    auto held = dev->get_frame();
    ASSERT_NE(held, nullptr);
    uint32_t seq = ~0u;
    ASSERT_EQ(pattern_offset(*held, &seq), -1);
    const std::vector<uint8_t> copy = held->pixel_data;

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fill_and_wait());
    auto newer = dev->get_frame();
    ASSERT_NE(newer, nullptr);
    uint32_t newer_seq = ~0u;
    EXPECT_EQ(pattern_offset(*newer, &newer_seq), -1);
    EXPECT_EQ(newer_seq, seq + 3) << "the buffer was refilled";
    EXPECT_EQ(held->pixel_data, copy) << "refill";

    dev->stop();
    EXPECT_EQ(held->pixel_data, copy) << "stop";
    dev.reset();
    EXPECT_EQ(held->pixel_data, copy) << "destruction";
    EXPECT_EQ(held->y_plane, held->pixel_data.data());
    EXPECT_EQ(pattern_offset(*held), -1);
}

// ---- recycled pixel storage ----------------------------------------------------------------

// A frame let go gives its block to the next image of the same stream, so the copy lands in pages
// already mapped; the block then holds the new image whole, and a frame still held is never one
// that is reused.
TEST_F(Capture, LetGoFramesLendTheirPixelBlockToLaterImages) {
    // 1920x1080 is past the size from which images are copied with streaming stores.
    for (const Layout c :
         {Layout{uvc::Format::YUY2, 640, 480}, Layout{uvc::Format::NV12, 640, 480},
          Layout{uvc::Format::YUY2, 1920, 1080}, Layout{uvc::Format::NV12, 1920, 1080}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                     std::to_string(static_cast<int>(c.format)));
        start(c.format, c.width, c.height);
        ASSERT_TRUE(fill_and_wait());
        auto first = dev->get_frame();
        ASSERT_NE(first, nullptr);
        const uint8_t* block = first->pixel_data.data();
        first.reset();

        ASSERT_TRUE(fill_and_wait());
        auto second = dev->get_frame();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->pixel_data.data(), block) << "the let-go block was not reused";
        expect_planes(*second);
        uint32_t seq2 = ~0u;
        EXPECT_EQ(pattern_offset(*second, &seq2), -1);
        const std::vector<uint8_t> copy = second->pixel_data;

        // Held: every later image goes elsewhere, whatever is let go meanwhile.
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(fill_and_wait());
            auto f = dev->get_frame();
            ASSERT_NE(f, nullptr);
            EXPECT_NE(f->pixel_data.data(), second->pixel_data.data());
            uint32_t seq = ~0u;
            EXPECT_EQ(pattern_offset(*f, &seq), -1);
            EXPECT_EQ(seq, seq2 + 1 + i);
        }
        EXPECT_EQ(second->pixel_data, copy);
        dev->stop();
        EXPECT_EQ(second->pixel_data, copy) << "stop";
    }
}

// Frames that outlive their stream, or belong to a stream of another size, are freed, never
// handed to a stream whose images they cannot hold (the sanitizer builds see any overrun).
TEST_F(Capture, BlocksOfAnEndedStreamAreNotReused) {
    ASSERT_EQ(fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT), 0);
    start(uvc::Format::YUY2, 320, 180);
    ASSERT_TRUE(fill_and_wait());
    auto small = dev->get_frame();
    ASSERT_NE(small, nullptr);
    dev->stop();
    start(uvc::Format::YUY2, 640, 480);
    small.reset();  // let go while a larger stream runs
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(fill_and_wait());
        auto f = dev->get_frame();
        ASSERT_NE(f, nullptr);
        expect_planes(*f);
        EXPECT_EQ(pattern_offset(*f), -1);
        EXPECT_EQ(f->pixel_data.capacity(), image_size(uvc::Format::YUY2, 640, 480));
    }
    ASSERT_TRUE(fill_and_wait());
    auto last = dev->get_frame();
    ASSERT_NE(last, nullptr);
    dev.reset();  // the device, and its reserve, go first
    EXPECT_EQ(pattern_offset(*last), -1);
    last.reset();
}

// Readers on other threads while the driver streams: every frame reaches one reader at most,
// whole. They read until they took a set number between them, however slowly a loaded host (or
// a sanitizer) lets them; the deadline only turns a stream that stopped into a failure.
TEST_F(Capture, ConcurrentReadersEachGetDistinctWholeFrames) {
    constexpr int kFrames = 100;
    ASSERT_EQ(fake_v4l2_set_rate("video0", 400), 0);
    start(uvc::Format::YUY2, 320, 180);
    std::atomic<bool> stop_readers{false};
    std::mutex mu;
    std::map<uint32_t, int> seen;
    std::atomic<int> torn{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            std::vector<uint32_t> mine;
            while (!stop_readers) {
                if (auto f = dev->get_frame()) {
                    uint32_t seq = 0;
                    if (pattern_offset(*f, &seq) != -1) ++torn;
                    mine.push_back(seq);
                    ++taken;
                } else {
                    std::this_thread::yield();
                }
            }
            EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "frames out of order";
            std::lock_guard<std::mutex> lock(mu);
            for (uint32_t s : mine) ++seen[s];
        });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (taken < kFrames && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    stop_readers = true;
    for (auto& t : readers) t.join();
    dev->stop();
    ASSERT_EQ(fake_v4l2_set_rate("video0", 0), 0);

    EXPECT_EQ(torn, 0);
    EXPECT_GE(taken, kFrames) << "the stream stopped";
    for (const auto& [seq, n] : seen) EXPECT_EQ(n, 1) << "frame " << seq << " handed out twice";
}

}  // namespace
}  // namespace korvex_test
