// Frames of several cameras that belong together: one frame of each camera, all taken within a
// tolerance of each other, matched as the frames come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "uvc/device.h"
#include "uvc/frame.h"
#include "uvc/thread_annotations.h"

namespace uvc {

// One frame of each camera of a group, in the group's order of cameras.
struct FrameSet {
    std::vector<std::shared_ptr<Frame>> frames;
    // For each camera, the frames it delivered since the previous set (since the group was made,
    // for the first) that are in no set: those the group took and could not match, and those
    // lost before it could take them (Frame::dropped of each frame from the one after the
    // previous set's up to this set's own; what a frame still held lost counts in a later set).
    std::vector<uint64_t> passed_over;
    uint64_t skew_us = 0;      // the latest frame's moment minus the earliest's
    bool by_exposure = false;  // the moments compared were exposure times, else timestamps
};

// Takes the frames of started devices as they come and hands out sets of them, one frame of
// each camera, whose moments (microseconds of CLOCK_MONOTONIC, as Frame::timestamp) lie within
// the tolerance of each other. A frame whose partners never came (a camera dropped one, or its
// frames lie farther apart) is passed over and counted, never paired across the gap. Sets come
// in the order of their moments and no frame is in two of them.
//
// The devices are not owned: each must outlive the group. The group takes every frame of its
// devices from its construction on; a frame another reader takes from one of them (get_frame,
// wait_frame, another group) is one the group never sees: it is in no set and not counted.
//
// Threading: wait may be called from any number of threads at once; each set goes to one of
// them. mutex_ guards the frames held, the counts and the sets made; it is never held across a
// wait. One waiter at a time (the poller) sleeps in poll(2) on the devices' notifiers, which
// every frame and every change of a stream signals, and only it reads them; the others sleep on
// changed_, which the poller signals whenever it wakes, so that a stream's end reaches every
// waiter. tolerance_us may be called from any thread.
class CameraGroup {
public:
    // Throws std::invalid_argument naming the device for an empty list, a device given twice or
    // one that is not running, and for a device whose mode states no frame interval when
    // `tolerance_us` is not given (the default is half the longest frame interval in force).
    // Throws std::system_error when a notifier cannot be made.
    CameraGroup(std::vector<Device*> devices, std::optional<uint64_t> tolerance_us);
    ~CameraGroup();
    CameraGroup(const CameraGroup&) = delete;
    CameraGroup& operator=(const CameraGroup&) = delete;

    enum class Outcome {
        Set,       // a set was taken
        TimedOut,  // none within the time-out
        Stopped,   // a device of the group is not running (stop, or the interpreter's exit)
    };
    // Waits up to `timeout` (none: no limit) for the next set, without using the processor.
    // Throws what a device's wait_frame throws once its stream has died, and DeviceError
    // (ENODEV) naming the node when a camera of the group has left (unless the device resumes on
    // reconnect: the wait then goes on into the resumed stream). A device restarted since the
    // last wait is followed into its new stream; the frames of its old one are passed over.
    Outcome wait(std::optional<std::chrono::nanoseconds> timeout, FrameSet& set)
        KORVEX_EXCLUDES(mutex_);

    // The tolerance in force: the one given, else half the longest frame interval of the
    // devices' modes as they were when the group was made or a device last restarted.
    uint64_t tolerance_us() KORVEX_EXCLUDES(mutex_);
    size_t size() const { return devices_.size(); }

    // How many frames each camera holds at most while waiting for its partners: beyond it the
    // oldest is passed over, so that a camera that stalls cannot make the others' frames pile up.
    static constexpr size_t kHeldPerCamera = 16;

private:
    struct Held {
        std::shared_ptr<Frame> frame;
        uint64_t moment = 0;               // its timestamp, in microseconds
        std::optional<uint64_t> exposure;  // its exposure time, when the frame tells it
        // The frames lost just before it (Frame::dropped as the group took it): they lie after
        // the frame held before it, so they count only once this one leaves the group.
        uint64_t lost_before = 0;
    };
    struct Camera {
        Device* device = nullptr;
        uint64_t session = 0;
        std::deque<Held> held;  // oldest first
        // Since the last set: the frames passed over, and those lost before them.
        uint64_t passed = 0;
    };

    // Takes what each device has waiting; returns Stopped when a device no longer runs, throws
    // as wait does. Follows restarted devices into their new stream.
    Outcome take_waiting() KORVEX_REQUIRES(mutex_);
    // Passes over the frames that can be in no set, and makes the next set when every camera
    // holds a frame that fits; false when none can be made yet.
    bool match(FrameSet& set) KORVEX_REQUIRES(mutex_);
    // Takes the camera's oldest frame out, counting what was lost before it and, when
    // `passed`, the frame itself.
    static std::shared_ptr<Frame> leave(Camera& camera, bool passed);
    void pass_over(Camera& camera) KORVEX_REQUIRES(mutex_);
    static uint64_t moment(const Held& held, bool by_exposure);
    static bool any_empty(const std::vector<Camera>& cameras);
    // How far apart the cameras' oldest frames lie, with `swapped`'s next one instead of its
    // oldest (none: as they are).
    static uint64_t spread(const std::vector<Camera>& cameras, const Camera* swapped,
                           bool by_exposure);
    uint64_t default_tolerance() const;
    void drain_notifiers() const;

    std::vector<Camera> cameras_ KORVEX_GUARDED_BY(mutex_);
    std::vector<Device*> devices_;  // the same devices, set once
    std::vector<int> notifiers_;    // one per device, set once, for poll(2)
    std::optional<uint64_t> given_tolerance_;
    Mutex mutex_;
    uint64_t tolerance_us_ KORVEX_GUARDED_BY(mutex_) = 0;
    // Sets made by one waiter beyond the one it takes, for the next waiters.
    std::deque<FrameSet> ready_ KORVEX_GUARDED_BY(mutex_);
    bool polling_ KORVEX_GUARDED_BY(mutex_) = false;  // a waiter sleeps in poll(2)
    std::condition_variable changed_;                 // the poller woke, or sets are ready
};

}  // namespace uvc
