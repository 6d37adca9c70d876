// One stream of a camera node: the node's descriptor, its negotiated format and layout, its
// memory-mapped buffers, and the kernel's streaming state, set up by construction and released by
// destruction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "uvc/device.h"
#include "uvc/linux/buffer_record.h"
#include "uvc/linux/image_layout.h"
#include "uvc/linux/kernel_buffers.h"
#include "uvc/linux/v4l2.h"

namespace uvc {

// Why a stream could not be set up: the step's message, the errno of the call that failed (0 when
// the driver answered but not as asked), and whether a stream asked to match a mode exactly found
// the camera granting another.
class StreamError : public std::runtime_error {
public:
    StreamError(const std::string& message, int error, bool mode_lost = false)
        : std::runtime_error(message), error_(error), mode_lost_(mode_lost) {}
    int error() const { return error_; }
    bool mode_lost() const { return mode_lost_; }

private:
    int error_;
    bool mode_lost_;
};

// What a stream is asked for.
struct StreamRequest {
    uint32_t width = 0;
    uint32_t height = 0;
    Format format = Format::NV12;
    // Asked as 1/fps, unless `interval` is given; the driver's grant, whatever it is, is taken (a
    // fresh start).
    uint32_t fps = 0;
    // The same mode again (a resume): exactly this size and format, and this interval when its
    // numerator is not 0; anything else is a StreamError with mode_lost().
    bool exact = false;
    v4l2_fract interval{0, 0};

    static StreamRequest fresh(uint32_t width, uint32_t height, uint32_t fps, Format format) {
        return StreamRequest{width, height, format, fps, false, {0, 0}};
    }
    // A listed mode asked for by its own interval (one that states none, 0/0, is asked as a fresh
    // start at 0 fps is); the driver's grant, whatever it is, is taken, and the caller judges it.
    static StreamRequest of_mode(const Mode& mode) {
        return StreamRequest{mode.width,  mode.height,
                             mode.format, 0,
                             false,       {mode.interval_numerator, mode.interval_denominator}};
    }
    static StreamRequest again(const Mode& mode) {
        return StreamRequest{mode.width,  mode.height,
                             mode.format, 0,
                             true,        {mode.interval_numerator, mode.interval_denominator}};
    }
};

// Construction opens the node (v4l2::open_node), sets the format and checks the driver's answer,
// works out the layout, asks for the rate, requests and maps the buffers, queues them all and
// starts streaming; on any failure it throws StreamError and leaves nothing open or mapped.
// Destruction stops streaming, unmaps the buffers and closes the node, in that order. A lending
// stream asks for kLendingBuffers buffers and lends them to frames (KernelBuffers): its destruction
// also frees the driver's queue (REQBUFS 0, which leaves lent buffers to their mappings, as vb2
// orphans buffers still mapped), so that the next stream of the node, in this process or another,
// may set up while frames of this one are held; the pages of a lent buffer are unmapped when its
// last frame lets go. In a child process made by fork the stream is the parent's: there
// destruction lets go of the child's own descriptor and mappings and asks the kernel nothing.
//
// Threading: none of its own. The device's capture thread uses it while it exists; it is made
// before that thread starts (or by that thread, at a resume) and destroyed after the thread has
// been joined, or by that thread.
class Stream {
public:
    static constexpr uint32_t kRequestedBuffers = 4;
    // Frames held by the caller keep their buffers from the driver: twice the copying stream's
    // count lets the caller hold five while the driver still has two to fill and the waiting
    // frame one. Past that the driver drops frames, which the next frame's sequence tells.
    static constexpr uint32_t kLendingBuffers = 2 * kRequestedBuffers;

    // With `lending`, the buffers are lent to the frames that show them (kernel_buffers()).
    Stream(const std::string& path, const StreamRequest& request, bool lending = false);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int fd() const { return fd_.get(); }
    // Every buffer's mappings, buffer by buffer: layout().memory_planes of them per buffer.
    std::span<const V4L2Buffer> buffers() const { return buffers_->buffers(); }
    size_t buffer_count() const { return buffers_->buffers().size() / layout_.memory_planes; }
    // The mappings, shared with the leases of a lending stream's frames.
    const std::shared_ptr<KernelBuffers>& kernel_buffers() const { return buffers_; }
    // Only a single-planar stream lends: a multi-planar one copies its frames whatever it was asked.
    bool lending() const { return buffers_->lending(); }
    // Whether the node's queue is multi-planar (its records carry plane records).
    bool multi_planar() const { return type_ == v4l2::kCaptureMplaneType; }
    // DQBUF of the node's buffer type. A multi-planar record's plane records are kept until the
    // next dequeue (dequeued_planes()); `buf` does not point at them afterwards.
    int dequeue(v4l2_buffer& buf);
    std::span<const v4l2_plane> dequeued_planes() const { return dequeued_planes_; }
    // Hands a dequeued buffer back: single-planar with its very record, multi-planar by its
    // index with the format's plane count (a record kept for later points at no planes).
    int requeue(v4l2_buffer& buf);
    // Where the granted format puts the image's rows in each buffer (an MJPEG stream has none).
    const ImageLayout& layout() const { return layout_; }
    // The granted mode, with the interval the driver reports in force (0/0 when it reports none).
    const Mode& mode() const { return mode_; }

private:
    // Declared first, destroyed last: the node is closed after the buffers are unmapped (or left
    // to the frames that show them). A half-made stream releases what it mapped.
    v4l2::UniqueFd fd_;
    std::shared_ptr<KernelBuffers> buffers_;
    ImageLayout layout_;
    Mode mode_{};
    uint32_t type_ = v4l2::kCaptureType;
    v4l2::PlaneRecords dequeued_planes_{};
    bool streaming_ = false;
    pid_t owner_;  // the process that set the stream up
};

}  // namespace uvc
