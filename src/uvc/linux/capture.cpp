// The capture loop: waits on the stream, the hot-plug watch and the wake-up descriptor, turns each
// filled buffer into a frame that owns its pixels (or, with zero_copy, one that holds the buffer
// itself until its last holder lets go), and keeps only the newest one waiting.
#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>
#include <cstring>

#include "uvc/linux/buffer_record.h"
#include "uvc/linux/capture_thread.h"
#include "uvc/linux/device_linux.h"
#include "uvc/linux/image_copy.h"
#include "uvc/linux/image_layout.h"
#include "uvc/linux/kernel_buffers.h"
#include "uvc/linux/timestamps.h"
#include "uvc/linux/v4l2.h"

namespace uvc {

thread_local CaptureThreadState t_capture;

namespace {

// Bounds the wait when the wake-up descriptor could not be created, so that a stream that never
// delivers still notices stop, and the wait of a descriptor that sits out one pass.
constexpr int kWaitMs = 100;

constexpr uint32_t kMaxSequenceStep = uint32_t(1) << 31;

}  // namespace

bool DeviceLinux::on_capture_thread() const { return t_capture.device == this; }

void DeviceLinux::capture_loop() {
    t_capture = CaptureThreadState{this, false};
    // Recovery starts afresh, with the stream's descriptor in the wait. After the camera is gone
    // every wait on it returns at once and every dequeue fails; the descriptor then leaves the
    // wait (stream_watched) so that the thread sleeps instead of spinning, while hot-plug events
    // and stop are still served.
    recovery_ = Recovery{};
    // A descriptor reported ready that yields no buffer (a driver that polls as ready with nothing
    // queued) sits out one wait for the same reason.
    bool stream_idle = false;
    last_sequence_.reset();

    while (running_) {
        pollfd fds[5];
        nfds_t n = 0;
        int stream_slot = -1, inotify_slot = -1, meta_slot = -1, returns_slot = -1;
        if (recovery_.stream_watched && !stream_idle) {
            stream_slot = static_cast<int>(n);
            fds[n++] = pollfd{stream_->fd(), POLLIN, 0};
        }
        if (recovery_.stream_watched && stream_->lending()) {
            returns_slot = static_cast<int>(n);
            fds[n++] = pollfd{stream_->kernel_buffers()->returns_fd(), POLLIN, 0};
        }
        if (hotplug_ && hotplug_->fd() >= 0) {
            inotify_slot = static_cast<int>(n);
            fds[n++] = pollfd{hotplug_->fd(), POLLIN, 0};
        }
        if (wake_fd_.valid()) fds[n++] = pollfd{wake_fd_.get(), POLLIN, 0};
        if (meta_) {
            meta_slot = static_cast<int>(n);
            fds[n++] = pollfd{meta_->fd(), POLLIN, 0};
        }
        // With the wake-up descriptor, stop interrupts the wait itself, so the wait needs no
        // time-out; waking every 100 ms regardless costs a re-poll that takes the driver's queue
        // lock while the driver may be holding it to fill the next buffer (measured in vivid: up to
        // 2x the cost of the copy at 4K). A descriptor sitting out still comes back after one wait,
        // and retries that are due (held-back buffers, a resume) bound it too.
        int timeout = wake_fd_.valid() && !stream_idle ? -1 : kWaitMs;
        const int retry = retry_wait_ms();
        if (retry >= 0 && (timeout < 0 || retry < timeout)) timeout = retry;
        // A frame held for its metadata goes out when its time is up, whatever else happens.
        const int held = pairing_ ? pairing_->wait_ms(std::chrono::steady_clock::now()) : -1;
        if (held >= 0 && (timeout < 0 || held < timeout)) timeout = held;
        stream_idle = false;

        const int ready = ::poll(fds, n, timeout);
        if (ready < 0) continue;

        if (ready > 0 && meta_slot >= 0 && fds[meta_slot].revents != 0) drain_metadata();
        if (pairing_) {
            if (auto late = pairing_->expire(std::chrono::steady_clock::now()))
                slot_.publish(std::move(late));
            metadata_unmatched_.store(pairing_->unmatched(), std::memory_order_relaxed);
        }

        if (ready > 0 && inotify_slot >= 0 && (fds[inotify_slot].revents & POLLIN)) {
            handle_hotplug_events();
            if (t_capture.device_destroyed) return;  // `this` is gone
            if (!running_) break;
        }
        if (recovery_.lost_stream_pending &&
            std::chrono::steady_clock::now() >= recovery_.lost_probe_next)
            judge_lost_stream();
        if (recovery_.resume.wanted && std::chrono::steady_clock::now() >= recovery_.resume.next) {
            attempt_resume();
            if (t_capture.device_destroyed) return;
            if (!running_) break;
            continue;  // the descriptor in the wait may have changed
        }
        if (ready > 0 && returns_slot >= 0 && (fds[returns_slot].revents & POLLIN)) {
            requeue_returned();
            if (!recovery_.stream_watched) continue;
        }
        if (!recovery_.held_back.empty() &&
            std::chrono::steady_clock::now() >= recovery_.requeue_next && !retry_held_back())
            continue;
        if (ready == 0 || stream_slot < 0 || fds[stream_slot].revents == 0) continue;

        v4l2_buffer buf;
        int r = stream_->dequeue(buf);
        if (r == -EAGAIN) {
            stream_idle = true;
            continue;
        }
        if (r == 0 && buf.index >= stream_->buffer_count()) {
            // The kernel's word names no buffer of ours: handing it back would only be refused.
            drop_foreign_record();
            continue;
        }
        if (r == 0) {
            note_timestamp_flags(timestamp_flags_, buf.flags);
            // A buffer the driver flags as broken makes no frame: check_dequeued refuses it.
            bool lent = false;
            publish_frame(buf, lent);
            // A lent buffer is queued again when its frame's last holder lets go.
            if (lent) continue;
            r = stream_->requeue(buf);
            if (r == 0) {
                // The driver takes buffers again: those it refused get another chance now.
                if (!recovery_.held_back.empty()) retry_held_back();
                continue;
            }
            if (r != -ENODEV) {
                hold_back(buf, -r);
                continue;
            }
        }
        recovery_.stream_watched = false;
        if (r == -ENODEV)
            end_stream_without_device();
        else
            fail_stream(-r, std::string("Capture stream failed: ") + std::strerror(-r));
    }
    t_capture.device = nullptr;
}

void DeviceLinux::release_dead_stream() {
    // The camera is gone. The kernel keeps a node's name taken while any descriptor or mapping of
    // it is open, so a replugged camera would come back under a new name and never be recognised:
    // let go of the dead stream now rather than at stop.
    release_stream();
}

std::shared_ptr<Frame> DeviceLinux::jpeg_frame(const uint8_t* src, size_t bytes, const Mode& mode) {
    // Only the bytes the camera sent, which vary frame to frame (never the buffer's full size);
    // the picture is decoded by whoever first reads it, so a frame nobody takes costs this copy.
    auto frame =
        std::allocate_shared<Frame>(RecyclingAllocator<Frame>(reserve_), mode.width, mode.height,
                                    Frame::FromJpeg{}, picture_reserve_, jpeg_output_);
    frame->pixel_data.assign(src, src + bytes);
    return frame;
}

void DeviceLinux::requeue_returned() {
    returned_.clear();
    stream_->kernel_buffers()->take_returned(returned_);
    for (const uint32_t index : returned_) {
        const int r = v4l2::queue_buffer(stream_->fd(), index);
        if (r == 0) continue;
        if (r == -ENODEV) {
            end_stream_without_device();
            return;
        }
        // Offered again later, as any buffer the driver would not take back.
        v4l2_buffer rec;
        std::memset(&rec, 0, sizeof rec);
        rec.index = index;
        rec.type = v4l2::kCaptureType;
        rec.memory = V4L2_MEMORY_MMAP;
        hold_back(rec, -r);
        if (!recovery_.stream_watched) return;
    }
    // The driver takes buffers again: those it refused get another chance now.
    if (!recovery_.held_back.empty()) retry_held_back();
}

bool DeviceLinux::publish_frame(const v4l2_buffer& buf, bool& lent) {
    lent = false;
    const Stream& stream = *stream_;
    const ImageLayout& layout = stream.layout();
    const Mode& mode = stream.mode();
    const bool planes = stream.multi_planar();
    const DequeuedBuffer record =
        planes ? check_dequeued_planes(buf, stream.dequeued_planes(), stream.buffers(), layout)
               : check_dequeued(buf, stream.buffers(), layout);
    if (!record.usable) return false;

    // Each memory plane's image, where its data offset puts it (a single-planar buffer's at its
    // start); the check above has bounded every offset by its mapping.
    std::array<const uint8_t*, kMaxMemoryPlanes> sources{};
    const size_t first = size_t(record.index) * layout.memory_planes;
    for (uint32_t p = 0; p < layout.memory_planes && p < kMaxMemoryPlanes; ++p)
        sources[p] =
            static_cast<const uint8_t*>(stream.buffers()[first + p].start) + record.data_offset[p];
    const uint8_t* src = sources[0];
    auto frame =
        mode.format == Format::MJPEG
            ? jpeg_frame(src,
                         planes ? stream.dequeued_planes()[0].bytesused - record.data_offset[0]
                                : buf.bytesused,
                         mode)
            : std::allocate_shared<Frame>(RecyclingAllocator<Frame>(reserve_), mode.width,
                                          mode.height, mode.format);
    // Only a single-planar stream lends (Stream::lending): its image is one block in one buffer.
    if (mode.format != Format::MJPEG && record.complete && stream.lending() && !planes) {
        // The planes show the buffer itself, rows at the driver's line length.
        frame->lease = KernelBuffers::lend(stream.kernel_buffers(), record.index);
        lent = true;
        uint8_t* base =
            static_cast<uint8_t*>(stream.buffers()[first].start) + record.data_offset[0];
        if (mode.format == Format::NV12) {
            frame->set_nv12_planes(base, layout.stride, base + layout.chroma_offset, layout.stride);
        } else if (mode.format == Format::I420) {
            frame->set_i420_planes(base, layout.stride, base + layout.chroma_offset,
                                   base + layout.v_offset, layout.chroma_stride);
        } else {
            frame->set_packed_plane(base, layout.stride);
        }
    } else if (mode.format != Format::MJPEG && record.complete) {
        const size_t need = layout.frame_bytes;
        frame->pixel_data = reserve_->take(need);
        if (layout.memory_planes > 1) {
            frame->pixel_data.resize(need);
            copy_memory_planes(frame->pixel_data.data(), sources, layout, copy_image);
        } else if (!layout.padded()) {
            // A recycled block already has the image's size; a new one is filled by assign,
            // which copies without zero-filling first.
            if (frame->pixel_data.size() == need)
                copy_image(frame->pixel_data.data(), src, need);
            else
                frame->pixel_data.assign(src, src + need);
        } else {
            frame->pixel_data.resize(need);
            copy_padded_rows(frame->pixel_data.data(), src, layout);
        }
        uint8_t* base = frame->pixel_data.data();
        if (mode.format == Format::NV12) {
            const size_t area = layout.row_bytes * mode.height;
            frame->set_nv12_planes(base, layout.row_bytes, base + area, layout.row_bytes);
        } else if (mode.format == Format::I420) {
            const size_t area = layout.row_bytes * mode.height;
            const size_t chroma = layout.chroma_row_bytes * layout.chroma_rows;
            frame->set_i420_planes(base, layout.row_bytes, base + area, base + area + chroma,
                                   layout.chroma_row_bytes);
        } else {
            frame->set_packed_plane(base, layout.row_bytes);
        }
    }
    frame->timestamp = record.timestamp_us;
    frame->sequence = record.sequence;
    // The counter is 32 bits wide and wraps, so the step is taken modulo 2^32. A step of more than
    // half the range is the driver starting its count afresh, not two billion lost frames; a
    // repeated number (drivers that do not count give 0 every time) loses nothing either.
    if (last_sequence_) {
        const uint32_t step = record.sequence - *last_sequence_;
        if (step != 0 && step <= kMaxSequenceStep) frame->dropped = step - 1;
    }
    last_sequence_ = record.sequence;

    deliver(std::move(frame));
    return true;
}

void DeviceLinux::deliver(std::shared_ptr<Frame> frame) {
    if (!pairing_) {
        slot_.publish(std::move(frame));
        return;
    }
    // uvcvideo completes a frame's metadata buffer before the frame's own: whatever is filled
    // already is taken first, so that such a frame goes out at once.
    drain_metadata();
    if (!pairing_) {
        slot_.publish(std::move(frame));
        return;
    }
    std::vector<std::shared_ptr<Frame>> released;
    std::shared_ptr<Frame> ready = pairing_->offer(std::move(frame), released);
    for (auto& f : released) slot_.publish(std::move(f));
    if (ready) slot_.publish(std::move(ready));
    metadata_unmatched_.store(pairing_->unmatched(), std::memory_order_relaxed);
}

void DeviceLinux::drain_metadata() {
    if (!meta_ || !pairing_) return;
    // Bounded: a node that kept answering with buffers could not hold the video up for ever.
    for (uint32_t i = 0; i < 2 * MetadataStream::kRequestedBuffers; ++i) {
        MetadataStream::Entry entry;
        const int r = meta_->take(entry);
        if (r == -EAGAIN) return;
        if (r != 0) {
            // The video stream decides the device's fate; the metadata stream just ends.
            set_metadata_status("The metadata stream of " + meta_->path() +
                                " failed: " + std::strerror(-r));
            std::vector<std::shared_ptr<Frame>> released;
            if (auto held = pairing_->expire(std::chrono::steady_clock::time_point::max()))
                released.push_back(std::move(held));
            metadata_unmatched_.store(pairing_->unmatched(), std::memory_order_relaxed);
            pairing_.reset();
            meta_.reset();
            for (auto& f : released) slot_.publish(std::move(f));
            return;
        }
        if (entry.fault != MetadataFault::None)
            metadata_malformed_.fetch_add(1, std::memory_order_relaxed);
        if (auto frame = pairing_->add(std::move(entry))) slot_.publish(std::move(frame));
    }
}

}  // namespace uvc
