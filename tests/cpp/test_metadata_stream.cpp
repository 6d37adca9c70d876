// The metadata node streamed beside the video on the capture thread, against the fake kernel:
// frames carry their own record while other threads read what the device says of its metadata
// (the sanitizer builds run this), and a device made from a node's path alone finds its node.
#include <atomic>
#include <thread>

#include "fake_fixture.h"

namespace korvex_test {
namespace {

class MetadataStream : public OneCamera {
protected:
    void SetUp() override {
        OneCamera::SetUp();
        ASSERT_EQ(fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT), 0);
        ASSERT_EQ(fake_v4l2_set_usb("video0", 0x046D, 0x0825, "SN1", "1", 1), 0);
        ASSERT_EQ(fake_v4l2_add_meta_node("video1", "video0"), 0);
    }
};

TEST_F(MetadataStream, FramesCarryTheirRecordWhileOtherThreadsAsk) {
    // `dev` was opened from the node's path alone: no bus_info to match the node by.
    dev->set_read_metadata(true);
    dev->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
    ASSERT_EQ(dev->metadata_status(), std::nullopt);
    ASSERT_EQ(fake_v4l2_set_rate("video0", 200), 0);

    std::atomic<bool> done{false};
    std::thread asker([&] {
        while (!done.load()) {
            (void)dev->metadata_status();
            (void)dev->metadata_counts();
            (void)dev->read_metadata();
        }
    });
    int paired = 0;
    for (int i = 0; i < 40; ++i) {
        auto frame = dev->wait_frame(kPatience);
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(frame->metadata.has_value());
        EXPECT_EQ(frame->metadata->host_ns, frame->timestamp * 1000);
        paired += frame->metadata->pts.has_value();
    }
    done = true;
    asker.join();
    EXPECT_EQ(paired, 40);
    EXPECT_EQ(dev->metadata_counts().malformed, 0u);
    EXPECT_THROW(dev->set_read_metadata(false), std::runtime_error);
    dev->stop();
    EXPECT_EQ(state(FAKE_V4L2_STREAMING, "video1"), 0) << "stop ends the metadata stream";
}

TEST_F(MetadataStream, AMetadataStreamThatFailsLeavesTheVideoStreaming) {
    dev->set_read_metadata(true);
    dev->start(640, 480, 30, uvc::Format::YUY2, std::nullopt);
    ASSERT_TRUE(wait_until([] { return fake_v4l2_fill("video0", nullptr) == 0; }));
    ASSERT_NE(dev->wait_frame(kPatience), nullptr);
    // The metadata node alone goes away: its descriptor is dead from now on.
    ASSERT_EQ(fake_v4l2_unplug("video1", 0), 0);
    ASSERT_TRUE(wait_until([] { return fake_v4l2_fill("video0", nullptr) == 0; }));
    auto frame = dev->wait_frame(kPatience);
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(frame->metadata.has_value());
    ASSERT_TRUE(wait_until([&] { return dev->metadata_status().has_value(); }));
    EXPECT_NE(dev->metadata_status()->find("The metadata stream of /dev/video1 failed"),
              std::string::npos)
        << *dev->metadata_status();
    EXPECT_EQ(dev->error(), std::nullopt);
    ASSERT_TRUE(wait_until([] { return fake_v4l2_fill("video0", nullptr) == 0; }));
    EXPECT_NE(dev->wait_frame(kPatience), nullptr) << "the video goes on";
    dev->stop();
}

}  // namespace
}  // namespace korvex_test
