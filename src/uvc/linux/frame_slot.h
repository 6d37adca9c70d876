// The stream as its readers see it: the one frame waiting to be taken, and where the stream stands
// (running, stopped, camera gone, or dead with its cause, and the mode in force).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "uvc/device.h"
#include "uvc/frame.h"
#include "uvc/thread_annotations.h"

namespace uvc {

// Threading: every member may be called from any thread at any time. mutex_ guards all of the
// state below it; it is never held across an ioctl, a copy or a callback, and waiters wait on
// changed_ with it. The capture thread publishes and changes the state; start and stop begin
// and end sessions; readers take and wait. An event loop's readers poll instead of waiting, and
// each loop watching the slot has an eventfd (a notifier) that every publish and every change of
// state signals, written while mutex_ is held so that it is never written after its removal.
class FrameSlot {
public:
    enum class State {
        Stopped,    // not running
        Streaming,  // frames come, or may come
        Gone,       // the camera left; the stream has been let go
        Dead,       // failed for good while the camera stayed; error() says why
    };

    // A stream begins with the granted mode, without error: every waiter of the last one ends.
    void begin(const Mode& granted) KORVEX_EXCLUDES(mutex_);
    // The stream is stopped: every waiter ends with no frame. The waiting frame stays until
    // discard().
    void end() KORVEX_EXCLUDES(mutex_);
    void discard() KORVEX_EXCLUDES(mutex_);
    // Makes `frame` the waiting one. A frame nobody took is replaced, and it and what it had
    // missed count as dropped in the new one.
    void publish(std::shared_ptr<Frame> frame) KORVEX_EXCLUDES(mutex_);
    // The waiting frame, or null at once.
    std::shared_ptr<Frame> take() KORVEX_EXCLUDES(mutex_);
    // The next frame of this session; null at the time-out, when the session ends, or when the
    // camera is gone unless `resume` (it may come back); throws the cause when the stream is dead.
    // With `after`, a waiting frame stamped at or before it (microseconds, as Frame::timestamp)
    // is passed over: freed, and not counted as dropped.
    std::shared_ptr<Frame> wait(std::optional<std::chrono::nanoseconds> timeout, bool resume,
                                std::optional<uint64_t> after = std::nullopt)
        KORVEX_EXCLUDES(mutex_);

    // The session a poll is for: its number, taken when the waiting begins.
    uint64_t session() KORVEX_EXCLUDES(mutex_);
    // wait() without waiting: the frame, or over when that wait would end without one; throws
    // as wait() does.
    FramePoll poll(uint64_t session, bool resume, std::optional<uint64_t> after)
        KORVEX_EXCLUDES(mutex_);
    // An eventfd written at every publish and change of state until it is removed; the slot does
    // not own it.
    void add_notifier(int fd) KORVEX_EXCLUDES(mutex_);
    // False when `fd` was not one of them.
    bool remove_notifier(int fd) KORVEX_EXCLUDES(mutex_);
    // A running stream (or one whose camera left) is dead for good, with that errno and text.
    void fail(int error_number, const std::string& text) KORVEX_EXCLUDES(mutex_);
    // A running stream's camera left; false when the stream was not running.
    bool gone() KORVEX_EXCLUDES(mutex_);
    // The camera came back and streams again.
    void resumed() KORVEX_EXCLUDES(mutex_);

    // Held across fork() by the device's fork handlers, so that the child's copy is consistent.
    void lock_for_fork() KORVEX_ACQUIRE(mutex_) { mutex_.lock(); }
    void unlock_after_fork() KORVEX_RELEASE(mutex_) { mutex_.unlock(); }
    // In the child, instead: the condition variable may still count the parent's waiters, threads
    // the child does not have, and glibc's broadcast on such a copy can wait for them for good.
    void unlock_in_child_after_fork() KORVEX_RELEASE(mutex_) {
        new (&changed_) std::condition_variable;
        mutex_.unlock();
    }

    State state() KORVEX_EXCLUDES(mutex_);
    std::optional<Mode> mode() KORVEX_EXCLUDES(mutex_);
    std::optional<std::string> error() KORVEX_EXCLUDES(mutex_);

private:
    bool wait_over(uint64_t session, bool resume) const KORVEX_REQUIRES(mutex_);
    // Moves a waiting frame stamped at or before `after` into `skipped` (freed by the caller,
    // outside the lock), keeping the count of what it had missed for the next frame.
    void pass_over(std::optional<uint64_t> after, std::vector<std::shared_ptr<Frame>>& skipped)
        KORVEX_REQUIRES(mutex_);
    bool over(uint64_t session, bool resume, std::optional<uint64_t> after,
              std::vector<std::shared_ptr<Frame>>& skipped) KORVEX_REQUIRES(mutex_);
    // Hands out the waiting frame, or throws the death, once the wait is over.
    std::shared_ptr<Frame> finish(uint64_t session) KORVEX_REQUIRES(mutex_);
    void notify_loops() KORVEX_REQUIRES(mutex_);

    Mutex mutex_;
    std::condition_variable changed_;  // a frame was published, or the stream changed state
    // Mirrors frame_ != nullptr so that polling an empty slot takes no lock: many readers polling
    // one device then share a cache line instead of contending for the mutex.
    std::atomic<bool> waiting_{false};
    std::shared_ptr<Frame> frame_ KORVEX_GUARDED_BY(mutex_);
    State state_ KORVEX_GUARDED_BY(mutex_) = State::Stopped;
    uint64_t session_ KORVEX_GUARDED_BY(mutex_) = 0;  // changes at every start and stop
    std::string error_ KORVEX_GUARDED_BY(mutex_);
    int error_number_ KORVEX_GUARDED_BY(mutex_) = 0;
    bool has_error_ KORVEX_GUARDED_BY(mutex_) = false;
    std::optional<Mode> mode_ KORVEX_GUARDED_BY(mutex_);
    // What frames passed over by `after` had missed, added to the next frame published.
    uint64_t carried_dropped_ KORVEX_GUARDED_BY(mutex_) = 0;
    std::vector<int> notifiers_ KORVEX_GUARDED_BY(mutex_);
};

}  // namespace uvc
