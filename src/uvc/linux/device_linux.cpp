// The device's lifecycle: start and stop, the capture thread's birth and collection, and what
// readers call. The stream itself is set up and released by Stream (stream.cpp); the capture
// loop, the hot-plug watch and the recovery live in rooms of their own (capture.cpp, hotplug.cpp,
// recovery.cpp).
#include "uvc/linux/device_linux.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "uvc/device_error.h"
#include "uvc/linux/bus_note.h"
#include "uvc/linux/capture_thread.h"
#include "uvc/linux/image_layout.h"
#include "uvc/linux/stream.h"
#include "uvc/linux/v4l2.h"
#include "uvc/scope_exit.h"

namespace uvc {

namespace {

// Throws the step's message; with the errno of the call that failed, when there is one, as a
// DeviceError.
[[noreturn]] void fail(const std::string& message, int error, const std::string& node = {},
                       std::string note = {}) {
    if (error > 0) throw DeviceError(message, error, node, std::move(note));
    throw std::runtime_error(message);
}

// Every device of the process, for the fork handlers; under registry_mutex().
std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<DeviceLinux*>& registry() {
    static std::vector<DeviceLinux*> devices;
    return devices;
}

}  // namespace

DeviceLinux::DeviceLinux(const DeviceInfo& info, const std::string& device_path)
    : info_(info), device_path_(device_path), controls_(device_path), running_(false) {
    static const int forks_watched =
        ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    (void)forks_watched;
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().push_back(this);
}

void DeviceLinux::before_fork() {
    // Elsewhere each of these locks is held for a few instructions, never across a wait that could
    // need the forking thread and never together with another of them: taking them all here
    // cannot deadlock, and the fork waits at most that long. lifecycle_mutex_ is held across
    // ioctls and joins, so it is not taken: a child never uses an inherited device's.
    registry_mutex().lock();
    for (DeviceLinux* d : registry()) {
        d->slot_.lock_for_fork();
        d->reserve_->lock_for_fork();
        d->picture_reserve_->lock_for_fork();
        d->controls_.lock_for_fork();
        d->metadata_mutex_.lock();
    }
}

void DeviceLinux::after_fork_in_parent() {
    for (DeviceLinux* d : registry()) d->unlock_after_fork();
    registry_mutex().unlock();
}

void DeviceLinux::after_fork_in_child() {
    for (DeviceLinux* d : registry()) {
        d->metadata_mutex_.unlock();
        d->controls_.unlock_after_fork();
        d->picture_reserve_->unlock_after_fork();
        d->reserve_->unlock_after_fork();
        d->slot_.unlock_in_child_after_fork();
        d->inherited_.store(true, std::memory_order_relaxed);
        d->running_.store(false);
    }
    registry_mutex().unlock();
}

void DeviceLinux::unlock_after_fork() {
    metadata_mutex_.unlock();
    controls_.unlock_after_fork();
    picture_reserve_->unlock_after_fork();
    reserve_->unlock_after_fork();
    slot_.unlock_after_fork();
}

DeviceLinux::~DeviceLinux() {
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        std::erase(registry(), this);
    }
    if (inherited()) {
        // The parent's capture thread does not exist here; the members' destruction releases
        // only this process's copies of the stream.
        thread_.forget();
        return;
    }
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
    start_stream(StreamRequest::fresh(width, height, fps, capture_format), output_format);
}

void DeviceLinux::start_mode(const Mode& mode, std::optional<Format> output_format) {
    start_stream(StreamRequest::of_mode(mode), output_format);
}

void DeviceLinux::start_stream(const StreamRequest& request, std::optional<Format> output_format) {
    const Format capture_format = request.format;
    if (inherited())
        throw std::runtime_error(
            "Cannot start a device inherited across fork(); open the camera again in this process");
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

    // MJPEG streams only for a caller who asks for the decoded picture (RGB, or BGR decoded
    // straight into that order); the uncompressed formats carry their own layout whatever
    // output_format says.
    if (capture_format == Format::MJPEG && output_format != Format::RGB &&
        output_format != Format::BGR)
        throw std::runtime_error("MJPEG is not supported on Linux. Use NV12 or YUY2.");
    if (capture_format == Format::MJPEG) jpeg_output_ = *output_format;

    // Every failure below leaves through here, the capture thread's own included: whatever was
    // set up is released and the device is left stopped.
    ScopeExit release([this] {
        slot_.end();
        running_ = false;
        hotplug_.reset();
        wake_fd_ = v4l2::UniqueFd();
        release_stream();
    });

    // Watched before the node is opened: a camera that leaves at any moment after the open is
    // seen, however early in the set-up.
    hotplug_.emplace(device_path_);
    try {
        stream_.emplace(device_path_, request, lends_buffers(capture_format));
    } catch (const StreamError& e) {
        // No room on the USB bus: say who holds it, where sysfs tells that for certain.
        std::string note;
        if (e.error() == ENOSPC) {
            uint32_t fps = request.fps;
            if (fps == 0 && request.interval.numerator != 0)
                fps = static_cast<uint32_t>(request.interval.denominator /
                                            request.interval.numerator);
            try {
                const std::vector<Mode> offered = modes();
                note = bus::busy_note(node_name_of(device_path_), info_.bus_info, capture_format,
                                      request.width, request.height, fps, offered);
            } catch (const std::exception&) {
                note.clear();  // the failure itself is what the caller must hear
            }
        }
        fail(e.what(), e.error(), device_path_, std::move(note));
    }
    adopt_stream();
    metadata_malformed_ = 0;
    metadata_unmatched_ = 0;
    open_metadata();
    timestamp_flags_ = 0;
    slot_.begin(stream_->mode());
    running_ = true;

    wake_fd_ = v4l2::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));

    try {
        thread_ = std::thread([this] { capture_loop(); });
    } catch (const std::system_error& e) {
        fail("Failed to start capture thread", e.code().value());
    }
    release.dismiss();
}

void DeviceLinux::stop() {
    // The parent's stream is the parent's to stop.
    if (inherited()) return;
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
    if (was_running) slot_.end();
    if (was_running && wake_fd_.valid()) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (was_running) teardown();
}

void DeviceLinux::teardown() {
    hotplug_.reset();
    wake_fd_ = v4l2::UniqueFd();
    release_stream();
    slot_.end();
    slot_.discard();
}

void DeviceLinux::adopt_stream() {
    // JPEGs vary in size frame to frame (their layout's frame_bytes is 0): only their decoded
    // pictures are recycled.
    const Mode& m = stream_->mode();
    reserve_->reset(stream_->layout().frame_bytes);
    size_t picture = 0;
    picture_reserve_->reset(m.format == Format::MJPEG &&
                                    checked_product(size_t(m.width) * m.height, 3, picture)
                                ? picture
                                : 0);
}

void DeviceLinux::release_stream() {
    pairing_.reset();
    meta_.reset();
    stream_.reset();
    // Frames still held are freed by their holders from now on.
    reserve_->reset(0);
    picture_reserve_->reset(0);
}

bool DeviceLinux::is_running() const { return running_; }

std::shared_ptr<Frame> DeviceLinux::get_frame() { return slot_.take(); }

std::shared_ptr<Frame> DeviceLinux::wait_frame(std::optional<std::chrono::nanoseconds> timeout,
                                               std::optional<uint64_t> after) {
    // The callbacks run on the very thread that makes the frames: it would wait for itself.
    if (on_capture_thread())
        throw std::runtime_error("Cannot wait for a frame from the device's own callback");
    // No capture thread will publish: only a frame that was waiting at the fork can be had.
    if (inherited()) return slot_.poll(slot_.session(), false, after).frame;
    return slot_.wait(timeout, resume_on_reconnect_.load(), after);
}

uint64_t DeviceLinux::wait_session() { return slot_.session(); }

FramePoll DeviceLinux::poll_frame(uint64_t session, std::optional<uint64_t> after) {
    if (inherited()) {
        FramePoll result = slot_.poll(session, false, after);
        result.over = result.frame == nullptr;
        return result;
    }
    return slot_.poll(session, resume_on_reconnect_.load(), after);
}

int DeviceLinux::open_notifier() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    slot_.add_notifier(fd);
    return fd;
}

void DeviceLinux::close_notifier(int fd) {
    // Removed first: once the slot has let go of it, nothing writes to it, and the number may
    // be reused.
    if (slot_.remove_notifier(fd)) ::close(fd);
}

std::optional<Mode> DeviceLinux::mode() {
    if (inherited()) return std::nullopt;
    return slot_.mode();
}

std::optional<std::string> DeviceLinux::error() { return slot_.error(); }

bool DeviceLinux::resume_on_reconnect() const { return resume_on_reconnect_.load(); }

void DeviceLinux::set_while_stopped(const char* name, std::atomic<bool>& setting, bool value) {
    const auto refuse = [name] {
        throw std::runtime_error(std::string("Cannot change ") + name +
                                 " while the device is running");
    };
    // A callback that has stopped its device may change it; the lifecycle lock may be held by a
    // stop on another thread that waits for this very thread, so it is not taken here.
    if (on_capture_thread() || inherited()) {
        if (running_) refuse();
        setting.store(value);
        return;
    }
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (running_) refuse();
    setting.store(value);
}

void DeviceLinux::set_resume_on_reconnect(bool resume) {
    set_while_stopped("resume_on_reconnect", resume_on_reconnect_, resume);
}

bool DeviceLinux::zero_copy() const { return zero_copy_.load(); }

void DeviceLinux::set_zero_copy(bool zero_copy) {
    set_while_stopped("zero_copy", zero_copy_, zero_copy);
}

bool DeviceLinux::read_metadata() const { return read_metadata_.load(); }

void DeviceLinux::set_read_metadata(bool read) {
    set_while_stopped("read_metadata", read_metadata_, read);
}

void DeviceLinux::set_metadata_status(std::optional<std::string> status) {
    MutexLock lock(metadata_mutex_);
    metadata_status_ = std::move(status);
}

void DeviceLinux::open_metadata() {
    meta_.reset();
    pairing_.reset();
    if (!read_metadata_) {
        set_metadata_status(std::nullopt);
        return;
    }
    std::string why;
    const std::optional<std::string> node = find_metadata_node(device_path_, stream_->fd(), why);
    if (!node) {
        set_metadata_status(why);
        return;
    }
    try {
        meta_.emplace(*node);
    } catch (const std::runtime_error& e) {
        set_metadata_status(std::string(e.what()));
        return;
    }
    pairing_.emplace();
    set_metadata_status(std::nullopt);
}

std::optional<std::string> DeviceLinux::metadata_status() const {
    MutexLock lock(metadata_mutex_);
    return metadata_status_;
}

Device::MetadataCounts DeviceLinux::metadata_counts() const {
    return MetadataCounts{metadata_malformed_.load(std::memory_order_relaxed),
                          metadata_unmatched_.load(std::memory_order_relaxed)};
}

const DeviceInfo& DeviceLinux::info() const { return info_; }

void DeviceLinux::set_on_connected(std::function<void()> callback) {
    on_connected_ = std::move(callback);
}

void DeviceLinux::set_on_disconnected(std::function<void()> callback) {
    on_disconnected_ = std::move(callback);
}

std::vector<Control> DeviceLinux::controls() { return controls_.list(); }

ControlValue DeviceLinux::get_control(const ControlKey& key) { return controls_.get(key); }

ControlValue DeviceLinux::set_control(const ControlKey& key, const ControlRequest& value) {
    return controls_.set(key, value);
}

}  // namespace uvc
