// Stream set-up and tear-down: opening the node, negotiating the mode, mapping and queueing the
// buffers, and releasing all of it again. The capture loop, the hot-plug watch and the mode
// enumeration live in rooms of their own (capture.cpp, hotplug.cpp, enumeration.cpp).
#include "uvc/linux/device_linux.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "uvc/device_error.h"
#include "uvc/linux/capture_thread.h"
#include "uvc/linux/image_layout.h"
#include "uvc/linux/v4l2.h"
#include "uvc/scope_exit.h"

namespace uvc {

namespace {

// Throws the step's message; with the errno of the call that failed, when there is one, as a
// DeviceError.
[[noreturn]] void fail(const std::string& message, int error) {
    if (error > 0) throw DeviceError(message, error);
    throw std::runtime_error(message);
}

}  // namespace

DeviceLinux::DeviceLinux(const DeviceInfo& info, const std::string& device_path)
    : info_(info),
      device_path_(device_path),
      fd_(-1),
      width_(0),
      height_(0),
      format_(Format::NV12),
      running_(false),
      inotify_fd_(-1),
      watch_fd_(-1),
      dev_watch_fd_(-1) {}

DeviceLinux::~DeviceLinux() {
    if (on_capture_thread()) {
        // The last owner let go from inside one of this device's own callbacks. The thread cannot
        // join itself: release the stream here, let the thread run out on its own, and tell the
        // capture loop further up this stack that the device no longer exists.
        if (running_.exchange(false)) teardown();
        t_capture.device_destroyed = true;
        if (thread_.joinable()) thread_.detach();
        return;
    }
    stop();
}

void DeviceLinux::start(uint32_t width, uint32_t height, uint32_t fps, Format capture_format,
                        std::optional<Format> output_format) {
    if (on_capture_thread()) {
        if (running_) return;
        // A new capture thread could not be started while this one is still unwinding.
        throw std::runtime_error("Cannot restart a device from its own callback");
    }
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (running_) return;
    // A capture loop that stopped itself from a callback has released its stream already; collect
    // the thread before a new one takes its place.
    if (thread_.joinable()) thread_.join();

    // MJPEG streams only for a caller who asks for the decoded picture; the uncompressed formats
    // carry their own layout whatever output_format says.
    if (capture_format == Format::MJPEG && output_format != Format::RGB)
        throw std::runtime_error("MJPEG is not supported on Linux. Use NV12 or YUY2.");

    fd_ = ::open(device_path_.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ < 0) {
        const int error = errno;
        fd_ = -1;
        fail("Failed to open device: " + device_path_, error);
    }
    // Every failure below leaves through here, the capture thread's own included: whatever was
    // set up is released and the device is left stopped.
    bool streaming = false;
    ScopeExit release([this, &streaming] {
        end_session();
        running_ = false;
        close_hotplug_watch();
        wake_fd_ = v4l2::UniqueFd();
        if (streaming) (void)v4l2::stream_off(fd_);
        release_buffers();
        close_node();
    });

    uint32_t fourcc;
    if (capture_format == Format::YUY2) {
        fourcc = V4L2_PIX_FMT_YUYV;
    } else if (capture_format == Format::MJPEG) {
        fourcc = V4L2_PIX_FMT_MJPEG;
    } else if (capture_format == Format::NV12) {
        fourcc = V4L2_PIX_FMT_NV12;
    } else {
        throw std::runtime_error("Unsupported format. Use NV12 or YUY2.");
    }

    v4l2_format fmt;
    if (const int r = v4l2::set_format(fd_, width, height, fourcc, fmt); r != 0)
        fail("Failed to set format", -r);
    // A driver answers a format it lacks with one of its own, and an interlaced mode with fields
    // that each hold half the picture: frames of either would be mislabelled.
    if (capture_format == Format::MJPEG && fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_MJPEG)
        throw std::runtime_error("Failed to set format: the camera offers no MJPEG");
    if (fmt.fmt.pix.pixelformat != fourcc || fmt.fmt.pix.field != V4L2_FIELD_NONE)
        throw std::runtime_error("Failed to set format");
    // A JPEG has no rows in the buffer: its frames keep bytesused bytes, whatever the line length
    // and image size say.
    ImageLayout layout;
    if (capture_format == Format::MJPEG ? fmt.fmt.pix.width == 0 || fmt.fmt.pix.height == 0
                                        : !make_layout(capture_format, fmt.fmt.pix.width,
                                                       fmt.fmt.pix.height, fmt.fmt.pix.bytesperline,
                                                       fmt.fmt.pix.sizeimage, layout))
        throw std::runtime_error("Failed to set format");
    format_ = capture_format;
    width_ = fmt.fmt.pix.width;
    height_ = fmt.fmt.pix.height;
    layout_ = layout;

    // A driver that refuses or adjusts the rate still streams at a rate of its own.
    (void)v4l2::set_frame_rate(fd_, fps);

    uint32_t granted = 0;
    if (const int r = v4l2::request_buffers(fd_, kRequestedBuffers, granted); r != 0)
        fail("Failed to request buffers", -r);

    buffers_.resize(granted);
    for (uint32_t i = 0; i < granted; ++i) {
        v4l2_buffer buf;
        if (const int r = v4l2::query_buffer(fd_, i, buf); r != 0)
            fail("Failed to query buffer", -r);
        buffers_[i].length = buf.length;
        buffers_[i].start =
            ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
        if (buffers_[i].start == MAP_FAILED) fail("Failed to mmap buffer", errno);
    }

    for (uint32_t j = 0; j < buffers_.size(); ++j) {
        if (const int r = v4l2::queue_buffer(fd_, j); r != 0) fail("Failed to queue buffer", -r);
    }

    if (const int r = v4l2::stream_on(fd_); r != 0) fail("Failed to start stream", -r);
    streaming = true;

    // JPEGs vary in size frame to frame (layout_.frame_bytes is 0 for them): only their decoded
    // pictures are recycled.
    reserve_->reset(layout_.frame_bytes);
    timestamp_flags_ = 0;
    size_t picture = 0;
    picture_reserve_->reset(
        format_ == Format::MJPEG && checked_product(size_t(width_) * height_, 3, picture) ? picture
                                                                                      : 0);
    Mode in_force{width_, height_, format_, 0, 0};
    v4l2_fract interval{};
    if (v4l2::get_frame_interval(fd_, interval) == 0) {
        in_force.interval_numerator = interval.numerator;
        in_force.interval_denominator = interval.denominator;
    }
    begin_session(in_force);
    running_ = true;

    open_hotplug_watch();
    wake_fd_ = v4l2::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));

    try {
        thread_ = std::thread([this] { capture_loop(); });
    } catch (const std::system_error& e) {
        fail("Failed to start capture thread", e.code().value());
    }
    release.dismiss();
}

void DeviceLinux::stop() {
    if (on_capture_thread()) {
        // Called from a hot-plug callback on this device's own capture thread, which cannot join
        // itself. Whoever clears running_ releases the stream: here, the stream is released at
        // once and the loop ends when the callback returns; the thread is collected by the next
        // start, stop or the destructor. If another thread is stopping the device right now, it
        // is waiting for this thread and does the release itself.
        if (running_.exchange(false)) teardown();
        return;
    }
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    stop_locked();
}

void DeviceLinux::stop_locked() {
    const bool was_running = running_.exchange(false);
    // Waiters go at once, not after the join.
    if (was_running) end_session();
    if (was_running && wake_fd_.valid()) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (was_running) teardown();
}

void DeviceLinux::teardown() {
    close_hotplug_watch();
    wake_fd_ = v4l2::UniqueFd();
    if (fd_ >= 0) {
        (void)v4l2::stream_off(fd_);
        release_buffers();
        close_node();
    }
    end_session();
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
    frame_waiting_.store(false, std::memory_order_relaxed);
}

void DeviceLinux::close_node() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void DeviceLinux::release_buffers() {
    for (V4L2Buffer& b : buffers_) {
        if (b.start != nullptr && b.start != MAP_FAILED) ::munmap(b.start, b.length);
    }
    buffers_.clear();
    // Frames still held are freed by their holders from now on.
    reserve_->reset(0);
    picture_reserve_->reset(0);
}

bool DeviceLinux::is_running() const { return running_; }

const DeviceInfo& DeviceLinux::info() const { return info_; }

void DeviceLinux::set_on_connected(std::function<void()> callback) {
    on_connected_ = std::move(callback);
}

void DeviceLinux::set_on_disconnected(std::function<void()> callback) {
    on_disconnected_ = std::move(callback);
}

}  // namespace uvc
