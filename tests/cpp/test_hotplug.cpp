// The hot-plug watcher: which records call which callback, on which thread and when, how the two
// watched folders' reports of one event are told apart, what the capture thread does once its
// camera is gone, and callbacks that stop or destroy their own device.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_fixture.h"

namespace korvex_test {
namespace {

std::string sysfs_path(const std::string& name) {
    return std::string(fake_v4l2_sysfs_dir()) + "/" + name;
}

// Files a test creates in the fake's sysfs folder raise the events real sysfs never does.
void sysfs_create(const std::string& name) {
    const int fd = ::open(sysfs_path(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
}
void sysfs_delete(const std::string& name) { ASSERT_EQ(::unlink(sysfs_path(name).c_str()), 0); }
// Takes the entry away without a deletion record (the watch does not ask for moves).
void sysfs_move_away(const std::string& name) {
    static int n = 0;
    const std::string to = sysfs_path("moved-" + std::to_string(++n));
    ASSERT_EQ(::rename(sysfs_path(name).c_str(), to.c_str()), 0);
}

// What the callbacks saw: 'C' for connected, 'D' for disconnected, and the threads they ran on.
class Recorder {
public:
    void record(char what) {
        std::lock_guard<std::mutex> lock(mu_);
        events_ += what;
        threads_.push_back(std::this_thread::get_id());
        tid_ = ::gettid();
    }
    std::string events() const {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }
    pid_t tid() const {
        std::lock_guard<std::mutex> lock(mu_);
        return tid_;
    }
    bool wait_for(const std::string& expected) const {
        return wait_until([&] { return events() == expected; });
    }
    void connect(uvc::Device& dev) {
        dev.set_on_connected([this] { record('C'); });
        dev.set_on_disconnected([this] { record('D'); });
    }

private:
    mutable std::mutex mu_;
    std::string events_;
    std::vector<std::thread::id> threads_;
    pid_t tid_ = 0;
};

class Hotplug : public OneCamera {
protected:
    void start() { dev->start(640, 480, 30, uvc::Format::YUY2, std::nullopt); }
    void expect_frames_flow() {
        fake_v4l2_frame shot = stamped(9, 9);
        ASSERT_TRUE(fill_and_wait(&shot));
        auto f = dev->get_frame();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->timestamp, 9000009u);
        EXPECT_NE(f->packed_data, nullptr);
    }
    void expect_released() {
        EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0);
        EXPECT_EQ(state(FAKE_V4L2_MAPPINGS), 0);
        EXPECT_EQ(state(FAKE_V4L2_STREAMING), 0);
        EXPECT_EQ(fake_v4l2_state(nullptr, FAKE_V4L2_WATCHES), 0);
    }

    Recorder rec;
};

// ---- unplug and replug ---------------------------------------------------------------------

struct UnplugCase {
    const char* what;
    int flags;
};

const UnplugCase kUnplugOrders[] = {
    {"vivid_unbind", 0},  // every descriptor dead at once
    {"uvc_drain", FAKE_V4L2_UNPLUG_DRAIN},
    {"uvc_error_queued", FAKE_V4L2_UNPLUG_ERROR_QUEUED},  // queued buffers come back empty
};

class Unplug : public Hotplug, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(Unplug, OneDisconnectThenOneConnectOnTheCaptureThreadAndTheDeviceStaysRunning) {
    rec.connect(*dev);
    const auto before = task_ids();
    start();
    const pid_t capture = new_task(before);
    ASSERT_NE(capture, 0);
    expect_frames_flow();

    ASSERT_EQ(fake_v4l2_unplug("video0", GetParam().flags), 0);
    ASSERT_TRUE(rec.wait_for("D")) << rec.events();
    EXPECT_TRUE(dev->is_running()) << "the watcher only reports";
    // The kernel keeps the node's name taken while a descriptor or mapping of it is open, so the
    // dead stream is let go at once, not at stop, for the camera to come back under its name.
    EXPECT_TRUE(wait_until([] {
        return state(FAKE_V4L2_OPEN_FDS) == 0 && state(FAKE_V4L2_MAPPINGS) == 0;
    })) << "the dead stream is still held";
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(rec.events(), "D") << "one unplug, one disconnect";
    // The buffers uvcvideo hands back flagged as errors at the unplug make no frame.
    EXPECT_EQ(dev->get_frame(), nullptr);
    EXPECT_EQ(fake_v4l2_fill("video0", nullptr), -ENODEV);
    EXPECT_EQ(dev->get_frame(), nullptr);

    ASSERT_EQ(fake_v4l2_replug("video0"), 0);
    ASSERT_TRUE(rec.wait_for("DC")) << rec.events();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(rec.events(), "DC");
    EXPECT_TRUE(dev->is_running());
    EXPECT_EQ(dev->get_frame(), nullptr) << "the stream is not restarted by a replug";
    EXPECT_EQ(rec.tid(), capture) << "callbacks run on the device's capture thread";
    for (auto id : rec.threads()) EXPECT_NE(id, std::this_thread::get_id());

    dev->stop();
    EXPECT_FALSE(dev->is_running());
    expect_released();
    start();
    expect_frames_flow();
    dev->stop();
    EXPECT_EQ(rec.events(), "DC");
}

INSTANTIATE_TEST_SUITE_P(Orders, Unplug, ::testing::ValuesIn(kUnplugOrders),
                         [](const auto& info) { return std::string(info.param.what); });

// A dead descriptor is readable on every wait; once dequeuing fails for good it must leave the
// wait, or the thread spins at full speed until stop. The figure is printed; the bound only
// tells sleeping from spinning.
constexpr int kIdle = -1;          // no unplug: a stream that delivers nothing
constexpr int kDequeueFails = -2;  // the node stays, but every DQBUF fails with EIO

struct SpinCase {
    const char* what;
    int flags;   // an unplug's flags, or one of the two above
    bool event;  // the unplug is reported in /dev
};

// The camera leaves and comes back while start() is still setting the stream up (held in the
// G_PARM that follows STREAMON): the unplug after the node's open is seen all the same, and with
// resume_on_reconnect the stream is taken up again.
class UnplugDuringStart : public Hotplug, public ::testing::WithParamInterface<bool> {};

TEST_P(UnplugDuringStart, IsSeenAndWithResumeTheStreamComesBack) {
    const bool resume = GetParam();
    rec.connect(*dev);
    dev->set_resume_on_reconnect(resume);
    ASSERT_EQ(fake_v4l2_hold("video0", FAKE_V4L2_CALL_G_PARM, 5000), 0);
    std::thread starter([&] { start(); });
    const bool held = fake_v4l2_wait_held("video0", 5000) == 1;
    if (held) {
        EXPECT_EQ(fake_v4l2_unplug("video0", 0), 0);
        EXPECT_EQ(fake_v4l2_replug("video0"), 0);
    }
    fake_v4l2_let_go("video0");
    starter.join();
    ASSERT_TRUE(held) << "start never reached G_PARM";
    ASSERT_TRUE(dev->is_running());

    ASSERT_TRUE(rec.wait_for("DC")) << rec.events();
    if (resume) {
        EXPECT_EQ(dev->error(), std::nullopt);
        expect_frames_flow();
    } else {
        EXPECT_EQ(dev->wait_frame(std::chrono::nanoseconds(0)), nullptr);
    }
    dev->stop();
    expect_released();
}

INSTANTIATE_TEST_SUITE_P(Resume, UnplugDuringStart, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "resume" : "no_resume");
});

class NoBusyLoop : public Hotplug, public ::testing::WithParamInterface<SpinCase> {};

TEST_P(NoBusyLoop, CaptureThreadSleepsOnceTheCameraIsGone) {
    rec.connect(*dev);
    const auto before = task_ids();
    start();
    const pid_t capture = new_task(before);
    ASSERT_NE(capture, 0);
    expect_frames_flow();
    const SpinCase c = GetParam();
    if (c.flags == kDequeueFails) {
        const int64_t dequeues = calls(FAKE_V4L2_CALL_DQBUF);
        ASSERT_EQ(fake_v4l2_fail("video0", FAKE_V4L2_CALL_DQBUF, 0, EIO), 0);
        ASSERT_EQ(fake_v4l2_fill("video0", nullptr), 0);  // readable from now on
        ASSERT_TRUE(wait_until([&] { return calls(FAKE_V4L2_CALL_DQBUF) > dequeues; }));
    } else if (c.flags >= 0) {
        const int64_t dequeues = calls(FAKE_V4L2_CALL_DQBUF);
        ASSERT_EQ(fake_v4l2_unplug("video0", c.flags), 0);
        ASSERT_TRUE(wait_until([&] { return calls(FAKE_V4L2_CALL_DQBUF) > dequeues; }))
            << "the thread never saw its descriptor fail";
        if (c.event) {
            ASSERT_TRUE(rec.wait_for("D"));
        }
    }
    std::this_thread::sleep_for(100ms);  // whatever the thread does after the unplug has begun
    const double cpu0 = thread_cpu_seconds(capture);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const double cpu1 = thread_cpu_seconds(capture);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(cpu0, 0);
    ASSERT_GE(cpu1, 0) << "the capture thread ended";
    std::printf("[ figures  ] capture thread CPU over %.2f s (%s): %.3f s\n", wall, GetParam().what,
                cpu1 - cpu0);
    EXPECT_LT(cpu1 - cpu0, 0.1) << "the capture thread spins";
    EXPECT_TRUE(dev->is_running());

    // Hot-plug events and stop are still served.
    sysfs_create("video0");
    EXPECT_TRUE(rec.wait_for(c.event ? "DC" : "C")) << rec.events();
    const auto s0 = std::chrono::steady_clock::now();
    dev->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - s0, 1s) << "stop hangs";
    expect_released();
}

INSTANTIATE_TEST_SUITE_P(
    States, NoBusyLoop,
    ::testing::Values(SpinCase{"idle_stream", kIdle, false},
                      SpinCase{"dqbuf_fails", kDequeueFails, false},
                      SpinCase{"vivid_unbind", 0, true},
                      SpinCase{"uvc_drain", FAKE_V4L2_UNPLUG_DRAIN, true},
                      SpinCase{"uvc_error_queued", FAKE_V4L2_UNPLUG_ERROR_QUEUED, true},
                      SpinCase{"vivid_disconnect_control", FAKE_V4L2_UNPLUG_KEEP_NODE, false}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- which records count ---------------------------------------------------------------------

TEST_F(Hotplug, EachDeviceHearsOnlyItsOwnNode) {
    ASSERT_EQ(fake_v4l2_add_node("video1"), 0);
    Recorder other_rec;
    auto other = open_node("video1");
    other_rec.connect(*other);
    rec.connect(*dev);
    start();
    other->start(320, 180, 30, uvc::Format::NV12, std::nullopt);

    ASSERT_EQ(fake_v4l2_unplug("video1", 0), 0);
    ASSERT_TRUE(other_rec.wait_for("D"));
    expect_frames_flow();  // video0 streams on
    ASSERT_EQ(fake_v4l2_replug("video1"), 0);
    ASSERT_TRUE(other_rec.wait_for("DC"));
    ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);
    ASSERT_TRUE(rec.wait_for("D"));
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(rec.events(), "D");
    EXPECT_EQ(other_rec.events(), "DC");
    EXPECT_NE(rec.tid(), other_rec.tid()) << "each device has a capture thread of its own";
    other->stop();
    dev->stop();
}

struct NameCase {
    const char* node;
    const char* other;
};

class NameMatch : public Hotplug, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameMatch, OnlyTheNodesOwnNameInFullCalls) {
    const NameCase c = GetParam();
    ASSERT_EQ(fake_v4l2_add_node(c.node), 0);
    auto d = open_node(c.node);
    rec.connect(*d);
    d->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
    sysfs_create(c.other);
    sysfs_delete(c.other);
    // The node's own records come after the others: once they are seen, so were the others.
    sysfs_create(c.node);
    sysfs_delete(c.node);
    EXPECT_TRUE(rec.wait_for("CD")) << rec.events();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(rec.events(), "CD");
    d->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameMatch,
    ::testing::Values(NameCase{"video1", "video10"}, NameCase{"video10", "video1"},
                      NameCase{"video1", "video"}, NameCase{"video1", "video1x"},
                      NameCase{"video1", "xvideo1"}, NameCase{"video1", "Video1"}),
    [](const auto& info) { return std::string(info.param.node) + "_vs_" + info.param.other; });

// One kernel event shows up in /dev (devtmpfs) and, with a kernel that reported sysfs, in the
// sysfs folder too: the second report right after the first is the same event.
TEST_F(Hotplug, SameEventFromTheOtherFolderIsAnEchoButRepeatsFromOneFolderEachCall) {
    rec.connect(*dev);
    sysfs_create("video0");  // before start: no watch yet, no record
    start();

    ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);  // /dev: delete
    ASSERT_TRUE(rec.wait_for("D"));
    sysfs_delete("video0");  // sysfs: delete, the echo
    sysfs_create("video0");  // sysfs: create
    ASSERT_TRUE(rec.wait_for("DC")) << rec.events();
    ASSERT_EQ(fake_v4l2_replug("video0"), 0);     // /dev: create, the echo
    ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);  // /dev: delete
    ASSERT_TRUE(rec.wait_for("DCD")) << rec.events();
    ASSERT_EQ(fake_v4l2_replug("video0"), 0);  // /dev: create
    ASSERT_TRUE(rec.wait_for("DCDC")) << rec.events();
    // The kernel merges a record with an identical one still unread before it, so every
    // repeat is kept apart by a record that names some other entry.
    sysfs_move_away("video0");
    sysfs_create("video0");  // sysfs: create, the echo of the replug
    sysfs_create("spacer1");
    sysfs_move_away("video0");
    sysfs_create("video0");  // sysfs: create again: an echo is one record, not every later one
    ASSERT_TRUE(rec.wait_for("DCDCC")) << rec.events();
    sysfs_create("spacer2");
    sysfs_move_away("video0");
    sysfs_create("video0");  // and once more from the same folder
    ASSERT_TRUE(rec.wait_for("DCDCCC")) << rec.events();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(rec.events(), "DCDCCC");
    dev->stop();
}

// More records than one 4096-byte read holds: the capture thread is held inside the first
// callback while the rest pile up, so they must be read over many passes, in order.
TEST_F(Hotplug, RecordsBeyondOneReadAreHandledInOrderOverSeveralPasses) {
    std::mutex mu;
    std::condition_variable cv;
    bool piled_up = false;
    std::atomic<int> connects{0};
    dev->set_on_connected([&] {
        rec.record('C');
        if (++connects == 1) {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait_for(lock, 20s, [&] { return piled_up; });
        }
    });
    dev->set_on_disconnected([&] { rec.record('D'); });
    start();

    sysfs_create("video0");
    ASSERT_TRUE(rec.wait_for("C"));
    const std::string long_name(200, 'n');
    for (int i = 0; i < 300; ++i) sysfs_create(long_name + std::to_string(i));
    sysfs_delete("video0");
    for (int i = 300; i < 600; ++i) sysfs_create(long_name + std::to_string(i));
    sysfs_create("video0");
    {
        std::lock_guard<std::mutex> lock(mu);
        piled_up = true;
    }
    cv.notify_all();
    EXPECT_TRUE(rec.wait_for("CDC")) << rec.events();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(rec.events(), "CDC");
    expect_frames_flow();
    dev->stop();
}

TEST_F(Hotplug, NoCallbackBeforeStartOrAfterStop) {
    rec.connect(*dev);
    auto churn = [] {
        ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);
        ASSERT_EQ(fake_v4l2_replug("video0"), 0);
        sysfs_create("video0");
        sysfs_delete("video0");
    };
    churn();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(rec.events(), "") << "a device never started";

    start();
    ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);
    ASSERT_EQ(fake_v4l2_replug("video0"), 0);
    ASSERT_TRUE(rec.wait_for("DC")) << "the watch works while running: " << rec.events();
    dev->stop();

    churn();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(rec.events(), "DC") << "a callback after stop";
    // Nor are events from while it was stopped delivered by the next start.
    start();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(rec.events(), "DC");
    dev->stop();
}

struct WhichSet {
    bool connected, disconnected;
};

class WithoutCallbacks : public Hotplug, public ::testing::WithParamInterface<WhichSet> {};

TEST_P(WithoutCallbacks, MatchingRecordsAreReadAndDiscarded) {
    std::atomic<int> connects{0}, disconnects{0};
    if (GetParam().connected) dev->set_on_connected([&] { ++connects; });
    if (GetParam().disconnected) dev->set_on_disconnected([&] { ++disconnects; });
    // An empty callback set explicitly is the same as none.
    if (!GetParam().connected) dev->set_on_connected(nullptr);
    start();
    for (int round = 0; round < 3; ++round) {
        sysfs_create("video0");
        sysfs_delete("video0");
        // The frame is served after the records in the same pass, so the thread is still alive
        // and has been through them.
        expect_frames_flow();
    }
    EXPECT_EQ(connects, GetParam().connected ? 3 : 0);
    EXPECT_EQ(disconnects, GetParam().disconnected ? 3 : 0);
    EXPECT_TRUE(dev->is_running());
    dev->stop();
}

INSTANTIATE_TEST_SUITE_P(Sets, WithoutCallbacks,
                         ::testing::Values(WhichSet{false, false}, WhichSet{true, false},
                                           WhichSet{false, true}),
                         [](const auto& info) {
                             return std::string(info.param.connected      ? "connected_only"
                                                : info.param.disconnected ? "disconnected_only"
                                                                          : "none");
                         });

// ---- callbacks that stop or destroy their own device -----------------------------------------

enum class Trigger { Unplug, SysfsCreate };

void pull(Trigger t) {
    if (t == Trigger::Unplug)
        ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);
    else
        sysfs_create("video0");
}

void set_trigger_callback(uvc::Device& d, Trigger t, std::function<void()> cb) {
    if (t == Trigger::Unplug)
        d.set_on_disconnected(std::move(cb));
    else
        d.set_on_connected(std::move(cb));
}

std::string trigger_name(const ::testing::TestParamInfo<Trigger>& info) {
    return info.param == Trigger::Unplug ? "on_unplug" : "while_streaming";
}

class OwnCallback : public Hotplug, public ::testing::WithParamInterface<Trigger> {};

TEST_P(OwnCallback, StopReleasesTheStreamThereAndTheThreadEndsOnItsOwn) {
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    bool running_after_stop = true;
    std::string start_error;
    int64_t opens_in_callback = -1;
    uvc::Device* raw = dev.get();
    set_trigger_callback(*dev, GetParam(), [&] {
        tid = ::gettid();
        raw->stop();
        running_after_stop = raw->is_running();
        const int64_t opens = calls(FAKE_V4L2_CALL_OPEN);
        try {
            raw->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
            start_error = "<no exception>";
        } catch (const std::runtime_error& e) {
            start_error = e.what();
        }
        opens_in_callback = calls(FAKE_V4L2_CALL_OPEN) - opens;
        raw->stop();  // a second stop there is harmless
        done = true;
    });
    start();
    pull(GetParam());
    ASSERT_TRUE(wait_until([&] { return done.load(); })) << "no callback, or it hung";

    EXPECT_FALSE(running_after_stop);
    EXPECT_FALSE(dev->is_running());
    EXPECT_NE(start_error, "<no exception>") << "start from the capture thread must refuse";
    EXPECT_FALSE(start_error.empty());
    EXPECT_EQ(opens_in_callback, 0) << "the refused start opened the node";
    EXPECT_TRUE(wait_until([&] { return !task_alive(tid); })) << "the capture thread lives on";
    expect_released();
    if (GetParam() == Trigger::SysfsCreate) {
        EXPECT_EQ(calls(FAKE_V4L2_CALL_STREAMOFF), 1);
    }
    EXPECT_EQ(calls(FAKE_V4L2_CALL_CLOSE), calls(FAKE_V4L2_CALL_OPEN));

    dev->stop();  // nothing left to do but collect the thread
    if (GetParam() == Trigger::Unplug) {
        ASSERT_EQ(fake_v4l2_replug("video0"), 0);
    }
    set_trigger_callback(*dev, GetParam(), nullptr);
    start();
    expect_frames_flow();
    dev->stop();
}

std::shared_ptr<uvc::Device> g_owner;
std::atomic<pid_t> g_owner_tid{0};
std::atomic<bool> g_owner_released{false};

TEST_P(OwnCallback, DestroyingTheLastOwnerThereReleasesEverything) {
    g_owner = open_node();
    g_owner_released = false;
    // No captures: the callback object itself is destroyed with the device while it runs.
    set_trigger_callback(*g_owner, GetParam(), [] {
        g_owner_tid = ::gettid();
        g_owner.reset();
        g_owner_released = true;
    });
    g_owner->start(640, 480, 30, uvc::Format::NV12, std::nullopt);
    pull(GetParam());
    ASSERT_TRUE(wait_until([] { return g_owner_released.load(); }));
    EXPECT_TRUE(wait_until([] { return !task_alive(g_owner_tid); }))
        << "the capture thread lives on";
    expect_released();
    EXPECT_EQ(calls(FAKE_V4L2_CALL_CLOSE), calls(FAKE_V4L2_CALL_OPEN));

    // The node is free for the next device.
    if (GetParam() == Trigger::Unplug) {
        ASSERT_EQ(fake_v4l2_replug("video0"), 0);
    }
    start();
    expect_frames_flow();
    dev->stop();
}

TEST_P(OwnCallback, StopThenDestroyTheLastOwnerThere) {
    g_owner = open_node();
    g_owner_released = false;
    set_trigger_callback(*g_owner, GetParam(), [] {
        g_owner_tid = ::gettid();
        g_owner->stop();
        g_owner.reset();
        g_owner_released = true;
    });
    g_owner->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
    pull(GetParam());
    ASSERT_TRUE(wait_until([] { return g_owner_released.load(); }));
    EXPECT_TRUE(wait_until([] { return !task_alive(g_owner_tid); }));
    expect_released();
}

INSTANTIATE_TEST_SUITE_P(Triggers, OwnCallback,
                         ::testing::Values(Trigger::Unplug, Trigger::SysfsCreate), trigger_name);

// After a callback stopped its own device, whatever comes next on another thread (start, stop,
// the destructor) waits for that callback to return: two capture threads, or a callback and the
// device's destruction, never overlap.
enum class Collect { Start, Stop, Destroy };

class SelfStopped : public Hotplug, public ::testing::WithParamInterface<Collect> {};

TEST_P(SelfStopped, NextLifecycleCallWaitsForTheOldCallbackToReturn) {
    std::atomic<bool> stopped{false}, returned{false};
    std::atomic<int> calls_made{0};
    uvc::Device* raw = dev.get();
    dev->set_on_connected([&] {
        if (++calls_made > 1) return;
        raw->stop();
        stopped = true;
        std::this_thread::sleep_for(200ms);  // still on the old capture thread
        returned = true;
    });
    start();
    sysfs_create("video0");
    ASSERT_TRUE(wait_until([&] { return stopped.load(); }));
    switch (GetParam()) {
        case Collect::Start:
            start();
            EXPECT_TRUE(returned) << "start ran beside the old capture thread";
            expect_frames_flow();
            dev->stop();
            break;
        case Collect::Stop:
            dev->stop();
            EXPECT_TRUE(returned) << "stop returned before the old capture thread ended";
            break;
        case Collect::Destroy:
            dev.reset();
            EXPECT_TRUE(returned) << "the device was destroyed under a running callback";
            break;
    }
    EXPECT_EQ(calls_made, 1);
    expect_released();
}

INSTANTIATE_TEST_SUITE_P(Then, SelfStopped,
                         ::testing::Values(Collect::Start, Collect::Stop, Collect::Destroy),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Collect::Start: return std::string("start");
                                 case Collect::Stop: return std::string("stop");
                                 case Collect::Destroy: return std::string("destroy");
                             }
                             return std::string();
                         });

TEST_F(Hotplug, StopFromAnotherThreadWaitsForARunningCallback) {
    std::atomic<bool> entered{false}, finished{false}, saw_stop{false};
    std::atomic<int> later{0};
    uvc::Device* raw = dev.get();
    dev->set_on_connected([&] {
        if (entered.exchange(true)) {
            ++later;
            return;
        }
        // stop has cleared the running flag and is now waiting for this thread.
        saw_stop = wait_until([&] { return !raw->is_running(); });
        raw->stop();  // the other thread is stopping: nothing to do here
        finished = true;
    });
    dev->set_on_disconnected([&] { ++later; });
    start();
    sysfs_create("video0");
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));

    std::thread stopper([&] { dev->stop(); });
    stopper.join();
    EXPECT_TRUE(finished) << "stop returned while the callback still ran";
    EXPECT_TRUE(saw_stop);
    EXPECT_FALSE(dev->is_running());
    expect_released();

    sysfs_delete("video0");
    sysfs_create("video0");
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(later, 0) << "a callback after stop";
}

}  // namespace
}  // namespace korvex_test
