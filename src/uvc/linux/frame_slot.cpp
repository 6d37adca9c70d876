#include "uvc/linux/frame_slot.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "uvc/device_error.h"

namespace uvc {

namespace {

// Longer than any wait a caller means: beyond it the clock arithmetic of a timed wait could
// overflow, so the wait has no limit.
constexpr auto kForever = std::chrono::hours(24 * 365 * 100);

}  // namespace

void FrameSlot::begin(const Mode& granted) {
    MutexLock lock(mutex_);
    state_ = State::Streaming;
    ++session_;
    has_error_ = false;
    error_.clear();
    error_number_ = 0;
    mode_ = granted;
    carried_dropped_ = 0;
    notify_loops();
}

void FrameSlot::end() {
    {
        MutexLock lock(mutex_);
        if (state_ == State::Stopped) return;
        state_ = State::Stopped;
        ++session_;
        mode_.reset();
        notify_loops();
    }
    changed_.notify_all();
}

void FrameSlot::discard() {
    std::shared_ptr<Frame> dropped;  // freed outside the lock
    MutexLock lock(mutex_);
    dropped = std::move(frame_);
    waiting_.store(false, std::memory_order_relaxed);
}

void FrameSlot::publish(std::shared_ptr<Frame> frame) {
    std::shared_ptr<Frame> replaced;
    {
        MutexLock lock(mutex_);
        if (frame_) {
            replaced = std::move(frame_);
            // Nobody saw the replaced frame: it and everything it had missed are lost.
            frame->dropped += replaced->dropped + 1;
        }
        frame->dropped += carried_dropped_;
        carried_dropped_ = 0;
        frame_ = std::move(frame);
        waiting_.store(true, std::memory_order_release);
        notify_loops();
    }
    // One frame is for one waiter.
    changed_.notify_one();
    // The frame nobody took is freed here, outside the lock.
}

std::shared_ptr<Frame> FrameSlot::take() {
    if (!waiting_.load(std::memory_order_acquire)) return nullptr;
    MutexLock lock(mutex_);
    waiting_.store(false, std::memory_order_relaxed);
    return std::move(frame_);
}

bool FrameSlot::wait_over(uint64_t session, bool resume) const {
    return frame_ != nullptr || session_ != session || state_ == State::Stopped ||
           state_ == State::Dead || (state_ == State::Gone && !resume);
}

void FrameSlot::pass_over(std::optional<uint64_t> after,
                          std::vector<std::shared_ptr<Frame>>& skipped) {
    if (!after || !frame_ || frame_->timestamp > *after) return;
    carried_dropped_ += frame_->dropped;
    skipped.push_back(std::move(frame_));
    waiting_.store(false, std::memory_order_relaxed);
}

bool FrameSlot::over(uint64_t session, bool resume, std::optional<uint64_t> after,
                     std::vector<std::shared_ptr<Frame>>& skipped) {
    pass_over(after, skipped);
    return wait_over(session, resume);
}

std::shared_ptr<Frame> FrameSlot::finish(uint64_t session) {
    if (session_ != session) return nullptr;
    if (frame_) {
        waiting_.store(false, std::memory_order_relaxed);
        return std::move(frame_);
    }
    if (state_ == State::Dead) {
        if (error_number_ > 0) throw DeviceError(error_, error_number_);
        throw std::runtime_error(error_);
    }
    return nullptr;
}

std::shared_ptr<Frame> FrameSlot::wait(std::optional<std::chrono::nanoseconds> timeout, bool resume,
                                       std::optional<uint64_t> after) {
    // No time-out, or one too long to add to the clock: wait for the frame or the end.
    const std::chrono::nanoseconds limit = timeout.value_or(kForever);
    std::vector<std::shared_ptr<Frame>> skipped;  // freed after the lock is let go
    MutexLock lock(mutex_);
    const uint64_t session = session_;
    if (limit < kForever) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!over(session, resume, after, skipped))
            if (changed_.wait_until(lock.native(), deadline) == std::cv_status::timeout &&
                !over(session, resume, after, skipped))
                return nullptr;
    } else {
        while (!over(session, resume, after, skipped)) changed_.wait(lock.native());
    }
    return finish(session);
}

uint64_t FrameSlot::session() {
    MutexLock lock(mutex_);
    return session_;
}

FramePoll FrameSlot::poll(uint64_t session, bool resume, std::optional<uint64_t> after) {
    std::vector<std::shared_ptr<Frame>> skipped;
    MutexLock lock(mutex_);
    if (!over(session, resume, after, skipped)) return {};
    FramePoll result;
    result.frame = finish(session);
    result.over = result.frame == nullptr;
    return result;
}

void FrameSlot::add_notifier(int fd) {
    MutexLock lock(mutex_);
    notifiers_.push_back(fd);
}

bool FrameSlot::remove_notifier(int fd) {
    MutexLock lock(mutex_);
    const auto it = std::find(notifiers_.begin(), notifiers_.end(), fd);
    if (it == notifiers_.end()) return false;
    notifiers_.erase(it);
    return true;
}

void FrameSlot::notify_loops() {
    // An eventfd adds what is written to its count; a full count (EAGAIN) is still readable, so
    // the loop hears of this change all the same.
    const uint64_t one = 1;
    for (const int fd : notifiers_) (void)!::write(fd, &one, sizeof one);
}

void FrameSlot::fail(int error_number, const std::string& text) {
    {
        MutexLock lock(mutex_);
        if (state_ != State::Streaming && state_ != State::Gone) return;
        state_ = State::Dead;
        error_ = text;
        error_number_ = error_number;
        has_error_ = true;
        notify_loops();
    }
    changed_.notify_all();
}

bool FrameSlot::gone() {
    {
        MutexLock lock(mutex_);
        if (state_ != State::Streaming) return false;
        state_ = State::Gone;
        notify_loops();
    }
    changed_.notify_all();
    return true;
}

void FrameSlot::resumed() {
    MutexLock lock(mutex_);
    if (state_ == State::Gone) state_ = State::Streaming;
}

FrameSlot::State FrameSlot::state() {
    MutexLock lock(mutex_);
    return state_;
}

std::optional<Mode> FrameSlot::mode() {
    MutexLock lock(mutex_);
    return mode_;
}

std::optional<std::string> FrameSlot::error() {
    MutexLock lock(mutex_);
    if (!has_error_) return std::nullopt;
    return error_;
}

}  // namespace uvc
