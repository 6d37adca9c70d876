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
                    const int64_t v = int64_t(k * 60 + i) * 0x100000001LL;
                    dev->set_control(uvc::ControlKey{kInt64}, number(v));
                    const auto got =
                        std::get<int64_t>(dev->get_control(std::string("integer_64_bits")));
                    if ((got >> 32) != (got & 0xffffffff)) ++torn;
                    if (i % 20 == 0) (void)dev->controls();
                } catch (const std::exception&) {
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

// An id with the kernel's "next control" bits names no control, whatever the id under them:
// passed through, the driver would answer for the control after it (brightness's id for
// contrast), and the value read or set would be that one's.
TEST_F(Controls, AnIdWithTheNextControlBitsIsUnknownAndTouchesNothing) {
    using K = uvc::ControlError::Kind;
    constexpr uint32_t kNextCtrl = V4L2_CTRL_FLAG_NEXT_CTRL,
                       kNextCompound = V4L2_CTRL_FLAG_NEXT_COMPOUND;
    dev->set_control(std::string("contrast"), number(77));
    const auto contrast = [] {
        int64_t v = -1;
        EXPECT_EQ(fake_v4l2_control_value("video0", V4L2_CID_CONTRAST, &v), 0);
        return v;
    };
    for (const uint32_t id : {V4L2_CID_BRIGHTNESS | kNextCtrl, V4L2_CID_BRIGHTNESS | kNextCompound,
                              V4L2_CID_BRIGHTNESS | kNextCtrl | kNextCompound, kNextCtrl}) {
        SCOPED_TRACE(id);
        try {
            (void)dev->get_control(uvc::ControlKey{id});
            ADD_FAILURE() << "read through the flagged id";
        } catch (const uvc::ControlError& e) {
            EXPECT_EQ(e.kind(), K::Unknown);
        }
        EXPECT_EQ(error_of(uvc::ControlKey{id}, number(7)), K::Unknown);
        EXPECT_EQ(contrast(), 77);
    }
}

}  // namespace
}  // namespace korvex_test
