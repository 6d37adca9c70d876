// The V4L2 backend: one camera node, streamed through memory-mapped kernel buffers on a capture
// thread of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <linux/videodev2.h>

#include "uvc/device.h"
#include "uvc/linux/buffer_record.h"
#include "uvc/linux/image_layout.h"
#include "uvc/linux/pixel_reserve.h"
#include "uvc/linux/v4l2.h"

namespace uvc {

// The class lives in several files, one concern each: stream set-up and tear-down
// (device_linux.cpp), the capture loop (capture.cpp), the hot-plug watch (hotplug.cpp) and mode
// enumeration (enumeration.cpp).
//
// Threading: start and stop serialise on lifecycle_mutex_ and may be called from any thread,
// including from a hot-plug callback on the device's own capture thread (see stop()). get_frame and
// is_running may be called from any thread at any time. mutex_ guards frames_ alone and is never
// held across a wait, an ioctl, a copy or a callback. Everything else that the capture thread reads
// is fixed by start before the thread exists, and changed only after it has been joined, or by the
// capture thread itself when it lets go of a stream whose camera is gone.
class DeviceLinux : public Device {
public:
    DeviceLinux(const DeviceInfo& info, const std::string& device_path);
    ~DeviceLinux() override;

    DeviceLinux(const DeviceLinux&) = delete;
    DeviceLinux& operator=(const DeviceLinux&) = delete;

    void start(uint32_t width, uint32_t height, uint32_t fps, Format capture_format,
               std::optional<Format> output_format) override;
    void stop() override;
    std::shared_ptr<Frame> get_frame() override;
    bool is_running() const override;
    const DeviceInfo& info() const override;
    std::vector<FormatInfo> get_supported_formats() override;
    void set_on_connected(std::function<void()> callback) override;
    void set_on_disconnected(std::function<void()> callback) override;
    TimestampKind timestamp_kind() const override;
    std::vector<Mode> modes() override;

    // The text after the path's last '/', or the whole path when it has none.
    static std::string device_node_name(const std::string& path);

private:
    // Which watch last reported the node, so that one kernel event seen through both watched
    // folders calls its callback once.
    struct HotplugEcho {
        int wd = -1;
        uint32_t event = 0;
    };

    void release_buffers();
    void capture_loop();
    // Creates the inotify watches of a starting stream; a failure leaves the stream unwatched.
    void open_hotplug_watch();
    void close_hotplug_watch();
    void handle_hotplug_events(const std::string& node_name);
    // Copies one dequeued buffer into a new frame and makes it the waiting one. False when the
    // kernel's record does not describe a buffer that this stream mapped.
    bool publish_frame(const v4l2_buffer& buf);
    // A frame of an MJPEG stream: the buffer's JPEG bytes, decoded on first read.
    std::shared_ptr<Frame> jpeg_frame(const v4l2_buffer& buf, const V4L2Buffer& mapped);
    // Capture thread only, once the kernel reports the device gone.
    void release_dead_stream();
    void call_hotplug(uint32_t event, int wd);
    bool on_capture_thread() const;
    void stop_locked();
    // Everything stop releases after the capture thread is gone: watches, stream, mappings, node,
    // waiting frame.
    void teardown();
    void close_node();

    DeviceInfo info_;
    std::string device_path_;
    int fd_;
    uint32_t width_;
    uint32_t height_;
    Format format_;
    std::vector<V4L2Buffer> buffers_;
    std::deque<std::shared_ptr<Frame>> frames_;
    // Shared with the frames this device makes, which give their pixel blocks back to it.
    const std::shared_ptr<PixelReserve> reserve_ = std::make_shared<PixelReserve>();
    // The same for the pictures decoded from an MJPEG stream's frames.
    const std::shared_ptr<PixelReserve> picture_reserve_ = std::make_shared<PixelReserve>();
    std::mutex mutex_;
    // Mirrors !frames_.empty() so that polling an empty queue takes no lock: many readers polling
    // one device then share a cache line instead of contending for the mutex.
    std::atomic<bool> frame_waiting_{false};
    std::thread thread_;
    std::atomic<bool> running_;
    int inotify_fd_;
    int watch_fd_;      // on the sysfs folder of video nodes
    int dev_watch_fd_;  // on the folder holding the node itself, where devtmpfs reports it
    v4l2::UniqueFd wake_fd_;  // eventfd that makes stop wake the capture thread at once
    HotplugEcho hotplug_echo_;
    std::mutex lifecycle_mutex_;  // serialises start and stop
    // The timestamp flags of the latest dequeued buffer, with kTimestampSeen once one came; zero
    // from start until then. Written by the capture thread, read from any thread.
    std::atomic<uint32_t> timestamp_flags_{0};
    std::function<void()> on_connected_;
    std::function<void()> on_disconnected_;
    // Where the granted format puts the image's rows in each buffer; fixed by start.
    ImageLayout layout_;
};

}  // namespace uvc
