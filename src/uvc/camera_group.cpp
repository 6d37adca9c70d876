#include "uvc/camera_group.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "uvc/device_error.h"
#include "uvc/scope_exit.h"

namespace uvc {

namespace {

using Clock = std::chrono::steady_clock;

// The one place that reads a frame's exposure time: the start of exposure recovered from the
// camera's clock (in the clock of Frame::timestamp), there for frames of a device reading its
// metadata; the group matches by it wherever every frame it holds has one.
std::optional<uint64_t> exposure_time_of(const Frame& frame) { return frame.exposure_time; }

// Half a frame interval of the mode in microseconds, rounded down; none without an interval.
std::optional<uint64_t> half_interval_us(const Mode& mode) {
    if (mode.interval_numerator == 0 || mode.interval_denominator == 0) return std::nullopt;
    return uint64_t{mode.interval_numerator} * 500'000u / mode.interval_denominator;
}

void drain(int fd) {
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
}

}  // namespace

CameraGroup::CameraGroup(std::vector<Device*> devices, std::optional<uint64_t> tolerance_us)
    : devices_(std::move(devices)), given_tolerance_(tolerance_us) {
    if (devices_.empty())
        throw std::invalid_argument("CameraGroup needs at least one device, and none was given");
    for (size_t i = 0; i < devices_.size(); ++i) {
        const std::string& node = devices_[i]->info().unique_id;
        for (size_t j = 0; j < i; ++j)
            if (devices_[j] == devices_[i])
                throw std::invalid_argument("CameraGroup: the device of " + node +
                                            " is given twice (at " + std::to_string(j) + " and " +
                                            std::to_string(i) + ")");
        if (!devices_[i]->is_running() || !devices_[i]->mode())
            throw std::invalid_argument("CameraGroup: the device of " + node +
                                        " is not running; start it before making the group");
        if (!given_tolerance_ && !half_interval_us(*devices_[i]->mode()))
            throw std::invalid_argument("CameraGroup: the mode of " + node +
                                        " states no frame interval; give a tolerance");
    }

    ScopeExit close_all([this] {
        for (size_t i = 0; i < notifiers_.size(); ++i) devices_[i]->close_notifier(notifiers_[i]);
    });
    for (Device* device : devices_) notifiers_.push_back(device->open_notifier());

    MutexLock lock(mutex_);
    tolerance_us_ = given_tolerance_ ? *given_tolerance_ : default_tolerance();
    cameras_.resize(devices_.size());
    for (size_t i = 0; i < devices_.size(); ++i) {
        Camera& camera = cameras_[i];
        camera.device = devices_[i];
        camera.session = camera.device->wait_session();
        // A frame waiting now is the group's first of that camera; what the device lost before
        // it was lost before the group existed, and is not counted.
        std::shared_ptr<Frame> first = camera.device->poll_frame(camera.session, {}).frame;
        if (first) {
            const std::optional<uint64_t> exposure = exposure_time_of(*first);
            const uint64_t moment = first->timestamp;
            camera.held.push_back({std::move(first), moment, exposure, 0});
        }
    }
    close_all.dismiss();
}

CameraGroup::~CameraGroup() {
    for (size_t i = 0; i < notifiers_.size(); ++i) devices_[i]->close_notifier(notifiers_[i]);
}

uint64_t CameraGroup::default_tolerance() const {
    uint64_t longest = 0;
    for (Device* device : devices_) {
        const std::optional<Mode> mode = device->mode();
        if (!mode) continue;
        longest = std::max(longest, half_interval_us(*mode).value_or(0));
    }
    return longest;
}

uint64_t CameraGroup::tolerance_us() {
    MutexLock lock(mutex_);
    return tolerance_us_;
}

void CameraGroup::drain_notifiers() const {
    for (const int fd : notifiers_) drain(fd);
}

std::shared_ptr<Frame> CameraGroup::leave(Camera& camera, bool passed) {
    Held& oldest = camera.held.front();
    camera.passed += oldest.lost_before + (passed ? 1 : 0);
    std::shared_ptr<Frame> frame = std::move(oldest.frame);
    camera.held.pop_front();
    return frame;
}

void CameraGroup::pass_over(Camera& camera) { (void)leave(camera, true); }

CameraGroup::Outcome CameraGroup::take_waiting() {
    for (Camera& camera : cameras_) {
        // At most twice: once more after following a restarted device into its new stream.
        for (int attempt = 0; attempt < 2; ++attempt) {
            FramePoll poll = camera.device->poll_frame(camera.session, {});
            if (poll.frame) {
                const std::optional<uint64_t> exposure = exposure_time_of(*poll.frame);
                const uint64_t moment = poll.frame->timestamp;
                const uint64_t lost = poll.frame->dropped;
                camera.held.push_back({std::move(poll.frame), moment, exposure, lost});
                if (camera.held.size() > kHeldPerCamera) pass_over(camera);
                break;
            }
            if (!poll.over) break;
            if (!camera.device->is_running()) return Outcome::Stopped;
            const uint64_t session = camera.device->wait_session();
            if (session == camera.session)
                throw DeviceError("Camera unplugged: " + camera.device->info().unique_id, ENODEV);
            // Started again since: the frames of its old stream can pair with nothing new.
            camera.session = session;
            while (!camera.held.empty()) pass_over(camera);
            if (!given_tolerance_) tolerance_us_ = default_tolerance();
        }
    }
    return Outcome::Set;
}

uint64_t CameraGroup::moment(const Held& held, bool by_exposure) {
    return by_exposure ? *held.exposure : held.moment;
}

bool CameraGroup::any_empty(const std::vector<Camera>& cameras) {
    return std::any_of(cameras.begin(), cameras.end(),
                       [](const Camera& c) { return c.held.empty(); });
}

uint64_t CameraGroup::spread(const std::vector<Camera>& cameras, const Camera* swapped,
                             bool by_exposure) {
    uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
    for (const Camera& camera : cameras) {
        const Held& held = &camera == swapped ? camera.held[1] : camera.held.front();
        low = std::min(low, moment(held, by_exposure));
        high = std::max(high, moment(held, by_exposure));
    }
    return high - low;
}

bool CameraGroup::match(FrameSet& set) {
    if (any_empty(cameras_)) return false;
    // Exposure times and timestamps mark different moments: one of them for every frame.
    bool by_exposure = true;
    for (const Camera& camera : cameras_)
        for (const Held& held : camera.held) by_exposure = by_exposure && held.exposure.has_value();

    // A camera's frames come in order, so a frame older than another camera's oldest by more
    // than the tolerance fits none of that camera's frames, now or later: pass it over, until
    // every camera's oldest lies within the tolerance of the newest of them.
    while (true) {
        uint64_t newest = 0;
        for (const Camera& camera : cameras_)
            newest = std::max(newest, moment(camera.held.front(), by_exposure));
        bool passed = false;
        for (Camera& camera : cameras_)
            // Only the oldest frames: the next one may be newer than `newest` itself.
            while (!camera.held.empty() && moment(camera.held.front(), by_exposure) < newest &&
                   newest - moment(camera.held.front(), by_exposure) > tolerance_us_) {
                pass_over(camera);
                passed = true;
            }
        if (any_empty(cameras_)) return false;
        if (!passed) break;
    }
    // A camera's next frame instead of its oldest, where that brings the set's frames closer
    // together: the oldest could only pair with frames farther from the others.
    for (bool closer = true; closer;) {
        closer = false;
        for (Camera& camera : cameras_)
            if (camera.held.size() > 1 &&
                spread(cameras_, &camera, by_exposure) < spread(cameras_, nullptr, by_exposure)) {
                pass_over(camera);
                closer = true;
            }
    }

    set.skew_us = spread(cameras_, nullptr, by_exposure);
    set.by_exposure = by_exposure;
    set.frames.clear();
    set.passed_over.clear();
    for (Camera& camera : cameras_) {
        set.frames.push_back(leave(camera, false));
        set.passed_over.push_back(camera.passed);
        camera.passed = 0;
    }
    return true;
}

CameraGroup::Outcome CameraGroup::wait(std::optional<std::chrono::nanoseconds> timeout,
                                       FrameSet& set) {
    std::optional<Clock::time_point> deadline;
    // Beyond about a century a time-out is no limit (and the clock's arithmetic cannot overflow).
    if (timeout && *timeout < std::chrono::hours(24 * 365 * 100))
        deadline = Clock::now() + *timeout;

    MutexLock lock(mutex_);
    while (true) {
        if (!ready_.empty()) {
            set = std::move(ready_.front());
            ready_.pop_front();
            return Outcome::Set;
        }
        if (take_waiting() == Outcome::Stopped) return Outcome::Stopped;
        if (match(set)) {
            FrameSet more;
            while (match(more)) ready_.push_back(std::move(more));
            if (!ready_.empty()) changed_.notify_all();
            return Outcome::Set;
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline) return Outcome::TimedOut;
        if (polling_) {
            // The poller wakes every waiter when it wakes.
            if (deadline)
                (void)changed_.wait_until(lock.native(), *deadline);
            else
                changed_.wait(lock.native());
            continue;
        }
        polling_ = true;
        timespec limit{};
        timespec* until = nullptr;
        if (deadline) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
            limit.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
            limit.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
            until = &limit;
        }
        std::vector<pollfd> fds;
        for (const int fd : notifiers_) fds.push_back({fd, POLLIN, 0});
        lock.native().unlock();
        const int polled = ::ppoll(fds.data(), fds.size(), until, nullptr);
        const int why = errno;
        lock.native().lock();
        // Only the poller reads the notifiers, and before its next take: what they signalled
        // since is taken then, and whatever comes after signals anew.
        drain_notifiers();
        polling_ = false;
        changed_.notify_all();
        if (polled < 0 && why != EINTR)
            throw std::system_error(why, std::generic_category(), "poll");
    }
}

}  // namespace uvc
