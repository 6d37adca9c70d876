// A camera's metadata node: finding it beside the video node, streaming it with buffers of its
// own, and pairing what it delivers with the video frames by sequence number.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uvc/frame.h"
#include "uvc/linux/buffer_record.h"
#include "uvc/linux/v4l2.h"
#include "uvc/metadata.h"

namespace uvc {

// The metadata node that sysfs shows beside `video_path`: a node whose sysfs device folder is
// the video node's (for uvcvideo the USB interface; vivid hangs every instance off one platform
// device, so the driver's bus_info, one per instance, must match too) and that offers metadata
// capture in V4L2_META_FMT_UVC. `video_fd` is the video node open, whose driver tells its
// bus_info. Empty, with `why` saying so, when there is none or the only candidates could not be
// opened.
std::optional<std::string> find_metadata_node(const std::string& video_path, int video_fd,
                                              std::string& why);

// One stream of a metadata node, set up by construction (format, buffers, mappings, all queued,
// streaming) and released by destruction; construction throws std::runtime_error with the step
// and the errno's text, leaving nothing open.
//
// Threading: none of its own; as Stream, made before the capture thread starts (or by it, at a
// resume) and used by it alone.
class MetadataStream {
public:
    static constexpr uint32_t kRequestedBuffers = 8;

    explicit MetadataStream(const std::string& path);
    ~MetadataStream();
    MetadataStream(const MetadataStream&) = delete;
    MetadataStream& operator=(const MetadataStream&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // One dequeued buffer's contents.
    struct Entry {
        uint32_t sequence = 0;
        MetadataFault fault = MetadataFault::None;
        std::vector<UvcHeader> headers;
    };
    // Dequeues one filled buffer into `entry` and hands the buffer back: 0, -EAGAIN when none is
    // filled, or another -errno (the node is gone or refuses).
    int take(Entry& entry);

private:
    struct Mappings {
        std::vector<V4L2Buffer> buffers;
        Mappings() = default;
        Mappings(const Mappings&) = delete;
        Mappings& operator=(const Mappings&) = delete;
        ~Mappings();
    };

    std::string path_;
    v4l2::UniqueFd fd_;  // declared first, destroyed last
    Mappings mappings_;
    bool streaming_ = false;
    pid_t owner_;
};

// The capture thread's pairing of frames with metadata: entries wait for their frame, a frame
// waits (at most kHoldFor) for its entry, and the device clock is fed from every entry in order.
//
// Threading: capture thread only.
class MetadataPairing {
public:
    // How long a frame waits for metadata that the driver completes after the frame.
    static constexpr std::chrono::milliseconds kHoldFor{30};
    static constexpr size_t kMaxEntries = 16;

    // A frame is ready to publish: returned at once with its metadata when its entry is there
    // (or can never come), else null, the frame held until add() or expire() releases it.
    // A frame held before is released first, into `released`.
    std::shared_ptr<Frame> offer(std::shared_ptr<Frame> frame,
                                 std::vector<std::shared_ptr<Frame>>& released);
    // A new entry; may release the held frame.
    std::shared_ptr<Frame> add(MetadataStream::Entry&& entry);
    // The held frame once its time is up (without metadata), else null.
    std::shared_ptr<Frame> expire(std::chrono::steady_clock::time_point now);
    // Milliseconds until the held frame's time is up, or -1 when none is held.
    int wait_ms(std::chrono::steady_clock::time_point now) const;
    // Frames that no entry met, and the clock's restarts, since construction.
    uint64_t unmatched() const { return unmatched_; }

private:
    void attach(Frame& frame, const MetadataStream::Entry& entry);
    // Takes the entry of that sequence number out, if there; drops entries older than it.
    // `newer_seen`: an entry after it is there, so its own will not come.
    std::optional<MetadataStream::Entry> take(uint32_t sequence, bool& newer_seen);

    std::deque<MetadataStream::Entry> entries_;
    std::shared_ptr<Frame> held_;
    std::chrono::steady_clock::time_point held_until_{};
    DeviceClock clock_;
    uint64_t unmatched_ = 0;
};

}  // namespace uvc
