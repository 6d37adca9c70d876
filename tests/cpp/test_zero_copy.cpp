// Frames that show the driver's own buffers (zero_copy): a held frame keeps its buffer from the
// driver and its pages mapped, whatever happens to the stream, and the buffer is queued again once
// the frame's last holder lets go.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_fixture.h"
#include "uvc/convert.h"

namespace korvex_test {
namespace {

class ZeroCopy : public OneCamera {
protected:
    void start(uvc::Format f = uvc::Format::YUY2, uint32_t w = 640, uint32_t h = 480) {
        dev->set_zero_copy(true);
        dev->start(w, h, 30, f, std::nullopt);
        ASSERT_EQ(state(FAKE_V4L2_WIDTH), w);
    }

    // Fills one buffer and waits for the frame made of it.
    std::shared_ptr<uvc::Frame> next_frame() {
        if (fake_v4l2_fill("video0", nullptr) != 0) return nullptr;
        return dev->wait_frame(std::chrono::nanoseconds(kPatience));
    }
};

// The frame's image as packed rows, read through its planes and strides.
std::vector<uint8_t> packed_image(const uvc::Frame& f) {
    std::vector<uint8_t> out;
    const auto rows = [&out](const uint8_t* p, size_t stride, size_t bytes, size_t n) {
        for (size_t r = 0; r < n; ++r)
            out.insert(out.end(), p + r * stride, p + r * stride + bytes);
    };
    if (f.format == uvc::Format::NV12) {
        rows(f.y_plane, f.y_stride, f.width, f.height);
        rows(f.uv_plane, f.uv_stride, f.width, (f.height + 1) / 2);
    } else {
        rows(f.packed_data, f.packed_stride, size_t(f.width) * 2, f.height);
    }
    return out;
}

// The sequence number whose image the frame shows, or -1 when it shows none whole.
int64_t shown_sequence(const uvc::Frame& f) {
    const std::vector<uint8_t> image = packed_image(f);
    uint32_t seq = 0;
    if (fake_v4l2_pattern_check(image.data(), image.size(), &seq) != -1) return -1;
    return seq;
}

TEST_F(ZeroCopy, IsOffByDefaultAndSettableOnlyWhileStopped) {
    EXPECT_FALSE(dev->zero_copy());
    dev->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
    for (const bool on : {true, false}) {
        try {
            dev->set_zero_copy(on);
            ADD_FAILURE() << "set while running";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot change zero_copy while the device is running");
        }
    }
    EXPECT_FALSE(dev->zero_copy());
    dev->stop();
    dev->set_zero_copy(true);
    EXPECT_TRUE(dev->zero_copy());
}

TEST_F(ZeroCopy, AsksForEightBuffersAndACopyingStreamForFour) {
    start();
    EXPECT_EQ(state(FAKE_V4L2_LAST_REQBUFS_COUNT), 8);
    EXPECT_EQ(state(FAKE_V4L2_QUEUED), 8);
    dev->stop();
    dev->set_zero_copy(false);
    dev->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
    EXPECT_EQ(state(FAKE_V4L2_LAST_REQBUFS_COUNT), 4);
}

// A held frame's buffer is not the driver's: 40 more frames pass through the remaining buffers
// and its image stays the one it was made of; let go, the buffer is queued again.
TEST_F(ZeroCopy, HeldFrameShowsItsBufferUntouchedUntilLetGo) {
    start();
    auto held = next_frame();
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->pixel_data.empty()) << "a copy was made";
    ASSERT_NE(held->packed_data, nullptr);
    EXPECT_EQ(held->packed_stride, 640u * 2);
    EXPECT_EQ(shown_sequence(*held), 0);
    EXPECT_EQ(state(FAKE_V4L2_QUEUED), 7);
    for (int i = 0; i < 40; ++i) {
        auto f = next_frame();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(shown_sequence(*f), i + 1);
        EXPECT_EQ(f->dropped, 0u);
    }
    EXPECT_EQ(shown_sequence(*held), 0) << "the driver wrote under a held frame";
    EXPECT_TRUE(wait_until([] { return state(FAKE_V4L2_QUEUED) == 7; }));
    held.reset();
    EXPECT_TRUE(wait_until([] { return state(FAKE_V4L2_QUEUED) == 8; }));
}

// Holding every buffer leaves the driver none: the frames it makes meanwhile are dropped and
// counted in the next frame, and no held image changes.
TEST_F(ZeroCopy, CallerHoldingEveryBufferMakesTheDriverDrop) {
    start();
    std::vector<std::shared_ptr<uvc::Frame>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(next_frame());
        ASSERT_NE(held.back(), nullptr);
    }
    EXPECT_EQ(state(FAKE_V4L2_QUEUED), 0);
    EXPECT_EQ(fake_v4l2_fill("video0", nullptr), -EAGAIN);
    // The driver thread's frames find no buffer either; each uses up its sequence number.
    ASSERT_EQ(fake_v4l2_set_rate("video0", 200), 0);
    EXPECT_TRUE(wait_until([] { return state(FAKE_V4L2_FRAMES_DROPPED) >= 3; }));
    ASSERT_EQ(fake_v4l2_set_rate("video0", 0), 0);
    const int64_t lost = state(FAKE_V4L2_FRAMES_DROPPED);
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(shown_sequence(*held[i]), int64_t(i));
    held.erase(held.begin());
    ASSERT_TRUE(wait_until([] { return state(FAKE_V4L2_QUEUED) == 1; }));
    auto next = next_frame();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->dropped, uint64_t(lost));
    EXPECT_EQ(shown_sequence(*next), 8 + lost);
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(shown_sequence(*held[i]), int64_t(i + 1));
}

// A frame nobody took is replaced in the waiting slot; its buffer goes back at once.
TEST_F(ZeroCopy, ReplacedWaitingFrameGivesItsBufferBack) {
    start();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(fake_v4l2_fill("video0", nullptr), 0);
        // One buffer in the slot, the rest with the driver once the capture thread caught up.
        ASSERT_TRUE(wait_until([] { return state(FAKE_V4L2_QUEUED) == 7; }));
    }
    auto f = dev->get_frame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(shown_sequence(*f), 19);
    EXPECT_EQ(f->dropped, 19u);
}

// What ends a stream while frames are held: they stay readable (their pages mapped) until let
// go, the buffers nobody holds are unmapped at once, and nothing is left afterwards.
struct EndCase {
    const char* name;
    int action;  // 0 stop, 1 destroy the device, 2 unplug
};

class EndWithFramesHeld : public ZeroCopy, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndWithFramesHeld, FramesStayReadableAndTheirPagesGoWithThem) {
    start();
    std::vector<std::shared_ptr<uvc::Frame>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(next_frame());
        ASSERT_NE(held.back(), nullptr);
    }
    switch (GetParam().action) {
        case 0: dev->stop(); break;
        case 1: dev.reset(); break;
        case 2: ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0); break;
    }
    // After an unplug the capture thread lets go of the stream on its own.
    EXPECT_TRUE(wait_until([] { return state(FAKE_V4L2_OPEN_FDS) == 0; }));
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 3);
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(shown_sequence(*held[i]), int64_t(i));
    // A conversion reads the mapping too.
    std::vector<uint8_t> rgb(size_t(640) * 480 * 3);
    uvc::convert_frame(*held[2], uvc::ByteOrder::RGB, rgb.data(), 640 * 3);
    held.pop_back();
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 2);
    held.clear();
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndWithFramesHeld,
                         ::testing::Values(EndCase{"Stop", 0}, EndCase{"Destroy", 1},
                                           EndCase{"Unplug", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The old stream's held frames do not keep the node from streaming again, and their buffers,
// let go later, are not queued into the new stream.
TEST_F(ZeroCopy, RestartWhileOldFramesAreHeld) {
    start();
    auto old = next_frame();
    ASSERT_NE(old, nullptr);
    dev->stop();
    dev->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
    EXPECT_EQ(state(FAKE_V4L2_QUEUED), 8);
    auto fresh = next_frame();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(shown_sequence(*fresh), 0);
    const int64_t qbufs = calls(FAKE_V4L2_CALL_QBUF);
    old.reset();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(calls(FAKE_V4L2_CALL_QBUF), qbufs);
    EXPECT_EQ(state(FAKE_V4L2_QUEUED), 7);
    EXPECT_EQ(shown_sequence(*fresh), 0);
}

// A child made by fork holds copies of the parent's frames: letting them go there hands nothing
// back to the parent's stream, and reads the child's own copy of the pages.
TEST_F(ZeroCopy, ForkedChildLetsGoOfItsCopiesOnly) {
    start();
    auto held = next_frame();
    ASSERT_NE(held, nullptr);
    const int64_t qbufs = calls(FAKE_V4L2_CALL_QBUF);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (shown_sequence(*held) != 0) _exit(2);
        held.reset();
        dev.reset();
        _exit(calls(FAKE_V4L2_CALL_QBUF) == qbufs ? 0 : 3);
    }
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(calls(FAKE_V4L2_CALL_QBUF), qbufs);
    EXPECT_EQ(state(FAKE_V4L2_QUEUED), 7);
    EXPECT_EQ(shown_sequence(*held), 0);
    held.reset();
    EXPECT_TRUE(wait_until([] { return state(FAKE_V4L2_QUEUED) == 8; }));
}

// Rows at the driver's line length are shown as they lie, and convert as a copy of them does.
struct LayoutCase {
    uvc::Format format;
    uint32_t padding;
};

class ZeroCopyLayout : public ZeroCopy, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ZeroCopyLayout, PlanesShowTheBuffersRowsAndConvertAsTheCopyDoes) {
    const LayoutCase c = GetParam();
    ASSERT_EQ(fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT), 0);
    ASSERT_EQ(fake_v4l2_set_row_padding("video0", c.padding), 0);
    constexpr uint32_t w = 320, h = 240;
    std::vector<uint8_t> converted[2];
    for (const bool zero_copy : {false, true}) {
        dev->set_zero_copy(zero_copy);
        dev->start(w, h, 30, c.format, std::nullopt);
        auto f = next_frame();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->pixel_data.empty(), zero_copy);
        const size_t row = c.format == uvc::Format::NV12 ? w : w * 2;
        EXPECT_EQ(c.format == uvc::Format::NV12 ? f->y_stride : f->packed_stride,
                  zero_copy ? row + c.padding : row);
        EXPECT_EQ(shown_sequence(*f), 0);
        converted[zero_copy].resize(size_t(w) * h * 3);
        uvc::convert_frame(*f, uvc::ByteOrder::BGR, converted[zero_copy].data(), w * 3);
        f.reset();
        dev->stop();
    }
    EXPECT_TRUE(converted[0] == converted[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ZeroCopyLayout,
    ::testing::Values(LayoutCase{uvc::Format::YUY2, 0}, LayoutCase{uvc::Format::YUY2, 64},
                      LayoutCase{uvc::Format::NV12, 0}, LayoutCase{uvc::Format::NV12, 32}),
    [](const auto& info) {
        return std::string(info.param.format == uvc::Format::NV12 ? "NV12" : "YUY2") + "_pad_" +
               std::to_string(info.param.padding);
    });

// A buffer shorter than the image makes a frame without planes, and goes back at once.
TEST_F(ZeroCopy, ShortBufferIsNotLent) {
    start();
    fake_v4l2_frame shot = default_frame();
    shot.short_by = 1;
    ASSERT_TRUE(fill_and_wait(&shot));
    auto f = dev->get_frame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->packed_data, nullptr);
    EXPECT_EQ(f->lease, nullptr);
    EXPECT_EQ(state(FAKE_V4L2_QUEUED), 8);
}

// Frames let go on many threads at once while the driver streams and the device is stopped and
// started under them: every buffer comes back or is unmapped, none twice (QBUF of a queued
// buffer fails, which the stream would report).
TEST_F(ZeroCopy, FramesLetGoOnManyThreadsWhileStreaming) {
    ASSERT_EQ(fake_v4l2_set_rate("video0", 400), 0);
    start(uvc::Format::YUY2, 320, 180);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            std::vector<std::shared_ptr<uvc::Frame>> mine;
            while (!done) {
                if (auto f = dev->wait_frame(std::chrono::nanoseconds(20ms))) {
                    if (shown_sequence(*f) < 0) ++torn;
                    mine.push_back(std::move(f));
                }
                if (mine.size() > 2) mine.erase(mine.begin());
            }
        });
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(50ms);
        dev->stop();
        dev->start(320, 180, 30, uvc::Format::YUY2, std::nullopt);
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_FALSE(dev->error().has_value()) << *dev->error();
    dev->stop();
    ASSERT_EQ(fake_v4l2_set_rate("video0", 0), 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 0);
}

}  // namespace
}  // namespace korvex_test
