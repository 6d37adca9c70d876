#include "uvc/linux/device_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "uvc/linux/v4l2.h"

namespace uvc {

namespace {

// The sysfs folder that holds one entry per video node.
constexpr const char* kSysfsVideoDir = "/sys/class/video4linux";
constexpr uint32_t kHotplugMask = IN_CREATE | IN_DELETE;
constexpr uint32_t kRequestedBuffers = 4;
// Bounds the wait when the wake-up descriptor could not be created, so that a stream that never
// delivers still notices stop, and the wait of a descriptor that sits out one pass.
constexpr int kWaitMs = 100;
// A driver that keeps answering enumeration calls is cut off here instead of looping forever.
constexpr uint32_t kMaxEnumEntries = 4096;

// The capture loop running on this thread, if any, and whether a callback has destroyed its device.
// A callback may stop or destroy its own device; the loop then must not touch the device again.
struct CaptureThreadState {
    const DeviceLinux* device = nullptr;
    bool device_destroyed = false;
};
thread_local CaptureThreadState t_capture;

bool checked_product(size_t a, size_t b, size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Bytes of one image of the given layout, or false when the size does not fit in size_t.
bool image_bytes(Format format, uint32_t width, uint32_t height, size_t& bytes) {
    size_t area;
    if (!checked_product(width, height, area)) return false;
    if (format == Format::NV12) return !__builtin_add_overflow(area, area / 2, &bytes);
    return checked_product(area, 2, bytes);
}

// Images at least this large are copied with streaming stores: they do not fit in a core's own
// cache anyway, and written through it they would evict the working set of every other thread
// (the reader's interpreter included) on each frame.
constexpr size_t kStreamingCopyBytes = size_t(1) << 20;

// One copy of n bytes into dst, which must be 16-byte aligned (any heap block is).
void copy_image(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__SSE2__)
    if (n >= kStreamingCopyBytes && reinterpret_cast<uintptr_t>(dst) % 16 == 0) {
        size_t i = 0;
        for (; i + 64 <= n; i += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
        }
        std::memcpy(dst + i, src + i, n - i);
        // Streaming stores are weakly ordered: they must be visible before the frame is published.
        _mm_sfence();
        return;
    }
#endif
    std::memcpy(dst, src, n);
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
      dev_watch_fd_(-1),
      wake_fd_(-1) {}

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

bool DeviceLinux::on_capture_thread() const { return t_capture.device == this; }

void DeviceLinux::start(uint32_t width, uint32_t height, uint32_t fps, Format capture_format,
                        std::optional<Format> /*output_format: frames always carry the capture
                                                 format on Linux*/) {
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

    if (capture_format == Format::MJPEG)
        throw std::runtime_error("MJPEG is not supported on Linux. Use NV12 or YUY2.");

    fd_ = ::open(device_path_.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ < 0) {
        fd_ = -1;
        throw std::runtime_error("Failed to open device: " + device_path_);
    }

    uint32_t fourcc;
    if (capture_format == Format::YUY2) {
        fourcc = V4L2_PIX_FMT_YUYV;
    } else if (capture_format == Format::NV12) {
        fourcc = V4L2_PIX_FMT_NV12;
    } else {
        close_node();
        throw std::runtime_error("Unsupported format. Use NV12 or YUY2.");
    }

    v4l2_format fmt;
    if (v4l2::set_format(fd_, width, height, fourcc, fmt) != 0) {
        close_node();
        throw std::runtime_error("Failed to set format");
    }
    format_ = capture_format;
    width_ = fmt.fmt.pix.width;
    height_ = fmt.fmt.pix.height;

    // A driver that refuses or adjusts the rate still streams at a rate of its own.
    (void)v4l2::set_frame_rate(fd_, fps);

    uint32_t granted = 0;
    if (v4l2::request_buffers(fd_, kRequestedBuffers, granted) != 0) {
        close_node();
        throw std::runtime_error("Failed to request buffers");
    }

    buffers_.resize(granted);
    for (uint32_t i = 0; i < granted; ++i) {
        v4l2_buffer buf;
        if (v4l2::query_buffer(fd_, i, buf) != 0) {
            release_buffers();
            close_node();
            throw std::runtime_error("Failed to query buffer");
        }
        buffers_[i].length = buf.length;
        buffers_[i].start =
            ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
        if (buffers_[i].start == MAP_FAILED) {
            release_buffers();
            close_node();
            throw std::runtime_error("Failed to mmap buffer");
        }
    }

    for (uint32_t j = 0; j < buffers_.size(); ++j) {
        if (v4l2::queue_buffer(fd_, j) != 0) {
            release_buffers();
            close_node();
            throw std::runtime_error("Failed to queue buffer");
        }
    }

    if (v4l2::stream_on(fd_) != 0) {
        release_buffers();
        close_node();
        throw std::runtime_error("Failed to start stream");
    }

    size_t image = 0;
    reserve_->reset(image_bytes(format_, width_, height_, image) ? image : 0);
    running_ = true;

    // Hot-plug notices are a convenience: without inotify the stream still runs, only unnoticed.
    hotplug_echo_ = HotplugEcho{};
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK);
    if (inotify_fd_ >= 0) {
        watch_fd_ = ::inotify_add_watch(inotify_fd_, kSysfsVideoDir, kHotplugMask);
        // sysfs never reports its entries to inotify; devtmpfs reports the node itself.
        const size_t slash = device_path_.rfind('/');
        if (slash != std::string::npos) {
            const std::string dir = slash == 0 ? "/" : device_path_.substr(0, slash);
            dev_watch_fd_ = ::inotify_add_watch(inotify_fd_, dir.c_str(), kHotplugMask);
        }
    } else {
        inotify_fd_ = -1;
    }
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    thread_ = std::thread([this] { capture_loop(); });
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
    if (was_running && wake_fd_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (was_running) teardown();
}

void DeviceLinux::teardown() {
    if (inotify_fd_ >= 0) {
        if (watch_fd_ >= 0) {
            ::inotify_rm_watch(inotify_fd_, watch_fd_);
            watch_fd_ = -1;
        }
        if (dev_watch_fd_ >= 0) {
            ::inotify_rm_watch(inotify_fd_, dev_watch_fd_);
            dev_watch_fd_ = -1;
        }
        ::close(inotify_fd_);
        inotify_fd_ = -1;
    }
    watch_fd_ = -1;
    dev_watch_fd_ = -1;
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
    if (fd_ >= 0) {
        (void)v4l2::stream_off(fd_);
        release_buffers();
        close_node();
    }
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
}

bool DeviceLinux::is_running() const { return running_; }

const DeviceInfo& DeviceLinux::info() const { return info_; }

void DeviceLinux::set_on_connected(std::function<void()> callback) {
    on_connected_ = std::move(callback);
}

void DeviceLinux::set_on_disconnected(std::function<void()> callback) {
    on_disconnected_ = std::move(callback);
}

std::string DeviceLinux::device_node_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::shared_ptr<Frame> DeviceLinux::get_frame() {
    if (!frame_waiting_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames_.empty()) return nullptr;
    std::shared_ptr<Frame> frame = std::move(frames_.front());
    frames_.pop_front();
    frame_waiting_.store(false, std::memory_order_relaxed);
    return frame;
}

void DeviceLinux::capture_loop() {
    t_capture = CaptureThreadState{this, false};
    const std::string node_name = device_node_name(device_path_);
    // After the camera is gone every wait on its descriptor returns at once and every dequeue
    // fails; the descriptor then leaves the wait so that the thread sleeps instead of spinning,
    // while hot-plug events and stop are still served.
    bool stream_alive = true;
    // A descriptor reported ready that yields no buffer (a driver that polls as ready with nothing
    // queued) sits out one wait for the same reason.
    bool stream_idle = false;

    while (running_) {
        pollfd fds[3];
        nfds_t n = 0;
        int stream_slot = -1, inotify_slot = -1;
        if (stream_alive && !stream_idle) {
            stream_slot = static_cast<int>(n);
            fds[n++] = pollfd{fd_, POLLIN, 0};
        }
        if (inotify_fd_ >= 0) {
            inotify_slot = static_cast<int>(n);
            fds[n++] = pollfd{inotify_fd_, POLLIN, 0};
        }
        if (wake_fd_ >= 0) fds[n++] = pollfd{wake_fd_, POLLIN, 0};
        // With the wake-up descriptor, stop interrupts the wait itself, so the wait needs no
        // time-out; waking every 100 ms regardless costs a re-poll that takes the driver's queue
        // lock while the driver may be holding it to fill the next buffer (measured in vivid: up to
        // 2x the cost of the copy at 4K). A descriptor sitting out still comes back after one wait.
        const int timeout = wake_fd_ >= 0 && !stream_idle ? -1 : kWaitMs;
        stream_idle = false;

        const int ready = ::poll(fds, n, timeout);
        if (ready <= 0) continue;

        if (inotify_slot >= 0 && (fds[inotify_slot].revents & POLLIN)) {
            handle_hotplug_events(node_name);
            if (t_capture.device_destroyed) return;  // `this` is gone
            if (!running_) break;
        }
        if (stream_slot < 0 || fds[stream_slot].revents == 0) continue;

        v4l2_buffer buf;
        int r = v4l2::dequeue_buffer(fd_, buf);
        if (r == -EAGAIN) {
            stream_idle = true;
            continue;
        }
        if (r == 0) {
            // The driver says the buffer's contents cannot be trusted (uvcvideo flags its queued
            // buffers so at a USB unplug, and after a broken transfer): no frame is made of it.
            if ((buf.flags & V4L2_BUF_FLAG_ERROR) == 0) publish_frame(buf);
            r = v4l2::requeue_buffer(fd_, buf);
            if (r != -ENODEV) continue;
        }
        stream_alive = false;
        if (r == -ENODEV) release_dead_stream();
    }
    t_capture.device = nullptr;
}

void DeviceLinux::release_dead_stream() {
    // The camera is gone. The kernel keeps a node's name taken while any descriptor or mapping of
    // it is open, so a replugged camera would come back under a new name and never be recognised:
    // let go of the dead stream now rather than at stop.
    release_buffers();
    close_node();
}

bool DeviceLinux::publish_frame(const v4l2_buffer& buf) {
    // The index, the byte count and the sizes all come from the kernel: a record that does not
    // describe one of our mappings, or claims more bytes than the mapping holds, is skipped.
    if (buf.index >= buffers_.size()) return false;
    const V4L2Buffer& mapped = buffers_[buf.index];
    if (mapped.start == nullptr || mapped.start == MAP_FAILED || buf.bytesused > mapped.length)
        return false;
    if (format_ != Format::NV12 && format_ != Format::YUY2) return false;

    auto frame = std::allocate_shared<Frame>(RecyclingAllocator<Frame>(reserve_), width_, height_,
                                             format_);
    size_t need = 0;
    if (image_bytes(format_, width_, height_, need) && buf.bytesused >= need) {
        const auto* src = static_cast<const uint8_t*>(mapped.start);
        // A recycled block already has the image's size; a new one is filled by assign, which
        // copies without zero-filling first.
        frame->pixel_data = reserve_->take(need);
        if (frame->pixel_data.size() == need)
            copy_image(frame->pixel_data.data(), src, need);
        else
            frame->pixel_data.assign(src, src + need);
        uint8_t* base = frame->pixel_data.data();
        if (format_ == Format::NV12) {
            const size_t area = static_cast<size_t>(width_) * height_;
            frame->set_nv12_planes(base, width_, base + area, width_);
        } else {
            frame->set_packed_plane(base, static_cast<size_t>(width_) * 2);
        }
    }
    frame->timestamp = static_cast<uint64_t>(buf.timestamp.tv_sec) * 1000000u +
                       static_cast<uint64_t>(buf.timestamp.tv_usec);

    std::shared_ptr<Frame> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!frames_.empty()) {
            replaced = std::move(frames_.front());
            frames_.clear();
        }
        frames_.push_back(std::move(frame));
        frame_waiting_.store(true, std::memory_order_release);
    }
    // The frame nobody took is freed here, outside the lock.
    return true;
}

void DeviceLinux::handle_hotplug_events(const std::string& node_name) {
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
    if (got <= 0) return;
    const size_t end = static_cast<size_t>(got);
    size_t pos = 0;
    while (pos + sizeof(inotify_event) <= end) {
        inotify_event event;
        std::memcpy(&event, buffer + pos, sizeof event);
        const size_t record = sizeof(inotify_event) + event.len;
        if (record > end - pos) break;  // a record the kernel did not finish: never read past it
        const char* name = buffer + pos + sizeof(inotify_event);
        pos += record;
        if (event.len == 0) continue;
        const size_t name_len = strnlen(name, event.len);
        if (name_len != node_name.size() || std::memcmp(name, node_name.data(), name_len) != 0)
            continue;
        if (event.mask & IN_CREATE)
            call_hotplug(IN_CREATE, event.wd);
        else if (event.mask & IN_DELETE)
            call_hotplug(IN_DELETE, event.wd);
        else
            continue;
        // A callback may have stopped or destroyed this device; then nothing more is called.
        if (t_capture.device_destroyed || !running_) return;
    }
}

void DeviceLinux::call_hotplug(uint32_t event, int wd) {
    // The same node reported by the other watched folder right after is one kernel event.
    if (hotplug_echo_.event == event && hotplug_echo_.wd != wd && hotplug_echo_.wd != -1) {
        hotplug_echo_.wd = -1;
        return;
    }
    hotplug_echo_ = HotplugEcho{wd, event};
    const std::function<void()>& callback = event == IN_CREATE ? on_connected_ : on_disconnected_;
    if (callback) callback();
}

std::vector<FormatInfo> DeviceLinux::get_supported_formats() {
    std::vector<FormatInfo> result;
    v4l2::UniqueFd fd(::open(device_path_.c_str(), O_RDWR));
    if (!fd.valid()) return result;

    static constexpr struct {
        uint32_t fourcc;
        Format format;
    } kTable[] = {{V4L2_PIX_FMT_NV12, Format::NV12}, {V4L2_PIX_FMT_YUYV, Format::YUY2}};

    for (const auto& row : kTable) {
        for (uint32_t si = 0; si < kMaxEnumEntries; ++si) {
            v4l2_frmsizeenum size;
            if (v4l2::enum_frame_size(fd.get(), row.fourcc, si, size) != 0) break;
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) continue;
            const uint32_t w = size.discrete.width, h = size.discrete.height;
            for (uint32_t ii = 0; ii < kMaxEnumEntries; ++ii) {
                v4l2_frmivalenum ival;
                if (v4l2::enum_frame_interval(fd.get(), row.fourcc, w, h, ii, ival) != 0) break;
                if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) continue;
                // An interval of 0/x has no rate.
                if (ival.discrete.numerator == 0) continue;
                result.push_back(
                    FormatInfo{w, h, ival.discrete.denominator / ival.discrete.numerator, row.format});
            }
        }
    }
    return result;
}

}  // namespace uvc
