// The camera group's matching and waiting, against scripted devices whose frames and stream
// states the test sets, so that every order of takes can be forced: the passing over of frames
// that fit nothing, a camera's next frame newer than every other's, a camera that left or
// stopped, and many waiters on one group while frames come (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "uvc/camera_group.h"
#include "uvc/device_error.h"

namespace {

using Outcome = uvc::CameraGroup::Outcome;
using std::chrono::milliseconds;

// A device whose one waiting frame and stream state the test sets, with the slot's rules: a frame
// nobody took is replaced and counted in the next one's dropped; every change signals the
// notifiers.
class ScriptedDevice final : public uvc::Device {
public:
    explicit ScriptedDevice(std::string node) { info_.unique_id = std::move(node); }

    void publish(uint64_t timestamp) {
        auto frame = std::make_shared<uvc::Frame>(4, 4, uvc::Format::YUY2);
        frame->timestamp = timestamp;
        std::lock_guard<std::mutex> lock(mutex_);
        frame->sequence = next_sequence_++;
        // Numbers skipped since the last frame, as the capture thread counts them.
        if (published_) frame->dropped = frame->sequence - last_sequence_ - 1;
        published_ = true;
        last_sequence_ = frame->sequence;
        if (waiting_) frame->dropped += waiting_->dropped + 1;
        waiting_ = std::move(frame);
        signal();
    }
    void skip() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++next_sequence_;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
        signal();
    }
    void stop() override {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        ++session_;
        signal();
    }

    uint64_t wait_session() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_;
    }
    uvc::FramePoll poll_frame(uint64_t session, std::optional<uint64_t>) override {
        std::lock_guard<std::mutex> lock(mutex_);
        uvc::FramePoll poll;
        if (session == session_ && waiting_) {
            poll.frame = std::move(waiting_);
            return poll;
        }
        poll.over = session != session_ || !running_ || gone_;
        return poll;
    }
    int open_notifier() override {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::lock_guard<std::mutex> lock(mutex_);
        notifiers_.push_back(fd);
        return fd;
    }
    void close_notifier(int fd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(notifiers_, fd);
        ::close(fd);
    }
    size_t notifiers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notifiers_.size();
    }
    bool is_running() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }
    std::optional<uvc::Mode> mode() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return std::nullopt;
        return uvc::Mode{4, 4, uvc::Format::YUY2, 1, 25};
    }
    const uvc::DeviceInfo& info() const override { return info_; }

    // Nothing else is asked of a device by a group.
    void start(uint32_t, uint32_t, uint32_t, uvc::Format, std::optional<uvc::Format>) override {}
    void start_mode(const uvc::Mode&, std::optional<uvc::Format>) override {}
    std::shared_ptr<uvc::Frame> get_frame() override { return nullptr; }
    std::vector<uvc::FormatInfo> get_supported_formats() override { return {}; }
    void set_on_connected(std::function<void()>) override {}
    void set_on_disconnected(std::function<void()>) override {}
    std::vector<uvc::Mode> modes() override { return {}; }
    std::shared_ptr<uvc::Frame> wait_frame(std::optional<std::chrono::nanoseconds>,
                                           std::optional<uint64_t>) override {
        return nullptr;
    }
    std::optional<std::string> error() override { return std::nullopt; }
    bool resume_on_reconnect() const override { return false; }
    void set_resume_on_reconnect(bool) override {}
    bool zero_copy() const override { return false; }
    void set_zero_copy(bool) override {}
    std::vector<uvc::Control> controls() override { return {}; }
    uvc::ControlValue get_control(const uvc::ControlKey&) override { return {}; }
    uvc::ControlValue set_control(const uvc::ControlKey&, const uvc::ControlRequest&) override {
        return {};
    }

private:
    void signal() {
        const uint64_t one = 1;
        for (const int fd : notifiers_) (void)!::write(fd, &one, sizeof one);
    }

    uvc::DeviceInfo info_;
    mutable std::mutex mutex_;
    std::shared_ptr<uvc::Frame> waiting_;
    uint32_t next_sequence_ = 0;
    uint32_t last_sequence_ = 0;
    bool published_ = false;
    uint64_t session_ = 1;
    bool running_ = true;
    bool gone_ = false;
    std::vector<int> notifiers_;
};

struct Rig {
    explicit Rig(size_t n) {
        for (size_t i = 0; i < n; ++i)
            devices.push_back(std::make_unique<ScriptedDevice>("/dev/video" + std::to_string(i)));
    }
    std::vector<uvc::Device*> pointers() {
        std::vector<uvc::Device*> p;
        for (auto& d : devices) p.push_back(d.get());
        return p;
    }
    ScriptedDevice& operator[](size_t i) { return *devices[i]; }
    std::vector<std::unique_ptr<ScriptedDevice>> devices;
};

std::vector<uint32_t> sequences(const uvc::FrameSet& set) {
    std::vector<uint32_t> s;
    for (const auto& f : set.frames) s.push_back(f->sequence);
    return s;
}

TEST(CameraGroup, RefusesAnEmptyListADeviceTwiceAndAStoppedOne) {
    Rig rig(2);
    EXPECT_THROW(uvc::CameraGroup({}, std::nullopt), std::invalid_argument);
    EXPECT_THROW(uvc::CameraGroup({&rig[0], &rig[1], &rig[0]}, std::nullopt),
                 std::invalid_argument);
    rig[1].stop();
    try {
        uvc::CameraGroup group(rig.pointers(), std::nullopt);
        FAIL() << "a stopped device was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/video1 is not running"), std::string::npos);
    }
    // Nothing is left watching the devices.
    EXPECT_EQ(rig[0].notifiers(), 0u);
}

TEST(CameraGroup, TheDefaultToleranceIsHalfTheIntervalAndNotifiersGoWithTheGroup) {
    Rig rig(2);
    {
        uvc::CameraGroup group(rig.pointers(), std::nullopt);
        EXPECT_EQ(group.tolerance_us(), 20'000u);
        EXPECT_EQ(rig[0].notifiers(), 1u);
    }
    EXPECT_EQ(rig[0].notifiers(), 0u);
    EXPECT_EQ(rig[1].notifiers(), 0u);
}

// Where each camera's frames stand when the group takes them decides nothing: the same frames give
// the same set whichever camera's next frame is already held.
TEST(CameraGroup, ANextFrameNewerThanEveryOtherIsKept) {
    Rig rig(3);
    uvc::CameraGroup group(rig.pointers(), 10'000);
    uvc::FrameSet set;
    rig[2].publish(55'000);
    EXPECT_EQ(group.wait(milliseconds(0), set), Outcome::TimedOut);
    rig[0].publish(80'000);
    rig[1].publish(82'000);
    rig[2].publish(89'000);  // taken with the two others, while 55'000 is still held
    ASSERT_EQ(group.wait(milliseconds(0), set), Outcome::Set);
    EXPECT_EQ(sequences(set), (std::vector<uint32_t>{0, 0, 1}));
    EXPECT_EQ(set.passed_over, (std::vector<uint64_t>{0, 0, 1}));
    EXPECT_EQ(set.skew_us, 9'000u);
}

TEST(CameraGroup, ADropIsWaitedOutAndCounted) {
    Rig rig(2);
    uvc::CameraGroup group(rig.pointers(), 5'000);
    uvc::FrameSet set;
    rig[0].publish(0);
    rig[1].publish(1'000);
    ASSERT_EQ(group.wait(milliseconds(0), set), Outcome::Set);
    EXPECT_EQ(set.passed_over, (std::vector<uint64_t>{0, 0}));
    // The driver loses camera 1's next frame: camera 0's has no partner and waits.
    rig[0].publish(40'000);
    rig[1].skip();
    EXPECT_EQ(group.wait(milliseconds(0), set), Outcome::TimedOut);
    rig[0].publish(80'000);
    rig[1].publish(81'000);
    ASSERT_EQ(group.wait(milliseconds(0), set), Outcome::Set);
    EXPECT_EQ(sequences(set), (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(set.passed_over, (std::vector<uint64_t>{1, 1}));
    // A frame replaced before the group took it counts the same.
    rig[0].publish(120'000);
    rig[0].publish(160'000);
    rig[1].publish(161'000);
    ASSERT_EQ(group.wait(milliseconds(0), set), Outcome::Set);
    EXPECT_EQ(sequences(set), (std::vector<uint32_t>{4, 3}));
    EXPECT_EQ(set.passed_over, (std::vector<uint64_t>{1, 0}));
}

// A camera loses a frame after one the group holds for its partners, and the group takes the
// frame after the loss before that set is made: the loss lies between the two, so it counts in
// the set of the later frame, whichever way it was lost.
TEST(CameraGroup, ALossAfterAHeldFrameCountsInTheSetAfterIt) {
    for (const bool by_driver : {true, false}) {
        SCOPED_TRACE(by_driver ? "a number the driver skipped" : "a frame replaced in the slot");
        Rig rig(2);
        uvc::CameraGroup group(rig.pointers(), 5'000);
        uvc::FrameSet set;
        rig[1].publish(40'000);
        EXPECT_EQ(group.wait(milliseconds(0), set), Outcome::TimedOut);  // held
        if (by_driver)
            rig[1].skip();
        else
            rig[1].publish(80'000);
        rig[1].publish(120'000);
        EXPECT_EQ(group.wait(milliseconds(0), set), Outcome::TimedOut);  // held behind it
        rig[0].publish(41'000);
        ASSERT_EQ(group.wait(milliseconds(0), set), Outcome::Set);
        EXPECT_EQ(sequences(set), (std::vector<uint32_t>{0, 0}));
        EXPECT_EQ(set.passed_over, (std::vector<uint64_t>{0, 0}));
        rig[0].publish(121'000);
        ASSERT_EQ(group.wait(milliseconds(0), set), Outcome::Set);
        EXPECT_EQ(sequences(set), (std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(set.passed_over, (std::vector<uint64_t>{0, 1}));
    }
}

// What a held frame had lost before it still counts when the frame itself is passed over.
TEST(CameraGroup, ALossBeforeAPassedOverFrameCountsWithIt) {
    Rig rig(2);
    uvc::CameraGroup group(rig.pointers(), 5'000);
    uvc::FrameSet set;
    rig[0].publish(0);
    rig[1].publish(0);
    ASSERT_EQ(group.wait(milliseconds(0), set), Outcome::Set);
    rig[1].skip();
    rig[1].publish(80'000);  // held: camera 0 sends nothing that fits it
    EXPECT_EQ(group.wait(milliseconds(0), set), Outcome::TimedOut);
    rig[0].publish(200'000);
    rig[1].publish(200'000);
    ASSERT_EQ(group.wait(milliseconds(0), set), Outcome::Set);
    EXPECT_EQ(sequences(set), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(set.passed_over, (std::vector<uint64_t>{0, 2}));
}

TEST(CameraGroup, OfTheFramesThatFitTheNearestIsTaken) {
    Rig rig(2);
    uvc::CameraGroup group(rig.pointers(), 50'000);
    uvc::FrameSet set;
    rig[0].publish(0);
    EXPECT_EQ(group.wait(milliseconds(0), set), Outcome::TimedOut);
    rig[0].publish(40'000);
    EXPECT_EQ(group.wait(milliseconds(0), set), Outcome::TimedOut);
    rig[1].publish(37'000);
    ASSERT_EQ(group.wait(milliseconds(0), set), Outcome::Set);
    EXPECT_EQ(sequences(set), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(set.skew_us, 3'000u);
}

TEST(CameraGroup, ACameraThatLeftWakesEveryWaiterWithENODEV) {
    Rig rig(2);
    uvc::CameraGroup group(rig.pointers(), std::nullopt);
    std::atomic<int> told{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            uvc::FrameSet set;
            try {
                (void)group.wait(std::chrono::seconds(30), set);
            } catch (const uvc::DeviceError& e) {
                if (e.error() == ENODEV && std::string(e.what()) == "Camera unplugged: /dev/video1")
                    ++told;
            }
        });
    std::this_thread::sleep_for(milliseconds(50));
    rig[1].leave();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(told.load(), 4);
}

// Many waiters while frames come: each set goes to one of them, no frame is in two sets, every
// waiter ends when a device stops. Counts of sets depend on how the threads ran: not asserted.
TEST(CameraGroup, ManyWaitersShareOneGroup) {
    constexpr int kWaiters = 8;
    constexpr int kBeats = 2000;
    Rig rig(3);
    uvc::CameraGroup group(rig.pointers(), 1'000);
    std::mutex seen_mutex;
    std::set<std::pair<size_t, uint32_t>> seen;
    std::atomic<bool> twice{false};
    std::atomic<int> stopped{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            uvc::FrameSet set;
            while (true) {
                const Outcome o = group.wait(std::chrono::seconds(30), set);
                if (o != Outcome::Set) {
                    if (o == Outcome::Stopped) ++stopped;
                    return;
                }
                std::lock_guard<std::mutex> lock(seen_mutex);
                for (size_t c = 0; c < set.frames.size(); ++c)
                    if (!seen.insert({c, set.frames[c]->sequence}).second) twice = true;
            }
        });
    for (int k = 0; k < kBeats; ++k)
        for (size_t c = 0; c < 3; ++c) rig[c].publish(uint64_t(k) * 10'000 + c * 100);
    std::this_thread::sleep_for(milliseconds(50));
    rig[0].stop();
    for (auto& t : waiters) t.join();
    EXPECT_FALSE(twice.load());
    EXPECT_EQ(stopped.load(), kWaiters);
    EXPECT_FALSE(seen.empty());
}

}  // namespace
