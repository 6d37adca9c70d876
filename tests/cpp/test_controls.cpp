// Camera controls through the backend: many threads reading and setting them while the capture
// thread streams and another thread starts and stops the stream (ThreadSanitizer's run shows a
// race on the device's state), and the error kinds the bindings turn into Python's errors.
#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fake_fixture.h"

namespace korvex_test {
namespace {

constexpr uint32_t kInt64 = 0x0098f003;  // the preset's 64-bit integer

// The base SetUp has to run first because the control and format calls address the camera it
// creates as "video0". Without the added controls, no name or id used below would resolve.
class Controls : public OneCamera {
protected:
    void SetUp() override {
        OneCamera::SetUp();
        ASSERT_EQ(fake_v4l2_add_camera_controls("video0"), 0);
        ASSERT_EQ(fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT), 0);
    }

    static uvc::ControlRequest number(int64_t v) {
        uvc::ControlRequest r;
        r.kind = uvc::ControlRequest::Kind::Int;
        r.integer = v;
        r.type_name = "int";
        return r;
    }

    // Only ControlError is caught, so an exception of another type escapes and fails the test. A
    // set that succeeds records a failure before Unknown is returned, so a caller expecting
    // Unknown still cannot pass by accident.
    uvc::ControlError::Kind error_of(const uvc::ControlKey& key, const uvc::ControlRequest& r) {
        try {
            dev->set_control(key, r);
        } catch (const uvc::ControlError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "the set was taken";
        return uvc::ControlError::Kind::Unknown;
    }
};

TEST_F(Controls, ThreadsSetAndReadWhileTheStreamStartsAndStops) {
    ASSERT_EQ(fake_v4l2_set_rate("video0", 200), 0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, failed{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 6; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < 60; ++i) {
                try {
                    // The same number goes into both 32-bit halves: k=1, i=2 gives 62, stored as
                    // 0x0000003E0000003E. A value mixed from two writes would have unequal halves.
                    const int64_t v = int64_t(k * 60 + i) * 0x100000001LL;
                    dev->set_control(uvc::ControlKey{kInt64}, number(v));
                    // Another thread may set the control between these two calls, so the value
                    // read need not be v. Only the match of its halves can be checked.
                    const auto got = std::get<int64_t>(dev->get_control(std::string("integer_64_bits")));
                    if ((got >> 32) != (got & 0xffffffff)) ++torn;
                    if (i % 20 == 0) (void)dev->controls();
                } catch (const std::exception&) {
                    // An exception leaving a thread's function would terminate the process, so it
                    // is counted here and checked after the joins.
                    ++failed;
                }
            }
        });
    }
    std::thread lifecycle([&] {
        for (int i = 0; i < 5 && !done; ++i) {
            dev->start(64, 48, 30, uvc::Format::YUY2, std::nullopt);
            std::this_thread::sleep_for(5ms);
            dev->stop();
        }
    });
    for (auto& t : threads) t.join();
    // This stops further start and stop rounds, but a round already begun still reaches stop().
    // The join must therefore come before descriptors are counted.
    done = true;
    lifecycle.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0) << "every control call closed its descriptor";
}

TEST_F(Controls, EachFailureHasItsKind) {
    using K = uvc::ControlError::Kind;
    EXPECT_EQ(error_of(std::string("no_such_control"), number(1)), K::Unknown);
    uvc::ControlRequest text;
    text.kind = uvc::ControlRequest::Kind::Str;
    text.text = "x";
    text.type_name = "str";
    EXPECT_EQ(error_of(std::string("brightness"), text), K::WrongType);
    EXPECT_EQ(error_of(std::string("menu"), number(2)), K::OutOfRange);
    EXPECT_EQ(error_of(std::string("strict_integer"), number(101)), K::OutOfRange);
    EXPECT_EQ(error_of(std::string("read_only_integer_32_bits"), number(1)), K::Refused);
    // Unplugging comes last because the cases above need a camera that still answers.
    ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);
    EXPECT_EQ(error_of(std::string("brightness"), number(1)), K::Gone);
}

}  // namespace
}  // namespace korvex_test
