// Waiting for frames, counting them, and the ends of a stream, on the backend itself: these run
// under the sanitizers too, so that the waiters' hand-over is checked for races.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_fixture.h"
#include "uvc/device_error.h"

namespace korvex_test {
namespace {

using uvc::Format;

class Waiting : public OneCamera {
protected:
    void start(uint32_t w = 640, uint32_t h = 480, uint32_t fps = 30, Format f = Format::YUY2) {
        // A failed assertion here only leaves this helper, not the test that called it.
        ASSERT_EQ(fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT), 0);
        dev->start(w, h, fps, f, std::nullopt);
    }
    // Until the capture thread has made its frame of every filled buffer and handed all back.
    bool settled() {
        return wait_until([] { return state(FAKE_V4L2_QUEUED) == state(FAKE_V4L2_BUFFERS); });
    }
};

// What one wait ended with, seen from another thread.
struct Outcome {
    std::shared_ptr<uvc::Frame> frame;
    std::string error;
    // Stays -1 when the wait returned without throwing. A DeviceError puts its errno here, and
    // another runtime_error puts 0.
    int error_number = -1;
};

// Turns exceptions into values, because one that escaped a thread's function would end the whole
// test program.
Outcome wait_on(uvc::Device& d, std::optional<std::chrono::nanoseconds> timeout) {
    Outcome o;
    try {
        o.frame = d.wait_frame(timeout);
    } catch (const uvc::DeviceError& e) {
        o.error = e.what();
        o.error_number = e.error();
    } catch (const std::runtime_error& e) {
        o.error = e.what();
        o.error_number = 0;
    }
    return o;
}

TEST_F(Waiting, SixteenWaitersEachFrameGoesToOne) {
    start();
    std::mutex m;
    std::vector<uint32_t> taken;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 16; ++i)
        readers.emplace_back([&] {
            // The short timeout brings each reader back to check the flag, so the joins below
            // cannot hang on a reader with no frame to wait for.
            while (!done) {
                if (auto f = dev->wait_frame(20ms)) {
                    std::lock_guard<std::mutex> lock(m);
                    taken.push_back(f->sequence);
                }
            }
        });
    constexpr int kFrames = 100;
    for (int i = 0; i < kFrames; ++i) {
        // A fill can find no buffer queued, so it is retried. Waiting until all buffers are back
        // before the next one makes sure the capture thread has turned this one into a frame.
        ASSERT_TRUE(wait_until([] { return fake_v4l2_fill("video0", nullptr) == 0; }));
        ASSERT_TRUE(settled());
    }
    // Leaves the readers time to take the last frame before they are told to finish.
    std::this_thread::sleep_for(kQuietPeriod);
    done = true;
    for (auto& t : readers) t.join();
    // After the joins no reader touches the list, so it is read without the lock. Sorting puts
    // equal sequence numbers side by side, where adjacent_find sees them.
    std::vector<uint32_t> sorted = taken;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << "a frame reached two waiters";
    EXPECT_GT(taken.size(), 0u);
    // Fewer than 100 is allowed, since a new frame replaces one that no reader has taken yet.
    EXPECT_LE(taken.size(), size_t(kFrames));
    dev->stop();
}

// Readable within the patience, then drained.
bool signalled(int fd) {
    // Waits up to 5 seconds, then reads the 8-byte counter. The read resets the descriptor, so the
    // next call succeeds only on a new signal.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    uint64_t count = 0;
    return ::read(fd, &count, sizeof count) == sizeof count && count > 0;
}

TEST_F(Waiting, AnEventLoopsNotifierAndPollSeeEveryFrameAndTheEnd) {
    start();
    const int fd = dev->open_notifier();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    // The session is taken once and used for every poll below, including the one after the stop,
    // which has to report that this session is over.
    const uint64_t session = dev->wait_session();
    uvc::FramePoll none = dev->poll_frame(session, std::nullopt);
    EXPECT_FALSE(none.frame || none.over);

    ASSERT_TRUE(wait_until([] { return fake_v4l2_fill("video0", nullptr) == 0; }));
    ASSERT_TRUE(signalled(fd));
    uvc::FramePoll first = dev->poll_frame(session, std::nullopt);
    ASSERT_TRUE(first.frame);
    EXPECT_FALSE(dev->poll_frame(session, std::nullopt).frame) << "a frame handed out twice";

    // A frame stamped at or before `after` is passed over, uncounted; a later one is taken.
    ASSERT_TRUE(wait_until([] { return fake_v4l2_fill("video0", nullptr) == 0; }));
    ASSERT_TRUE(signalled(fd));
    // No timestamp is later than the largest uint64_t, so the waiting frame is certain to be
    // passed over.
    uvc::FramePoll passed = dev->poll_frame(session, std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(passed.frame || passed.over);
    ASSERT_TRUE(wait_until([] { return fake_v4l2_fill("video0", nullptr) == 0; }));
    ASSERT_TRUE(signalled(fd));
    uvc::FramePoll later = dev->poll_frame(session, first.frame->timestamp);
    ASSERT_TRUE(later.frame);
    EXPECT_GT(later.frame->timestamp, first.frame->timestamp);
    // Three frames were filled and the second was passed over, yet it does not show up as a drop.
    EXPECT_EQ(later.frame->dropped, 0u);

    dev->stop();
    ASSERT_TRUE(signalled(fd));
    uvc::FramePoll ended = dev->poll_frame(session, std::nullopt);
    EXPECT_TRUE(ended.over && !ended.frame);
    dev->close_notifier(fd);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the notifier was not closed";
    dev->close_notifier(fd);  // not one any more: nothing happens
}

TEST_F(Waiting, StopDeathAndTimeOutsEndTheWait) {
    start();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dev->wait_frame(50ms), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_EQ(dev->wait_frame(0ns), nullptr);

    Outcome stopped;
    std::thread w([&] { stopped = wait_on(*dev, std::nullopt); });
    // Gives the thread time to enter its wait. Should it be late, the result is the same, as a
    // wait on a stopped device also returns null.
    std::this_thread::sleep_for(50ms);
    dev->stop();
    w.join();
    EXPECT_EQ(stopped.frame, nullptr);
    // A stop ends the wait with no frame and no exception, unlike the stream's death below.
    EXPECT_EQ(stopped.error_number, -1);
    EXPECT_EQ(dev->wait_frame(std::nullopt), nullptr) << "a stopped device returns at once";

    start();
    // The vector has its full size before the threads start, so the references they hold stay
    // valid, and each thread writes only its own element.
    std::vector<Outcome> dead(3);
    std::vector<std::thread> ws;
    for (auto& o : dead) ws.emplace_back([&] { o = wait_on(*dev, std::nullopt); });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(fake_v4l2_stream_error("video0"), 0);
    for (auto& t : ws) t.join();
    const std::string text = std::string("Capture stream failed: ") + std::strerror(EIO);
    for (const Outcome& o : dead) {
        EXPECT_EQ(o.error, text);
        EXPECT_EQ(o.error_number, EIO);
    }
    EXPECT_EQ(dev->error(), text);
    // A dead stream still counts as running until stop() is called. The error text outlasts that
    // stop and is cleared by the next start.
    EXPECT_TRUE(dev->is_running());
    dev->stop();
    EXPECT_EQ(dev->error(), text);
    start();
    EXPECT_EQ(dev->error(), std::nullopt);
    dev->stop();
}

TEST_F(Waiting, SequenceWrapAndGapsAreCountedExactly) {
    start();
    const auto take = [&] {
        auto f = dev->wait_frame(kPatience);
        EXPECT_NE(f, nullptr);
        // Without a frame the pair holds a drop count no test expects, so the comparison fails
        // instead of a null pointer being read.
        return f ? std::make_pair(f->sequence, f->dropped) : std::make_pair(0u, uint64_t(~0));
    };
    ASSERT_EQ(fake_v4l2_set_sequence("video0", 0xFFFFFFFFu), 0);
    ASSERT_TRUE(fill_and_wait());
    EXPECT_EQ(take(), std::make_pair(0xFFFFFFFFu, uint64_t(0)));
    ASSERT_TRUE(fill_and_wait());  // 0: the counter wrapped
    // The step from 0xFFFFFFFF to 0 is 1 in unsigned 32-bit arithmetic, so no frame counts as
    // lost.
    EXPECT_EQ(take(), std::make_pair(0u, uint64_t(0)));
    ASSERT_EQ(fake_v4l2_set_sequence("video0", 3), 0);  // 1 and 2 never delivered
    ASSERT_TRUE(fill_and_wait());
    ASSERT_TRUE(fill_and_wait());  // replaces 3 before anyone took it
    // Three are missing before frame 4: 1 and 2, which never came, and 3, which was replaced while
    // waiting.
    EXPECT_EQ(take(), std::make_pair(4u, uint64_t(3)));
    dev->stop();
}

TEST_F(Waiting, ModeIsTheGrantedOneWhileRunning) {
    EXPECT_EQ(dev->mode(), std::nullopt);
    start(1280, 720, 12, Format::NV12);
    const std::optional<uvc::Mode> m = dev->mode();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->width, 1280u);
    EXPECT_EQ(m->height, 720u);
    EXPECT_EQ(m->format, Format::NV12);
    // 12 frames per second were asked for, but the interval granted is 2/25 s, which is 12.5. The
    // mode has to report the latter.
    EXPECT_EQ(m->interval_numerator, 2u);
    EXPECT_EQ(m->interval_denominator, 25u);
    EXPECT_DOUBLE_EQ(m->fps(), 12.5);
    dev->stop();
    EXPECT_EQ(dev->mode(), std::nullopt);
}

TEST_F(Waiting, RefusedBuffersAreHandedBackAndAllRefusedKillsTheStream) {
    start();
    const int64_t buffers = state(FAKE_V4L2_BUFFERS);
    ASSERT_EQ(fake_v4l2_fail("video0", FAKE_V4L2_CALL_QBUF, 1, EINVAL), 0);
    ASSERT_EQ(fake_v4l2_fail("video0", FAKE_V4L2_CALL_QBUF, 2, EBUSY), 0);
    // Three times as many frames as buffers can only be filled if the buffers keep going back to
    // the driver, including those it refused at first.
    for (int64_t i = 0; i < 3 * buffers; ++i) {
        ASSERT_TRUE(wait_until([] { return fake_v4l2_fill("video0", nullptr) == 0; }))
            << "the stream starved after " << i << " frames";
        ASSERT_NE(dev->wait_frame(kPatience), nullptr);
    }
    EXPECT_EQ(dev->error(), std::nullopt);

    // From here buffers are refused with EIO. The loop below uses up those still queued until a
    // fill fails, and the wait after it must then throw.
    ASSERT_EQ(fake_v4l2_fail("video0", FAKE_V4L2_CALL_QBUF, 0, EIO), 0);
    while (fake_v4l2_fill("video0", nullptr) == 0) (void)dev->wait_frame(100ms);
    const Outcome o = wait_on(*dev, kPatience);
    EXPECT_EQ(o.error_number, EIO);
    EXPECT_NE(o.error.find(std::strerror(EIO)), std::string::npos) << o.error;
    // A steady count of QBUF calls over the quiet period shows that nothing is still trying to
    // hand buffers back.
    const int64_t qbufs = calls(FAKE_V4L2_CALL_QBUF);
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(calls(FAKE_V4L2_CALL_QBUF), qbufs) << "retries go on after the stream was given up";
    dev->stop();
}

TEST_F(Waiting, ResumeReopensWithTheModeBeforeOnConnected) {
    std::atomic<int> connected{0};
    std::atomic<int64_t> streaming_at_connect{-1};
    dev->set_on_connected([&] {
        // The state is stored before the counter goes up, so once the test sees connected at 1 it
        // reads the value from that callback.
        streaming_at_connect = state(FAKE_V4L2_STREAMING);
        ++connected;
    });
    dev->set_resume_on_reconnect(true);
    start(320, 180, 60, Format::NV12);
    EXPECT_THROW(dev->set_resume_on_reconnect(false), std::runtime_error);
    Outcome across;
    // This one wait starts before the unplug and has to last through the reconnect, ending with a
    // frame of the resumed stream and not with an error.
    std::thread w([&] { across = wait_on(*dev, std::nullopt); });
    ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);
    std::this_thread::sleep_for(kQuietPeriod);
    ASSERT_EQ(fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT), 0);
    ASSERT_EQ(fake_v4l2_replug("video0"), 0);
    ASSERT_TRUE(wait_until([&] { return connected == 1; }));
    EXPECT_EQ(streaming_at_connect, 1);
    EXPECT_EQ(state(FAKE_V4L2_PIXELFORMAT), V4L2_PIX_FMT_NV12);
    EXPECT_EQ(state(FAKE_V4L2_PARM_DEN), 60);
    ASSERT_TRUE(fill_and_wait());
    w.join();
    ASSERT_NE(across.frame, nullptr) << across.error;
    EXPECT_EQ(across.frame->width, 320u);
    dev->stop();
}

TEST_F(Waiting, WaitingFromTheDevicesOwnCallbackThrows) {
    // 0 means the callback has not finished, 1 that the wait returned and 2 that it threw. The
    // callback only records this, and the test thread checks it.
    std::atomic<int> outcome{0};
    dev->set_on_disconnected([&] {
        try {
            (void)dev->wait_frame(kPatience);
            outcome = 1;
        } catch (const std::runtime_error&) {
            outcome = 2;
        }
    });
    start();
    ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);
    ASSERT_TRUE(wait_until([&] { return outcome != 0; }));
    EXPECT_EQ(outcome, 2);
    dev->stop();
}

}  // namespace
}  // namespace korvex_test
