// What the backend tests share: a fixture that gives every test a fresh fake kernel and checks
// afterwards that nothing of it was left open, and small helpers to drive and observe the fake.
#pragma once

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_v4l2.h"
#include "uvc/device.h"

namespace korvex_test {

using namespace std::chrono_literals;

// Generous, because the sanitizer builds run several times slower; a correct library answers in
// milliseconds, so the bound only turns a hang into a failure.
constexpr auto kPatience = 5s;
// How long a test watches for something that must not happen.
constexpr auto kQuietPeriod = 200ms;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline int64_t state(int what, const char* node = "video0") { return fake_v4l2_state(node, what); }
inline int64_t calls(int call, const char* node = "video0") { return fake_v4l2_calls(node, call); }

// Every call count of a node, to show that an operation sent nothing to the driver.
inline std::array<int64_t, FAKE_V4L2_CALL_COUNT> all_calls(const char* node = "video0") {
    std::array<int64_t, FAKE_V4L2_CALL_COUNT> a{};
    for (int c = 0; c < FAKE_V4L2_CALL_COUNT; ++c) a[c] = fake_v4l2_calls(node, c);
    return a;
}

inline std::string fake_log() {
    std::string s(fake_v4l2_log(nullptr, 0) + 1, '\0');
    s.resize(fake_v4l2_log(s.data(), s.size()));
    return s;
}

// A descriptor with those three fields and nothing else (no identity).
inline uvc::DeviceInfo described(const std::string& path, const std::string& name = "",
                                 uint32_t index = 0) {
    uvc::DeviceInfo info;
    info.name = name;
    info.unique_id = path;
    info.index = index;
    return info;
}

inline std::shared_ptr<uvc::Device> open_path(const std::string& path, const std::string& name = "",
                                              uint32_t index = 0) {
    return uvc::open_device(described(path, name, index));
}

inline std::shared_ptr<uvc::Device> open_node(const char* node = "video0") {
    return open_path(std::string("/dev/") + node);
}

inline fake_v4l2_frame default_frame() {
    fake_v4l2_frame f;
    fake_v4l2_frame_init(&f);
    return f;
}

inline fake_v4l2_frame stamped(int64_t sec, int64_t usec) {
    fake_v4l2_frame f = default_frame();
    f.has_timestamp = 1;
    f.tv_sec = sec;
    f.tv_usec = usec;
    return f;
}

// Fills the oldest queued buffer and waits until the capture thread has handed it back, which it
// does only after it has published (or skipped) the frame: afterwards the queue is settled.
inline ::testing::AssertionResult fill_and_wait(const fake_v4l2_frame* f = nullptr,
                                                const char* node = "video0") {
    const int64_t before = calls(FAKE_V4L2_CALL_QBUF, node);
    const int r = fake_v4l2_fill(node, f);
    if (r != 0) return ::testing::AssertionFailure() << "fake_v4l2_fill answered " << r;
    if (!wait_until([&] { return calls(FAKE_V4L2_CALL_QBUF, node) > before; }))
        return ::testing::AssertionFailure() << "the buffer was never handed back";
    return ::testing::AssertionSuccess();
}

// Image bytes of a frame of the two captured layouts, as the library must copy them.
inline size_t image_size(uvc::Format f, uint32_t w, uint32_t h) {
    const size_t area = size_t(w) * h;
    return f == uvc::Format::NV12 ? area + area / 2 : area * 2;
}

inline uint32_t fourcc_of(uvc::Format f) {
    return f == uvc::Format::NV12 ? V4L2_PIX_FMT_NV12 : V4L2_PIX_FMT_YUYV;
}

// ---- threads of this process -----------------------------------------------------------------

std::set<pid_t> task_ids();
bool task_alive(pid_t tid);
size_t process_open_fds();
// utime + stime of one thread of this process in seconds, or a negative value once it is gone.
double thread_cpu_seconds(pid_t tid);
// The one thread that exists now but did not in `before`; 0 when there is not exactly one.
pid_t new_task(const std::set<pid_t>& before);

// ---- the fixture -------------------------------------------------------------------------------

// A fresh fake for every test; afterwards no descriptor, mapping or watch of it may be left.
class FakeKernel : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    size_t open_fds_ = 0;  // descriptors of the whole process, not only the fake's
};

// The fake with one camera node, video0, and a device opened on it; the device goes before the
// fake's checks at the end.
class OneCamera : public FakeKernel {
protected:
    void SetUp() override {
        FakeKernel::SetUp();
        ASSERT_EQ(fake_v4l2_add_node("video0"), 0);
        dev = open_node();
    }
    void TearDown() override {
        dev.reset();
        FakeKernel::TearDown();
    }

    std::shared_ptr<uvc::Device> dev;
};

}  // namespace korvex_test

namespace uvc {
inline bool operator==(const FormatInfo& a, const FormatInfo& b) {
    return a.width == b.width && a.height == b.height && a.fps == b.fps && a.format == b.format;
}
inline bool operator==(const DeviceInfo& a, const DeviceInfo& b) {
    return a.name == b.name && a.unique_id == b.unique_id && a.index == b.index;
}
void PrintTo(const FormatInfo& f, std::ostream* os);
void PrintTo(const DeviceInfo& d, std::ostream* os);
void PrintTo(Format f, std::ostream* os);
}  // namespace uvc
