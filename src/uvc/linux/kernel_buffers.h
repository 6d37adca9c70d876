// The memory-mapped buffers of one stream, and their loans to frames that show them in place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "uvc/frame.h"
#include "uvc/linux/buffer_record.h"
#include "uvc/linux/v4l2.h"
#include "uvc/thread_annotations.h"

namespace uvc {

// Owned through a shared_ptr by the stream and by every lease. When the stream ends (close) the
// buffers nobody holds are unmapped; a lent one stays mapped until its lease goes, so a frame
// showing a buffer in place never outlives its pages, whatever happens to the stream (stop,
// destruction of the device, unplug). A lent buffer is not with the driver: the capture thread
// queues it again only after the lease is destroyed, so the driver never writes under a frame.
//
// A lease's destruction does not call the kernel: it files the index and writes returns_fd(), an
// eventfd the capture thread waits on, which then queues the buffer on its own thread. The
// stream's descriptor is thus used by one thread only, and a lease that outlives the stream (its
// index then names a buffer of a queue that no longer exists) only unmaps its buffer.
//
// Threading: lend, take_returned and close are called by the thread that owns the stream (its
// capture thread, or start and stop while that does not run); a lease may be destroyed on any
// thread at any time. mutex_ guards the returned indices and the loans; it is held for a few
// instructions (and the munmap of a buffer let go once the stream is over), never across an ioctl
// or a callback. In a child made by fork nothing takes it (the fork may have copied it held): the
// child's leases and streams only let go of their own copies of the pages.
class KernelBuffers {
public:
    // With `lending`, an eventfd is made for the returns; without, lend() is never called.
    explicit KernelBuffers(bool lending);
    ~KernelBuffers();
    KernelBuffers(const KernelBuffers&) = delete;
    KernelBuffers& operator=(const KernelBuffers&) = delete;

    // Filled by the stream while it sets up, before any lease exists.
    std::vector<V4L2Buffer>& mappings() { return buffers_; }
    std::span<const V4L2Buffer> buffers() const { return buffers_; }

    bool lending() const { return returns_fd_.valid(); }
    // Readable while returned buffers wait to be queued again; -1 when not lending.
    int returns_fd() const { return returns_fd_.get(); }

    // A lease on buffer `index` of `self` (which must own this object): while it lives the buffer
    // is the frame's; its destruction hands the index back. Throws std::bad_alloc only.
    static std::unique_ptr<PixelLease> lend(const std::shared_ptr<KernelBuffers>& self,
                                            uint32_t index);
    // The indices handed back since the last call, to be queued again; the eventfd is drained.
    void take_returned(std::vector<uint32_t>& out) KORVEX_EXCLUDES(mutex_);
    // The stream is over: the buffers not lent are unmapped now, the others when handed back.
    void close() KORVEX_EXCLUDES(mutex_);

private:
    class Lease;
    void give_back(uint32_t index) noexcept KORVEX_EXCLUDES(mutex_);
    void unmap(uint32_t index) noexcept;

    // Its entries change only at set-up and, once the stream is over, when unmapped: by close for
    // the buffers not lent, by the lease of each other one.
    std::vector<V4L2Buffer> buffers_;
    v4l2::UniqueFd returns_fd_;
    pid_t owner_;  // a child made by fork hands nothing back to the parent's stream
    Mutex mutex_;
    std::vector<uint32_t> returned_ KORVEX_GUARDED_BY(mutex_);
    std::vector<bool> is_lent_ KORVEX_GUARDED_BY(mutex_);  // by index, sized at the first loan
    bool open_ KORVEX_GUARDED_BY(mutex_) = true;
};

}  // namespace uvc
