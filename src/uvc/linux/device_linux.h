// The V4L2 backend: one camera node, streamed through memory-mapped kernel buffers on a capture
// thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "uvc/device.h"
#include "uvc/linux/buffer_record.h"
#include "uvc/linux/capture_thread.h"
#include "uvc/linux/controls.h"
#include "uvc/linux/frame_slot.h"
#include "uvc/linux/hotplug.h"
#include "uvc/linux/image_layout.h"
#include "uvc/linux/metadata_stream.h"
#include "uvc/linux/pixel_reserve.h"
#include "uvc/linux/stream.h"
#include "uvc/linux/v4l2.h"
#include "uvc/thread_annotations.h"

namespace uvc {

// DeviceLinux holds the lifecycle (start, stop, the capture thread), the callbacks and one member
// of each part: the stream (stream.h: set-up and release), the frame slot (frame_slot.h: the
// waiting frame and where the stream stands), the hot-plug watch (hotplug.h), the controls
// (controls.h: they need only the node's path) and the recovery's state. Its members live in
// files of one concern each: start, stop and fork (device_linux.cpp), the capture loop
// (capture.cpp), the hot-plug notices (hotplug.cpp), recovery after a refused buffer, a lost
// stream or a replug (recovery.cpp) and mode enumeration (enumeration.cpp, modes.cpp).
//
// Threading: start and stop serialise on lifecycle_mutex_ and may be called from any thread,
// including from a hot-plug callback on the device's own capture thread (see stop()). get_frame,
// wait_frame, is_running, mode and error may be called from any thread at any time: they read
// slot_, which has a lock of its own (never held across an ioctl, a copy or a callback).
// Everything else that the capture thread reads is fixed by start before the thread exists, and
// changed only after it has been joined, or by the capture thread itself when it lets go of a
// stream whose camera is gone or takes up the stream of a camera that came back.
// With zero_copy, frames hold leases on the stream's buffers (kernel_buffers.h): a lease may end on
// any thread, and only files its buffer for the capture thread, which alone queues it again.
// The controls share nothing with the stream.
//
// In a child made by fork, a device the parent made is inert: start refuses, stop and the
// destructor release only the child's own copies, and no ioctl reaches the parent's stream.
class DeviceLinux : public Device {
public:
    DeviceLinux(const DeviceInfo& info, const std::string& device_path);
    ~DeviceLinux() override;

    DeviceLinux(const DeviceLinux&) = delete;
    DeviceLinux& operator=(const DeviceLinux&) = delete;

    void start(uint32_t width, uint32_t height, uint32_t fps, Format capture_format,
               std::optional<Format> output_format) override;
    void start_mode(const Mode& mode, std::optional<Format> output_format) override;
    void stop() override;
    std::shared_ptr<Frame> get_frame() override;
    bool is_running() const override;
    const DeviceInfo& info() const override;
    std::vector<FormatInfo> get_supported_formats() override;
    void set_on_connected(std::function<void()> callback) override;
    void set_on_disconnected(std::function<void()> callback) override;
    TimestampKind timestamp_kind() const override;
    std::vector<Mode> modes() override;
    std::shared_ptr<Frame> wait_frame(std::optional<std::chrono::nanoseconds> timeout,
                                      std::optional<uint64_t> after = std::nullopt) override;
    uint64_t wait_session() override;
    FramePoll poll_frame(uint64_t session, std::optional<uint64_t> after) override;
    int open_notifier() override;
    void close_notifier(int fd) override;
    std::optional<Mode> mode() override;
    std::optional<std::string> error() override;
    bool resume_on_reconnect() const override;
    void set_resume_on_reconnect(bool resume) override;
    bool zero_copy() const override;
    void set_zero_copy(bool zero_copy) override;

    std::vector<Control> controls() override;
    ControlValue get_control(const ControlKey& key) override;
    ControlValue set_control(const ControlKey& key, const ControlRequest& value) override;

    bool read_metadata() const override;
    void set_read_metadata(bool read) override;
    std::optional<std::string> metadata_status() const override;
    MetadataCounts metadata_counts() const override;

private:
    // A replug that the capture thread is to follow with a fresh stream (resume_on_reconnect).
    struct Resume {
        bool wanted = false;  // the node came back; on_connected waits for the outcome
        int attempts = 0;
        std::chrono::steady_clock::time_point next{};      // when to try again
        std::chrono::steady_clock::time_point deadline{};  // when to give up
        int last_error = 0;
    };

    // What the capture thread keeps for the recovery of the stream in force (recovery.cpp);
    // capture thread only, made afresh at each start.
    struct Recovery {
        bool stream_watched = true;          // the stream's descriptor is in the wait
        std::vector<v4l2_buffer> held_back;  // dequeued, refused by QBUF, to be handed back
        int held_back_error = 0;
        int requeue_rounds = 0;      // failed retries while no buffer is left with the driver
        size_t foreign_records = 0;  // dequeued records that named no buffer of the stream
        std::chrono::steady_clock::time_point requeue_next{};
        bool node_left = false;  // the hot-plug watch saw the node deleted since the stream began
        bool lost_stream_pending = false;  // ENODEV seen; judge_lost_stream is due
        std::chrono::steady_clock::time_point lost_probe_next{};   // when judge_lost_stream is due
        std::chrono::steady_clock::time_point lost_probe_until{};  // when it stops asking again
        Resume resume;
    };

    // start and start_mode: sets up the stream asked for and starts the capture thread.
    void start_stream(const StreamRequest& request, std::optional<Format> output_format);
    void capture_loop();
    // Reads the hot-plug watch and calls the callbacks of what it reports.
    void handle_hotplug_events();
    // Copies one dequeued buffer into a new frame (or, from a lending stream, lends it to one)
    // and makes it the waiting one. False when the kernel's record does not describe a buffer that
    // this stream mapped; true when the buffer went to a frame that holds it.
    bool publish_frame(const v4l2_buffer& buf, bool& lent);
    // Capture thread only: queues again the buffers whose frames have all been let go.
    void requeue_returned();
    // A setting that only a stopped device takes; throws that message while running.
    void set_while_stopped(const char* name, std::atomic<bool>& setting, bool value);
    // A frame of an MJPEG stream: the buffer's JPEG bytes, decoded on first read.
    // `bytes` bytes of JPEG from `src`, inside one of the stream's mappings.
    std::shared_ptr<Frame> jpeg_frame(const uint8_t* src, size_t bytes, const Mode& mode);
    // The pixel reserves take the new stream's image sizes.
    void adopt_stream();
    // Ends the stream's life; frames still held free their pixels themselves from then on.
    void release_stream();
    // Capture thread only, once the kernel reports the device gone.
    void release_dead_stream();
    // Capture thread only: after ENODEV, lets go of the stream; judge_lost_stream then tells a
    // camera that left from one whose stream alone died (a node that still opens once our
    // descriptor is closed), and tells waiters which it was.
    void end_stream_without_device();
    void judge_lost_stream();
    // Capture thread only: marks the stream dead for good with that errno and text and wakes every
    // waiter; the stream is left as it is for stop to release.
    void fail_stream(int error_number, const std::string& text);
    // Capture thread only: a dequeued buffer the driver would not take back, kept to be handed back
    // later. False once no buffer is left with the driver and the retries have run out.
    void hold_back(const v4l2_buffer& buf, int error);
    bool retry_held_back();
    // Capture thread only: a dequeued record whose index names no buffer of the stream is counted
    // and dropped, never handed back; once every buffer is lost so, the stream is dead.
    void drop_foreign_record();
    // Every buffer is either held back or lost: the driver has none to fill.
    bool none_with_driver() const;
    // Milliseconds until the capture thread has retries to make (held-back buffers, a resume), or
    // -1 when it has none.
    int retry_wait_ms() const;
    // Capture thread only: the node came back; with resume_on_reconnect, opens it again with the
    // mode in force. Returns true when on_connected is to wait for the outcome.
    bool want_resume();
    void attempt_resume();
    // Makes the stream again with mode_. 0, -errno of the step that failed (worth another try), or
    // 1 when the camera now grants another mode. Leaves nothing open on failure.
    int reopen_stream();
    void call_hotplug(uint32_t event);
    bool on_capture_thread() const;
    void stop_locked();
    // True in a child made by fork for a device the parent made: its stream and capture thread
    // are the parent's, and nothing of them is touched here.
    bool inherited() const { return inherited_.load(std::memory_order_relaxed); }
    // Whether a stream of that format is set up to lend its buffers to its frames: zero_copy on,
    // and rows in the buffer (a JPEG's few bytes are copied, and decoded from the copy).
    bool lends_buffers(Format format) const { return zero_copy_.load() && format != Format::MJPEG; }
    // pthread_atfork handlers: every device's short-held locks are held across fork, so that a
    // child's copies are consistent, and the child marks its inherited devices. The locks of every
    // device are taken in one handler and given back in another: beyond what the analysis follows.
    static void before_fork() KORVEX_NO_THREAD_SAFETY_ANALYSIS;
    static void after_fork_in_parent() KORVEX_NO_THREAD_SAFETY_ANALYSIS;
    static void after_fork_in_child() KORVEX_NO_THREAD_SAFETY_ANALYSIS;
    void unlock_after_fork() KORVEX_NO_THREAD_SAFETY_ANALYSIS;
    // Everything stop releases after the capture thread is gone: watches, stream, waiting frame.
    void teardown();

    DeviceInfo info_;
    std::string device_path_;
    Controls controls_;
    // Made by start (or by the capture thread at a resume); ended by stop, or by the capture
    // thread when the camera is gone.
    std::optional<Stream> stream_;
    // Shared with the frames this device makes, which give their pixel blocks back to it.
    const std::shared_ptr<PixelReserve> reserve_ = std::make_shared<PixelReserve>();
    // The same for the pictures decoded from an MJPEG stream's frames.
    const std::shared_ptr<PixelReserve> picture_reserve_ = std::make_shared<PixelReserve>();
    // The format an MJPEG stream's frames decode to, RGB or BGR as start's output_format asked;
    // written by start before the capture thread exists, read by it.
    Format jpeg_output_ = Format::RGB;
    // The waiting frame and where the stream stands, as readers see them.
    FrameSlot slot_;
    CaptureThread thread_;
    std::atomic<bool> running_;
    std::atomic<bool> inherited_{false};
    // Made by start before the node is opened, so that every unplug after the open is seen;
    // ended with the stream's session.
    std::optional<HotplugWatch> hotplug_;
    v4l2::UniqueFd wake_fd_;      // eventfd that makes stop wake the capture thread at once
    std::mutex lifecycle_mutex_;  // serialises start and stop
    // The timestamp flags of the latest dequeued buffer, with kTimestampSeen once one came; zero
    // from start until then. Written by the capture thread, read from any thread.
    std::atomic<uint32_t> timestamp_flags_{0};
    std::function<void()> on_connected_;
    std::function<void()> on_disconnected_;

    // Read by waiters and the capture thread; changed only while stopped.
    std::atomic<bool> resume_on_reconnect_{false};
    std::atomic<bool> zero_copy_{false};
    // Capture thread only.
    std::optional<uint32_t> last_sequence_;  // of the last frame published in this stream
    std::vector<uint32_t> returned_;         // lent buffers handed back, being queued again
    Recovery recovery_;

    // With read_metadata: opens the metadata node beside the stream in force, or says why not.
    void open_metadata();
    // Capture thread only: takes every filled metadata buffer and publishes the frames that the
    // pairing lets go; on a failure the metadata stream ends and the video goes on without it.
    void drain_metadata();
    // Publishes a frame, through the pairing when metadata is read.
    void deliver(std::shared_ptr<Frame> frame);
    void set_metadata_status(std::optional<std::string> status);

    // Read by start and the capture thread; changed only while stopped.
    std::atomic<bool> read_metadata_{false};
    // Made with the stream (start, resume) and released with it; capture thread only between.
    std::optional<MetadataStream> meta_;
    std::optional<MetadataPairing> pairing_;
    // Why the latest start reads no metadata; written by start and by the capture thread at a
    // resume, read from any thread.
    mutable Mutex metadata_mutex_;
    std::optional<std::string> metadata_status_ KORVEX_GUARDED_BY(metadata_mutex_);
    // Counted by the capture thread, zeroed by start before the thread exists.
    std::atomic<uint64_t> metadata_malformed_{0};
    std::atomic<uint64_t> metadata_unmatched_{0};
};

}  // namespace uvc
