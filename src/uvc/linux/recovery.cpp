// Recovery, on the capture thread: buffers the driver would not take back, the lost-stream probe
// that tells a camera that left from a stream that died, and the resumption of a stream whose
// camera came back.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "uvc/linux/device_linux.h"
#include "uvc/linux/stream.h"
#include "uvc/linux/v4l2.h"

namespace uvc {

namespace {

using Clock = std::chrono::steady_clock;

// A refused buffer is offered again after this, doubling while the driver holds none, up to
// kRequeueBackoffSteps doublings; after kRequeueRounds such rounds the stream is given up. The
// driver that refused once usually takes the buffer at the next try (vivid's injected QBUF
// error fails exactly one call), and a stream whose driver takes none back for well over half a
// second will not recover.
constexpr auto kRequeueRetry = std::chrono::milliseconds(10);
constexpr int kRequeueBackoffSteps = 5;
constexpr int kRequeueRounds = 6;

// A node whose device refuses opens with ENODEV may only be held by another program for a moment
// (vivid's disconnect control answers so until the last descriptor, often the program that set
// the control, is closed), or be on its way out: it is asked again this often, this long, unless
// the hot-plug watch sees it deleted first.
constexpr auto kLostProbeRetry = std::chrono::milliseconds(20);
constexpr auto kLostProbePatience = std::chrono::seconds(1);
// A camera that came back is tried again at this pace for this long: its node may be created
// before it is usable (the device manager sets its permissions afterwards, a USB camera may still
// be busy with its set-up).
constexpr auto kResumeRetry = std::chrono::milliseconds(100);
constexpr auto kResumePatience = std::chrono::seconds(5);

// reopen_stream's answer when the camera grants another mode.
constexpr int kModeLost = 1;

std::string failure_text(int error_number) {
    return std::string("Capture stream failed: ") + std::strerror(error_number);
}

std::string mode_text(const Mode& m) {
    std::string text =
        std::to_string(m.width) + "x" + std::to_string(m.height) + " " + format_name(m.format);
    if (m.interval_numerator != 0)
        text += " at " + std::to_string(m.interval_numerator) + "/" +
                std::to_string(m.interval_denominator) + " s per frame";
    return text;
}

int ms_until(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

}  // namespace

void DeviceLinux::fail_stream(int error_number, const std::string& text) {
    recovery_.stream_watched = false;
    recovery_.held_back.clear();
    slot_.fail(error_number, text);
}

void DeviceLinux::end_stream_without_device() {
    recovery_.stream_watched = false;
    recovery_.held_back.clear();
    release_dead_stream();
    // What ended it is judged on the next pass, once the hot-plug events already queued (the
    // node's deletion, perhaps its return) have been read.
    recovery_.lost_stream_pending = true;
    recovery_.lost_probe_next = Clock::now();
    recovery_.lost_probe_until = recovery_.lost_probe_next + kLostProbePatience;
}

void DeviceLinux::judge_lost_stream() {
    recovery_.lost_stream_pending = false;
    // A camera that left cannot be opened again. vivid's disconnect control kills the stream with
    // the same ENODEV but keeps the node, which works again once no descriptor of the dead stream
    // is open: that camera stayed, and its stream died.
    if (!recovery_.node_left && !recovery_.resume.wanted) {
        v4l2::UniqueFd probe;
        const int why = -v4l2::open_node(device_path_, probe);
        if (why == 0) {
            fail_stream(ENODEV, failure_text(ENODEV));
            return;
        }
        const auto now = Clock::now();
        if (why == ENODEV && now < recovery_.lost_probe_until) {
            recovery_.lost_stream_pending = true;
            recovery_.lost_probe_next = now + kLostProbeRetry;
            return;
        }
    }
    (void)slot_.gone();
}

void DeviceLinux::hold_back(const v4l2_buffer& buf, int error) {
    if (recovery_.held_back.empty()) recovery_.requeue_next = Clock::now() + kRequeueRetry;
    recovery_.held_back.push_back(buf);
    recovery_.held_back_error = error;
    // Without a buffer left with the driver nothing will come to dequeue: only the retries can
    // bring the stream back.
    if (none_with_driver()) (void)retry_held_back();
}

bool DeviceLinux::none_with_driver() const {
    return recovery_.held_back.size() + recovery_.foreign_records >= stream_->buffer_count();
}

void DeviceLinux::drop_foreign_record() {
    ++recovery_.foreign_records;
    // The buffer the record stood for cannot be named to the driver again: it is lost to the
    // stream for good. Once every buffer is lost nothing will ever come to dequeue.
    if (recovery_.foreign_records >= stream_->buffer_count()) {
        fail_stream(0,
                    "Capture stream failed: the driver hands back buffers that are not the "
                    "stream's");
        return;
    }
    if (none_with_driver()) (void)retry_held_back();
}

bool DeviceLinux::retry_held_back() {
    while (!recovery_.held_back.empty()) {
        const int r = stream_->requeue(recovery_.held_back.back());
        if (r == 0) {
            recovery_.held_back.pop_back();
            continue;
        }
        if (r == -ENODEV) {
            end_stream_without_device();
            return false;
        }
        recovery_.held_back_error = -r;
        break;
    }
    if (recovery_.held_back.empty()) {
        recovery_.requeue_rounds = 0;
        return true;
    }
    if (none_with_driver() && ++recovery_.requeue_rounds >= kRequeueRounds) {
        fail_stream(recovery_.held_back_error,
                    "Capture stream failed: the driver takes no buffer back: " +
                        std::string(std::strerror(recovery_.held_back_error)));
        return false;
    }
    recovery_.requeue_next = Clock::now() + kRequeueRetry * (1 << std::min(recovery_.requeue_rounds,
                                                                           kRequeueBackoffSteps));
    return true;
}

int DeviceLinux::retry_wait_ms() const {
    const auto now = Clock::now();
    if (recovery_.lost_stream_pending) return ms_until(recovery_.lost_probe_next, now);
    int wait = -1;
    if (recovery_.resume.wanted) wait = ms_until(recovery_.resume.next, now);
    if (!recovery_.held_back.empty() && recovery_.stream_watched) {
        const int requeue = ms_until(recovery_.requeue_next, now);
        if (wait < 0 || requeue < wait) wait = requeue;
    }
    return wait;
}

bool DeviceLinux::want_resume() {
    if (!resume_on_reconnect_.load()) return false;
    const FrameSlot::State state = slot_.state();
    // A node that never left (an event seen twice, a folder touched by hand) has a stream that
    // needs nothing.
    if (!recovery_.node_left && state != FrameSlot::State::Gone) return false;
    recovery_.node_left = false;
    const auto now = Clock::now();
    recovery_.resume = Resume{true, 0, now, now + kResumePatience, 0};
    return true;
}

void DeviceLinux::attempt_resume() {
    const auto now = Clock::now();
    const FrameSlot::State state = slot_.state();
    bool finished = true;
    if (state == FrameSlot::State::Streaming) {
        // The node came back before the old stream was seen failing: its end is on its way.
        // Should it never come (the node left without the stream noticing), the stream simply
        // goes on as it is.
        if (now < recovery_.resume.deadline) {
            recovery_.resume.next = now + kResumeRetry;
            finished = false;
        }
    } else if (state == FrameSlot::State::Gone) {
        ++recovery_.resume.attempts;
        const int r = reopen_stream();
        if (r == 0) {
            last_sequence_.reset();
            recovery_.held_back.clear();
            recovery_.foreign_records = 0;
            recovery_.requeue_rounds = 0;
            recovery_.stream_watched = true;
            slot_.resumed();
        } else if (r == kModeLost) {
            std::optional<Mode> want = mode();
            fail_stream(0, "Capture stream failed: the camera came back without the mode " +
                               (want ? mode_text(*want) : std::string("in force")));
        } else if (now + kResumeRetry >= recovery_.resume.deadline) {
            fail_stream(-r, "Capture stream failed: the camera came back but cannot be opened: " +
                                std::string(std::strerror(-r)));
        } else {
            recovery_.resume.last_error = -r;
            recovery_.resume.next = now + kResumeRetry;
            finished = false;
        }
    }
    if (!finished) return;
    recovery_.resume.wanted = false;
    // The notice of the camera's return was held back for the outcome.
    if (on_connected_) on_connected_();
}

int DeviceLinux::reopen_stream() {
    const std::optional<Mode> wanted = mode();
    if (!wanted) return -EINVAL;
    try {
        stream_.emplace(device_path_, StreamRequest::again(*wanted), lends_buffers(wanted->format));
    } catch (const StreamError& e) {
        if (e.mode_lost()) return kModeLost;
        return e.error() > 0 ? -e.error() : -EINVAL;
    }
    // The camera may lay its rows out afresh (another line length) for the same mode.
    adopt_stream();
    open_metadata();
    return 0;
}

}  // namespace uvc
