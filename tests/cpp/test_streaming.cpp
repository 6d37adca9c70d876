// Bringing a stream up and down: what start asks of the driver, what every failing step leaves
// behind, stop and the destructor, and the resources a stream holds in between.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_fixture.h"
#include "uvc/device_error.h"

namespace korvex_test {
namespace {

class Stream : public OneCamera {
protected:
    // The defaults let a test name only what it is about. The order differs from dev->start, which
    // takes the format after the size and rate.
    void start(uvc::Format f = uvc::Format::YUY2, uint32_t w = 640, uint32_t h = 480,
               uint32_t fps = 30, std::optional<uvc::Format> out = std::nullopt) {
        dev->start(w, h, fps, f, out);
    }

    // A frame makes it through the whole stream: filled, dequeued, published, handed out.
    void expect_frames_flow(uvc::Format f = uvc::Format::YUY2, uint32_t w = 640, uint32_t h = 480) {
        fake_v4l2_frame shot = stamped(7, 7);
        ASSERT_TRUE(fill_and_wait(&shot));
        auto frame = dev->get_frame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->format, f);
        EXPECT_EQ(frame->width, w);
        EXPECT_EQ(frame->height, h);
        EXPECT_EQ(frame->timestamp, 7000007u);
        EXPECT_EQ(frame->pixel_data.size(), image_size(f, w, h));
    }

    // Holds after a failed start as well as after stop. get_frame must give null even if frames
    // were published before, so a stopped stream hands out nothing stale. Watches are counted with
    // no node name, unlike the other resources.
    void expect_idle_and_released() {
        EXPECT_FALSE(dev->is_running());
        EXPECT_EQ(dev->get_frame(), nullptr);
        EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0) << "descriptor left open";
        EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 0) << "buffer left mapped";
        EXPECT_EQ(state(FAKE_V4L2_STREAMING), 0);
        EXPECT_EQ(fake_v4l2_state(nullptr, FAKE_V4L2_WATCHES), 0) << "watch left";
    }
};

// Turns each outcome into a string, so that one EXPECT_EQ covers the wrong message, the wrong
// exception type and no exception. The two bracketed answers must never equal a real message. The
// text is copied into the returned string before the exception is destroyed.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (...) {
        return "<not a std::runtime_error>";
    }
    return "<no exception>";
}

// The errno a start failure carries: -1 for a failure without one, -2 when nothing was thrown.
int errno_of(const std::function<void()>& f) {
    try {
        // DeviceError has to be caught before the catch-all, or its errno would be lost and each
        // failure would read as -1.
        f();
    } catch (const uvc::DeviceError& e) {
        return e.error();
    } catch (...) {
        return -1;
    }
    return -2;
}

// ---- failing steps of start ----------------------------------------------------------------

struct FailCase {
    // Becomes the test's name through the generator below, so it must be unique in the suite and
    // hold only letters, digits and underscores.
    const char* what;
    int call;
    uint32_t nth;  // which call of that kind fails, 1 = the first
    int error;
    // The format start is asked for; some cases use one that would be refused later, to show which
    // error wins.
    uvc::Format format;
    const char* message;
};

// Both TEST_P bodies below run for each FailCase, so a row added to the table must satisfy the
// message checks and the errno checks alike.
class StartFailure : public Stream, public ::testing::WithParamInterface<FailCase> {};

TEST_P(StartFailure, ThrowsItsMessageAndLeavesNothingBehind) {
    const FailCase& c = GetParam();
    ASSERT_EQ(fake_v4l2_fail("video0", c.call, c.nth, c.error), 0);

    EXPECT_EQ(message_of([&] { start(c.format); }), c.message);
    EXPECT_EQ(state(FAKE_V4L2_FAILURES_INJECTED), 1) << "the failure was not reached:\n"
                                                     << fake_log();
    expect_idle_and_released();
    EXPECT_EQ(calls(FAKE_V4L2_CALL_MUNMAP),
              calls(FAKE_V4L2_CALL_MMAP) - (c.call == FAKE_V4L2_CALL_MMAP ? 1 : 0))
        << "every mapping made before the failure is unmapped";
    if (c.call != FAKE_V4L2_CALL_OPEN) {
        EXPECT_EQ(calls(FAKE_V4L2_CALL_CLOSE), 1) << "the node is closed";
    }

    // The rule fired once; the same device starts cleanly afterwards.
    start(uvc::Format::NV12);
    EXPECT_TRUE(dev->is_running());
    expect_frames_flow(uvc::Format::NV12);
    dev->stop();
    expect_idle_and_released();
}

// The same failures are DeviceErrors carrying the errno the kernel answered; none of them sends a
// STREAMOFF, as nothing was streaming yet.
TEST_P(StartFailure, CarriesTheKernelsErrno) {
    const FailCase& c = GetParam();
    ASSERT_EQ(fake_v4l2_fail("video0", c.call, c.nth, c.error), 0);
    EXPECT_EQ(errno_of([&] { start(c.format); }), c.error);
    expect_idle_and_released();
    // Even the streamon case expects 0: a STREAMON that failed has not turned the stream on, so
    // there is nothing to switch off.
    EXPECT_EQ(calls(FAKE_V4L2_CALL_STREAMOFF), 0);
    start(uvc::Format::YUY2);
    EXPECT_TRUE(dev->is_running());
}

// Holds the path of the fixture's own node, so it fits only cases that run on video0.
constexpr const char* kOpenMessage = "Failed to open device: /dev/video0";

// The nth values rest on start asking for four buffers: 4 is the last mmap or queue call, and 3
// fails with some buffers already handled. If the buffer count changes, the cases named last must
// change with it, or they stop testing the last step.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, StartFailure,
    ::testing::Values(
        FailCase{"open", FAKE_V4L2_CALL_OPEN, 1, EACCES, uvc::Format::YUY2, kOpenMessage},
        // The node cannot be opened: that is what is reported, even for a format Linux refuses.
        FailCase{"open_rgb", FAKE_V4L2_CALL_OPEN, 1, EACCES, uvc::Format::RGB, kOpenMessage},
        FailCase{"open_rgba", FAKE_V4L2_CALL_OPEN, 1, EBUSY, uvc::Format::RGBA, kOpenMessage},
        FailCase{"s_fmt", FAKE_V4L2_CALL_S_FMT, 1, EINVAL, uvc::Format::YUY2,
                 "Failed to set format"},
        FailCase{"reqbufs", FAKE_V4L2_CALL_REQBUFS, 1, ENOMEM, uvc::Format::NV12,
                 "Failed to request buffers"},
        FailCase{"querybuf_first", FAKE_V4L2_CALL_QUERYBUF, 1, EINVAL, uvc::Format::YUY2,
                 "Failed to query buffer"},
        FailCase{"querybuf_third", FAKE_V4L2_CALL_QUERYBUF, 3, EINVAL, uvc::Format::YUY2,
                 "Failed to query buffer"},
        FailCase{"mmap_first", FAKE_V4L2_CALL_MMAP, 1, ENOMEM, uvc::Format::YUY2,
                 "Failed to mmap buffer"},
        FailCase{"mmap_last", FAKE_V4L2_CALL_MMAP, 4, ENOMEM, uvc::Format::NV12,
                 "Failed to mmap buffer"},
        FailCase{"qbuf_first", FAKE_V4L2_CALL_QBUF, 1, EIO, uvc::Format::YUY2,
                 "Failed to queue buffer"},
        FailCase{"qbuf_last", FAKE_V4L2_CALL_QBUF, 4, EIO, uvc::Format::YUY2,
                 "Failed to queue buffer"},
        FailCase{"streamon", FAKE_V4L2_CALL_STREAMON, 1, EIO, uvc::Format::YUY2,
                 "Failed to start stream"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Stream, MjpegIsRefusedBeforeAnythingIsOpened) {
    const std::string expected = "MJPEG is not supported on Linux. Use NV12 or YUY2.";
    for (const char* path : {"/dev/video0", "/dev/video9", ""}) {
        auto d = open_path(path);
        EXPECT_EQ(message_of([&] { d->start(640, 480, 30, uvc::Format::MJPEG, std::nullopt); }),
                  expected)
            << path;
        EXPECT_FALSE(d->is_running());
    }
    EXPECT_EQ(all_calls(), (std::array<int64_t, FAKE_V4L2_CALL_COUNT>{}))
        << "the node was touched:\n"
        << fake_log();
}

TEST_F(Stream, FormatsLinuxCannotCaptureOpenCloseAndThrow) {
    const uvc::Format refused[] = {uvc::Format::RGB, uvc::Format::RGBA, uvc::Format::BGR,
                                   static_cast<uvc::Format>(1000), static_cast<uvc::Format>(-1)};
    int64_t n = 0;
    for (uvc::Format f : refused) {
        ++n;
        EXPECT_EQ(message_of([&] { start(f); }), "Unsupported format. Use NV12 or YUY2.");
        EXPECT_EQ(calls(FAKE_V4L2_CALL_OPEN), n);
        EXPECT_EQ(calls(FAKE_V4L2_CALL_CLOSE), n);
        EXPECT_EQ(calls(FAKE_V4L2_CALL_S_FMT), 0) << "nothing is asked of the driver";
        expect_idle_and_released();
    }
}

TEST_F(Stream, NodeThatCannotBeOpenedNamesItsPathForEveryCapturableFormat) {
    // Adding and then unplugging the node gives a path that was once valid, a different case from
    // one that was never there.
    ASSERT_EQ(fake_v4l2_add_node("video1"), 0);
    ASSERT_EQ(fake_v4l2_unplug("video1", 0), 0);
    for (const char* path : {"/dev/video9", "/dev/video1"}) {  // never existed; unplugged
        auto d = open_path(path);
        for (uvc::Format f :
             {uvc::Format::YUY2, uvc::Format::NV12, uvc::Format::RGB, uvc::Format::RGBA}) {
            // RGB and RGBA also get the open message here: the node is opened before those formats
            // are refused. MJPEG is missing from the list because it is refused earlier.
            EXPECT_EQ(message_of([&] { d->start(640, 480, 30, f, std::nullopt); }),
                      std::string("Failed to open device: ") + path);
            EXPECT_FALSE(d->is_running());
        }
    }
}

// ---- what the driver grants ----------------------------------------------------------------

// A driver answers S_FMT with what it can do; start must not take that for what it asked.
struct GrantCase {
    const char* what;
    uvc::Format asked;
    uint32_t offered;  // the one format the node lists (others are replaced by it)
    uint32_t field;    // the field order it answers
};

// Each case makes the driver's call succeed with an answer other than the one asked for, so start
// has to compare the answer, not just the return value.
class Granted : public Stream, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(Granted, AnotherFormatOrFieldOrderIsRefusedAndNothingIsLeft) {
    const GrantCase& c = GetParam();
    ASSERT_EQ(fake_v4l2_set_formats("video0", &c.offered, 1), 0);
    ASSERT_EQ(fake_v4l2_set_field("video0", c.field), 0);
    EXPECT_EQ(message_of([&] { start(c.asked); }), "Failed to set format");
    EXPECT_EQ(errno_of([&] { start(c.asked); }), -1) << "the driver failed nothing: no errno";
    expect_idle_and_released();
    EXPECT_EQ(calls(FAKE_V4L2_CALL_REQBUFS), 0) << "no buffers for a refused format";
    EXPECT_EQ(calls(FAKE_V4L2_CALL_CLOSE), 2);

    // What the node does grant streams.
    ASSERT_EQ(fake_v4l2_set_field("video0", V4L2_FIELD_NONE), 0);
    const uvc::Format granted =
        c.offered == V4L2_PIX_FMT_NV12 ? uvc::Format::NV12 : uvc::Format::YUY2;
    start(granted);
    expect_frames_flow(granted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Granted,
    ::testing::Values(
        // Drivers answer a format they lack with their first one (vivid and uvcvideo measured).
        GrantCase{"nv12_on_a_yuyv_camera", uvc::Format::NV12, V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE},
        GrantCase{"yuy2_on_an_nv12_camera", uvc::Format::YUY2, V4L2_PIX_FMT_NV12, V4L2_FIELD_NONE},
        // vivid's HDMI input at 1080i: alternating fields, each half the picture.
        GrantCase{"alternate_fields", uvc::Format::YUY2, V4L2_PIX_FMT_YUYV, V4L2_FIELD_ALTERNATE},
        GrantCase{"interlaced", uvc::Format::NV12, V4L2_PIX_FMT_NV12, V4L2_FIELD_INTERLACED},
        GrantCase{"field_any", uvc::Format::YUY2, V4L2_PIX_FMT_YUYV, V4L2_FIELD_ANY}),
    [](const auto& info) { return std::string(info.param.what); });

// Whether the fake's failed thread start reaches this process's threads: ThreadSanitizer's own
// pthread_create goes to libc's directly, past the fake.
bool thread_starts_can_fail() {
    // Arms one failure and spends it on a throwaway thread. If the constructor throws, the failure
    // reaches std::thread and is used up.
    if (fake_v4l2_fail_thread_start(1, EAGAIN) != 0) return false;
    try {
        // The join matters when the thread does start: destroying a joinable std::thread ends the
        // process.
        std::thread([] {}).join();
    } catch (const std::system_error&) {
        return true;
    }
    // The thread started, so the armed failure may still be pending; it is cleared so that it
    // cannot hit a later thread.
    fake_v4l2_fail_thread_start(0, 0);
    return false;
}

TEST_F(Stream, CaptureThreadThatCannotStartLeavesTheDeviceStopped) {
    if (!thread_starts_can_fail()) GTEST_SKIP() << "thread starts cannot be made to fail here";
    // Taken after the probe above, so its short-lived thread cannot be mistaken for a leftover of
    // start.
    const auto tasks = task_ids();
    // The probe used up its own failure, so a new one is armed here, and again before the second
    // start below.
    ASSERT_EQ(fake_v4l2_fail_thread_start(1, EAGAIN), 0);
    EXPECT_EQ(message_of([&] { start(); }), "Failed to start capture thread");
    EXPECT_EQ(task_ids(), tasks);
    expect_idle_and_released();
    // One STREAMOFF shows that the thread is started after STREAMON. This failure therefore has
    // more to undo than those in StartFailure, which send none.
    EXPECT_EQ(calls(FAKE_V4L2_CALL_STREAMOFF), 1) << "the stream that was on is switched off";
    EXPECT_EQ(calls(FAKE_V4L2_CALL_MUNMAP), calls(FAKE_V4L2_CALL_MMAP));

    ASSERT_EQ(fake_v4l2_fail_thread_start(1, EAGAIN), 0);
    EXPECT_EQ(errno_of([&] { start(); }), EAGAIN);
    expect_idle_and_released();

    // No failure is armed any more, so the same device must now come up normally.
    start();
    EXPECT_TRUE(dev->is_running());
    expect_frames_flow();
}

TEST_F(Stream, RefusedRateDoesNotStopTheStart) {
    ASSERT_EQ(fake_v4l2_fail("video0", FAKE_V4L2_CALL_S_PARM, 0, EINVAL), 0);
    start();
    EXPECT_TRUE(dev->is_running());
    // Shows the rate was really asked for and refused; otherwise the test would also pass if start
    // never set a rate.
    EXPECT_EQ(state(FAKE_V4L2_FAILURES_INJECTED), 1);
    expect_frames_flow();
}

TEST_F(Stream, ZeroRateIsAskedAsOneOverZeroWhateverTheDriverAnswers) {
    // 0 lets the driver accept the request and EINVAL makes it refuse; start must succeed both
    // ways.
    for (int zero_rate_error : {0, EINVAL}) {
        SCOPED_TRACE(zero_rate_error);
        ASSERT_EQ(fake_v4l2_set_parm_mode("video0", FAKE_V4L2_PARM_NEAREST, zero_rate_error), 0);
        start(uvc::Format::YUY2, 640, 480, 0);
        EXPECT_TRUE(dev->is_running());
        EXPECT_EQ(state(FAKE_V4L2_LAST_PARM_NUM), 1);
        // The zero goes to the driver unchanged, neither replaced by a default rate nor left out.
        EXPECT_EQ(state(FAKE_V4L2_LAST_PARM_DEN), 0);
        expect_frames_flow();
        // Needed before the next round: a start on a running device is ignored, and the second
        // case would then test nothing.
        dev->stop();
    }
}

TEST_F(Stream, AsksTheRateAsTimePerFrame) {
    start(uvc::Format::YUY2, 640, 480, 15);
    // 15 frames per second is asked as 1/15 of a second per frame, so the rate belongs in the
    // denominator.
    EXPECT_EQ(state(FAKE_V4L2_LAST_PARM_NUM), 1);
    EXPECT_EQ(state(FAKE_V4L2_LAST_PARM_DEN), 15);
    EXPECT_EQ(state(FAKE_V4L2_PARM_DEN), 15) << "vivid's 640x480 offers 1/15";
}

class Grant : public Stream, public ::testing::WithParamInterface<uint32_t> {};

// The count asked for is fixed, but the driver may grant fewer or more. Mapping, queueing and
// cycling must all follow the granted number: 1 buffer still streams, and with 32 all 32 are
// mapped and queued.
TEST_P(Grant, AsksForFourAndMapsAndQueuesWhatTheDriverGrants) {
    const uint32_t grant = GetParam();
    // The parameter 4 is passed as 0, leaving the fake to grant what was asked.
    ASSERT_EQ(fake_v4l2_set_reqbufs_grant("video0", grant == 4 ? 0 : grant), 0);
    start();
    EXPECT_EQ(state(FAKE_V4L2_LAST_REQBUFS_COUNT), 4);
    EXPECT_EQ(state(FAKE_V4L2_BUFFERS), grant);
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), grant);
    EXPECT_EQ(state(FAKE_V4L2_QUEUED), grant);
    EXPECT_EQ(calls(FAKE_V4L2_CALL_MMAP), grant);
    // Every buffer, and then the first one again, yields a frame.
    for (uint32_t i = 0; i <= grant; ++i) {
        SCOPED_TRACE(i);
        expect_frames_flow();
    }
    EXPECT_EQ(state(FAKE_V4L2_QUEUED), grant) << "every buffer went back to the driver";
}

INSTANTIATE_TEST_SUITE_P(Counts, Grant, ::testing::Values(1u, 2u, 4u, 6u, 32u),
                         [](const auto& info) { return "grant_" + std::to_string(info.param); });

TEST_F(Stream, StartWhileRunningChangesNothing) {
    start(uvc::Format::YUY2, 640, 480, 30);
    // Snapshots of calls and threads are compared after both ignored starts, so even a query sent
    // to the driver would show.
    const auto before = all_calls();
    const auto tasks = task_ids();
    dev->start(320, 240, 5, uvc::Format::NV12, uvc::Format::RGB);
    // MJPEG would throw on an idle device, so returning quietly shows that the running check comes
    // before the format check.
    dev->start(640, 480, 30, uvc::Format::MJPEG, std::nullopt);  // not even refused
    EXPECT_EQ(all_calls(), before) << "start while running reached the driver:\n" << fake_log();
    EXPECT_EQ(task_ids(), tasks) << "a second capture thread was started";
    EXPECT_TRUE(dev->is_running());
    expect_frames_flow(uvc::Format::YUY2, 640, 480);
}

TEST_F(Stream, StopWhenIdleDoesNothing) {
    dev->stop();
    dev->stop();
    EXPECT_FALSE(dev->is_running());
    // Stopping a device that was never started must not send even a STREAMOFF.
    EXPECT_EQ(all_calls(), (std::array<int64_t, FAKE_V4L2_CALL_COUNT>{}));

    start();
    dev->stop();
    // Taken after the first stop, so the comparison isolates what the second one does.
    const auto after_first = all_calls();
    dev->stop();
    EXPECT_EQ(all_calls(), after_first);
    expect_idle_and_released();
}

TEST_F(Stream, RestartMapsAgainOnANewCaptureThread) {
    auto before = task_ids();
    start();
    // Finds the capture thread by comparing task lists, so nothing else may start a thread between
    // the snapshot and this call.
    const pid_t first = new_task(before);
    ASSERT_NE(first, 0) << "start must add exactly one thread";
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 4);
    expect_frames_flow();

    dev->stop();
    // Waits until the old thread has left the task list; otherwise the snapshot for the second
    // start could still hold it.
    EXPECT_TRUE(wait_until([&] { return !task_alive(first); })) << "the thread outlived stop";
    expect_idle_and_released();

    before = task_ids();
    // Format and size both change, so the frame check at the end would catch settings kept from
    // the first run.
    start(uvc::Format::NV12, 320, 180, 30);
    const pid_t second = new_task(before);
    ASSERT_NE(second, 0);
    EXPECT_NE(second, first);
    // Call counts add up over both runs, 4 + 4 = 8, while live mappings stay at 4 because the
    // first set was released.
    EXPECT_EQ(calls(FAKE_V4L2_CALL_MMAP), 8);
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 4);
    EXPECT_EQ(calls(FAKE_V4L2_CALL_STREAMON), 2);
    expect_frames_flow(uvc::Format::NV12, 320, 180);
}

TEST_F(Stream, FramesCarryTheSizeTheDriverChose) {
    ASSERT_EQ(fake_v4l2_clear_tables("video0"), 0);
    for (uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12})
        ASSERT_EQ(
            fake_v4l2_add_size("video0", fourcc, V4L2_FRMSIZE_TYPE_DISCRETE, 320, 240, 0, 0, 0, 0),
            0);
    for (uvc::Format f : {uvc::Format::YUY2, uvc::Format::NV12}) {
        SCOPED_TRACE(static_cast<int>(f));
        start(f, 640, 480, 30);
        EXPECT_EQ(state(FAKE_V4L2_WIDTH), 320);
        expect_frames_flow(f, 320, 240);
        dev->stop();
    }
}

TEST_F(Stream, OutputFormatChangesNothing) {
    const std::optional<uvc::Format> outputs[] = {
        std::nullopt, uvc::Format::MJPEG, uvc::Format::RGB, uvc::Format::RGBA, uvc::Format::NV12};
    std::optional<std::array<int64_t, FAKE_V4L2_CALL_COUNT>> first_run;
    for (const auto& out : outputs) {
        fake_v4l2_reset();
        ASSERT_EQ(fake_v4l2_add_node("video0"), 0);
        dev = open_node();
        start(uvc::Format::YUY2, 640, 480, 30, out);
        expect_frames_flow(uvc::Format::YUY2, 640, 480);
        dev->stop();
        const auto run = all_calls();
        if (!first_run)
            first_run = run;
        else
            EXPECT_EQ(run, *first_run) << "output format changed what the driver was asked";
    }
}

TEST_F(Stream, StopReturnsPromptlyWithNoFramesArriving) {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        start();
        std::this_thread::sleep_for(30ms);  // the thread is waiting by now
        const auto t0 = std::chrono::steady_clock::now();
        dev->stop();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        // Only turns a stop that hangs into a failure (a stop waits for no frame, the figures
        // show); a loaded host, under a sanitizer, may stall this thread for a while.
        EXPECT_LT(ms.back(), 10000.0) << "stop hangs";
    }
    std::printf("[ figures  ] stop latency with no frames arriving (ms):");
    for (double m : ms) std::printf(" %.2f", m);
    std::printf("\n");
    expect_idle_and_released();
}

TEST_F(Stream, DestroyingAStreamingDeviceReleasesEverything) {
    const auto before = task_ids();
    start();
    const pid_t capture = new_task(before);
    ASSERT_NE(capture, 0);
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 1);
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 4);
    EXPECT_EQ(fake_v4l2_state(nullptr, FAKE_V4L2_WATCHES), 2) << "sysfs and /dev are watched";
    // Leaves one frame in the caller's hands and another unclaimed, so destruction is tested with
    // both present.
    ASSERT_TRUE(fill_and_wait());
    auto held = dev->get_frame();
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(fill_and_wait());  // one more left waiting in the queue

    // Destroys the device without a stop first, so the destructor alone must end the thread and
    // release everything.
    dev.reset();
    EXPECT_TRUE(wait_until([&] { return !task_alive(capture); }));
    EXPECT_EQ(calls(FAKE_V4L2_CALL_STREAMOFF), 1);
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0);
    EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 0);
    EXPECT_EQ(state(FAKE_V4L2_BUFFERS), 0);
    EXPECT_EQ(state(FAKE_V4L2_STREAMING), 0);
    EXPECT_EQ(fake_v4l2_state(nullptr, FAKE_V4L2_WATCHES), 0);
    // Reads the pixels after the device is gone and the mappings are back to 0, so a held frame
    // must not depend on either.
    EXPECT_EQ(fake_v4l2_pattern_check(held->pixel_data.data(), held->pixel_data.size(), nullptr),
              -1)
        << "a frame outlives its device";
}

// The wait must not be select(): its sets end at FD_SETSIZE.
TEST_F(Stream, DescriptorsAboveFdSetSizeAreServed) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    if (lim.rlim_cur < 2048) {
        // The soft limit can be raised only up to the hard one. If that is too low, the dup calls
        // below fail the test instead of letting it pass without high descriptors.
        lim.rlim_cur = std::min<rlim_t>(2048, lim.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    std::vector<int> filler;
    // dup returns the lowest free number, so 1100 copies fill the range below FD_SETSIZE, which is
    // 1024 on Linux, and push later descriptors above it.
    for (int i = 0; i < 1100; ++i) {
        const int fd = ::dup(2);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
    }
    // Asks for the lowest free descriptor to learn where the stream's own will land.
    const int probe = ::fcntl(0, F_DUPFD, 0);
    ASSERT_GE(probe, FD_SETSIZE) << "the stream's descriptors would not be above FD_SETSIZE";
    ::close(probe);

    // Atomic because the callback may run on another thread while this one polls the count.
    std::atomic<int> disconnects{0};
    dev->set_on_disconnected([&] { ++disconnects; });
    start();
    expect_frames_flow();
    ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);
    EXPECT_TRUE(wait_until([&] { return disconnects == 1; })) << "inotify above FD_SETSIZE";
    dev->stop();

    // Descriptors and limits belong to the whole process, so both are put back for the tests that
    // follow.
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// ---- inotify exhaustion -------------------------------------------------------------------------

bool write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Flushed before the state is read: the kernel accepts or rejects a /proc write when it
    // happens, and a buffered refusal would go unseen.
    out.flush();
    return bool(out);
}

// Every ioctl count of a node, leaving out the closes and unmaps that only touch this process's
// own copies.
std::vector<int64_t> ioctl_calls(const char* node = "video0") {
    std::vector<int64_t> out;
    for (int c = 0; c < FAKE_V4L2_CALL_COUNT; ++c)
        if (c != FAKE_V4L2_CALL_MUNMAP && c != FAKE_V4L2_CALL_CLOSE)
            out.push_back(fake_v4l2_calls(node, c));
    return out;
}

// fork while streaming: in the child the parent's device is inert (not running, start refused,
// nothing sent to its stream, no join of a capture thread that is not there, however it is
// released), and the child streams a camera of its own. The child reports by its exit status.
TEST_F(Stream, ForkedChildLeavesTheParentsDeviceAloneAndStreamsItsOwn) {
    ASSERT_EQ(fake_v4l2_add_node("video1"), 0);
    dev->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
    fake_v4l2_frame shot = stamped(1, 2);
    ASSERT_TRUE(fill_and_wait(&shot));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::vector<int64_t> before = ioctl_calls();
        if (dev->is_running()) _exit(2);
        dev->stop();
        try {
            dev->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
            _exit(3);
        } catch (const std::runtime_error&) {
        }
        (void)dev->wait_frame(std::nullopt);  // no thread to wait for: returns at once
        if (dev->mode()) _exit(4);
        dev.reset();
        if (ioctl_calls() != before) _exit(5);
#if !defined(__SANITIZE_THREAD__)
        // ThreadSanitizer does not follow threads started after a threaded process forks.
        auto own = open_node("video1");
        own->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
        if (!fill_and_wait(nullptr, "video1") || own->get_frame() == nullptr) _exit(6);
        own->stop();
#endif
        _exit(0);
    }
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(dev->is_running());
    fake_v4l2_frame later = stamped(3, 4);
    ASSERT_TRUE(fill_and_wait(&later)) << "the parent's stream goes on";
    auto frame = dev->get_frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->timestamp, 3000004u);
}

// A user namespace of our own whose inotify instance limit is 0: inotify_init1 fails there with
// EMFILE exactly as when every instance of the user is taken. The per-user count itself is shared
// with every other process of the same user on the machine, so it is not the one used up here.
bool forbid_inotify_instances() {
    // Read before unshare, because in a new namespace without a mapping these calls return the
    // overflow ids instead.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER) != 0) return false;
    // Without privileges the kernel refuses a gid_map write until setgroups is denied, so this has
    // to come first.
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return false;
    if (!write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return false;
    return write_file("/proc/sys/user/max_inotify_instances", "0");
}

// In a child process (a death test, re-executed so that it starts single-threaded, as unshare
// needs), so that the limit never reaches the other tests.
TEST_F(Stream, InotifyExhaustionLeavesStreamingWorking) {
    // Set before EXPECT_EXIT, which reads the style when it launches the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        // Each step has its own exit code and a line on stderr, since gtest assertions in the
        // child would not reach the parent. _exit skips destructors and exit handlers, so the
        // device is not torn down a second time on the way out.
        auto fail = [](int code, const char* why) {
            std::fprintf(stderr, "child: %s (errno %d)\n", why, errno);
            std::fflush(stderr);
            _exit(code);
        };
        if (!forbid_inotify_instances()) fail(3, "no user namespace with an inotify limit");
        // Confirms that the limit has taken effect and gives EMFILE; otherwise the rest would run
        // with working inotify and prove nothing.
        const int probe = ::inotify_init1(IN_NONBLOCK);
        if (probe >= 0 || errno != EMFILE) fail(4, "inotify instances are still available");

        int called = 0;
        dev->set_on_disconnected([&] { ++called; });
        dev->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
        if (!dev->is_running()) fail(5, "not running");
        if (fake_v4l2_state(nullptr, FAKE_V4L2_WATCHES) != 0) fail(6, "a watch exists");
        fake_v4l2_frame shot = stamped(1, 2);
        if (!fill_and_wait(&shot)) fail(7, "the buffer was not handed back");
        auto frame = dev->get_frame();
        // stamped(1, 2) must arrive as 1 * 1000000 + 2 = 1000002, so this is the frame just
        // filled.
        if (!frame || frame->timestamp != 1000002u || frame->packed_data == nullptr)
            fail(8, "no complete frame");
        if (fake_v4l2_unplug("video0", 0) != 0) fail(9, "unplug");
        // That something does not happen can only be shown by waiting, so the unplug gets a quiet
        // period before the count is read.
        std::this_thread::sleep_for(kQuietPeriod);
        if (called != 0) fail(10, "a hot-plug callback without a watch");
        dev->stop();
        if (dev->is_running() || state(FAKE_V4L2_OPEN_FDS) != 0 || state(FAKE_V4L2_MAPPINGS) != 0)
            fail(11, "stop left something behind");
        _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvex_test
