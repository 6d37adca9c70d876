// The queue: buffers in one memfd, queued and done lists as vb2 keeps them, and the driver thread.
#include "queue.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>
#include <vector>

#include "backing.h"
#include "folders.h"
#include "formats.h"
#include "pattern.h"

namespace fv {
namespace {

// Keeps each device's capture queue: buffer indexes move from the queued list to the done list,
// and their bytes live in one shared mapping. allocate sets the buffers up, fill completes the
// oldest queued one, and cancel or release_queue takes it all back. The driver thread walks the
// nodes under the state's mutex and calls fill_configured whenever a streaming node's next frame
// is due. Unplugging detaches the device from its node, yet can leave the queue with its owner
// until the finished frames are read.
constexpr uint8_t kPadByte = 0xEE;

// The queued and done lists hold indexes into bufs, so all three must be emptied together.
void free_buffers(Device& dev) {
    // User mappings keep their pages: the memfd's memory lives on as vb2's orphaned buffers do.
    if (dev.mem) real().munmap(dev.mem, dev.mem_len);
    close_quiet(dev.memfd);
    dev.mem = nullptr;
    dev.mem_len = 0;
    dev.memfd = -1;
    dev.bufs.clear();
    dev.queued.clear();
    dev.done.clear();
    dev.length = 0;
}

// A node rate of zero or more wins, so 0 turns the thread's filling off; a negative one falls back
// to the device's frame interval, where 1/30 gives 30. An interval with a zero part gives 0
// instead of a division by zero.
double effective_fps(const Node& n, const Device& dev) {
    if (n.fps >= 0) return n.fps;
    if (dev.tpf.numerator == 0 || dev.tpf.denominator == 0) return 0;
    return double(dev.tpf.denominator) / dev.tpf.numerator;
}

// Runs detached and never returns, so the State must outlive it. The mutex is released only while
// waiting, and each wake-up recomputes every deadline, so a spurious one does no harm.
void driver_loop(State* sp) {
    State& s = *sp;
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        for (Entry& e : s.entries) {
            if (!e.node || !e.node->dev) continue;
            Node& n = *e.node;
            Device& dev = *n.dev;
            double fps = effective_fps(n, dev);
            if (!dev.streaming || fps <= 0) continue;
            // 30 fps gives 33333333 ns; the floor of 1 keeps a huge rate from rounding to a zero
            // period.
            auto period = std::chrono::nanoseconds(std::max<int64_t>(1, int64_t(1e9 / fps)));
            // The first frame falls due one period after the thread first sees the stream. cancel
            // clears due_set, so a restart never inherits an old deadline.
            if (!dev.due_set) {
                dev.next_due = now + period;
                dev.due_set = true;
            }
            if (dev.next_due <= now) {
                // Sequence numbers advance for dropped frames too: if two periods pass with
                // nothing queued after frame 5, the next frame is number 8.
                if (fill_configured(s, n, dev) == -EAGAIN) {
                    ++dev.sequence;  // a frame the sensor produced with nowhere to go
                    ++n.frames_dropped;
                }
                // Stepping from the deadline, not from now, avoids drift. With a 33 ms period and
                // a frame due at 100, waking at 110 gives 133, but waking at 150 gives 183.
                dev.next_due += period;
                if (dev.next_due <= now) dev.next_due = now + period;  // no catch-up bursts
            }
            next = std::min(next, dev.next_due);
        }
        if (next == std::chrono::steady_clock::time_point::max())
            s.driver_cv.wait(lk);
        else
            s.driver_cv.wait_until(lk, next);
    }
}

// Padded rows hold the pattern as packed rows would, so that a reader that honours the line length
// sees exactly the pattern, and one that does not sees the pad bytes or a shear.
void padded_pattern_fill(const Device& dev, uint8_t* p, size_t length) {
    const uint32_t bpl = dev.bytesperline;
    if (dev.pixelformat == V4L2_PIX_FMT_YUV420 || dev.pixelformat == V4L2_PIX_FMT_YVU420) {
        // Luma rows of width bytes in lines of bpl, then each chroma plane's rows of width / 2
        // in lines of bpl / 2: the pattern in the planes as a packed image would hold it.
        const size_t w = dev.width, h = dev.height, ch = (h + 1) / 2, cw = w / 2;
        std::vector<uint8_t> packed(w * h + 2 * cw * ch);
        pattern_fill(packed.data(), packed.size(), dev.sequence, dev.pixelformat);
        memset(p, kPadByte, length);
        const size_t need = size_t(bpl) * h + 2 * size_t(bpl / 2) * ch;
        if (need > length) return;
        const uint8_t* src = packed.data();
        for (size_t r = 0; r < h; ++r, src += w) memcpy(p + r * bpl, src, w);
        uint8_t* plane = p + size_t(bpl) * h;
        for (size_t r = 0; r < 2 * ch; ++r, src += cw) memcpy(plane + r * (bpl / 2), src, cw);
        return;
    }
    const uint32_t row = bpl - dev.row_padding;
    const size_t image = std::min<size_t>(dev.sizeimage, length);
    const size_t rows = image / bpl;
    std::vector<uint8_t> packed(rows * row);
    pattern_fill(packed.data(), packed.size(), dev.sequence, dev.pixelformat);
    memset(p, kPadByte, length);
    for (size_t r = 0; r < rows; ++r) memcpy(p + r * bpl, packed.data() + r * row, row);
}

// A buffer of a multi-planar format: the pattern of the packed image (luma rows of width bytes,
// then NV12's chroma rows of width bytes or I420's U and V rows of width / 2), each plane's rows
// in its own block after its data offset, in lines of its own length, pad bytes all around.
void planes_pattern_fill(const Device& dev, const Buffer& b, uint8_t* mem) {
    const size_t w = dev.width, h = dev.height, ch = (h + 1) / 2;
    const size_t rows[kMaxPlanes] = {h, ch, ch};
    const size_t row_bytes[kMaxPlanes] = {w, dev.num_planes == 2 ? w : w / 2, w / 2};
    size_t packed_len = 0;
    for (uint32_t p = 0; p < dev.num_planes; ++p) packed_len += rows[p] * row_bytes[p];
    std::vector<uint8_t> packed(packed_len);
    pattern_fill(packed.data(), packed.size(), dev.sequence, dev.pixelformat);
    const uint8_t* src = packed.data();
    for (uint32_t p = 0; p < dev.num_planes; ++p) {
        uint8_t* plane = mem + b.plane_offset[p];
        const size_t length = dev.plane_length[p];
        memset(plane, kPadByte, length);
        for (size_t r = 0; r < rows[p]; ++r, src += row_bytes[p]) {
            const size_t at = dev.data_offset + r * dev.plane_bpl[p];
            if (at + row_bytes[p] <= length) memcpy(plane + at, src, row_bytes[p]);
        }
    }
}

uint32_t buffer_flags(const Buffer& b) {
    uint32_t f = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    if (b.mapped) f |= V4L2_BUF_FLAG_MAPPED;
    if (b.st == Buffer::St::Queued) f |= V4L2_BUF_FLAG_QUEUED;
    // Timestamp types are values within one mask, not separate bits, so MONOTONIC has to be
    // cleared before another type is ORed in.
    if (b.st == Buffer::St::Done) {
        // A frame that names a timestamp type (COPY) stands for a driver that stamps that way.
        if (b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) f &= ~V4L2_BUF_FLAG_TIMESTAMP_MASK;
        f |= V4L2_BUF_FLAG_DONE | b.flags;
    }
    return f;
}

void put_le(std::vector<uint8_t>& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The camera's clock: 48 MHz from the host's own, so that a frame's true exposure time is known.
uint32_t camera_clock(int64_t ns) { return static_cast<uint32_t>(ns * 48 / 1000); }

// uvcvideo's record of a frame's last payload header: PTS at the start of the frame's period,
// SCR sampled a millisecond before the buffer's stamp, and the host's time and frame number.
std::vector<uint8_t> uvc_record(const Buffer& video, double fps) {
    const int64_t stamp =
        int64_t(video.ts.tv_sec) * 1'000'000'000 + int64_t(video.ts.tv_usec) * 1000;
    const int64_t period = fps > 0 ? int64_t(1e9 / fps) : 33'333'333;
    const int64_t exposure = stamp - period, sampled = stamp - 1'000'000;
    std::vector<uint8_t> b;
    put_le(b, static_cast<uint64_t>(stamp), 8);
    put_le(b, static_cast<uint64_t>(stamp / 1'000'000) & 0x7ff, 2);
    b.push_back(12);
    b.push_back(0x80 | 0x08 | 0x04 | 0x02 | (video.sequence & 1));
    put_le(b, camera_clock(exposure), 4);
    put_le(b, camera_clock(sampled), 4);
    put_le(b, static_cast<uint64_t>(sampled / 1'000'000) & 0x7ff, 2);
    return b;
}

// The metadata node of `video`, as uvcvideo completes it just before the frame's own buffer.
void fill_meta(State& s, const Node& video, const Buffer& frame, double fps) {
    for (Entry& e : s.entries) {
        if (!e.node || !e.node->meta || e.node->meta_for != video.name || !e.node->dev) continue;
        Node& m = *e.node;
        Device& dev = *m.dev;
        if (!dev.streaming) continue;
        if (m.meta_skip > 0) {
            --m.meta_skip;
            continue;
        }
        if (dev.queued.empty()) {
            ++m.frames_dropped;
            continue;
        }
        std::vector<uint8_t> bytes;
        if (!m.meta_payloads.empty()) {
            bytes = std::move(m.meta_payloads.front());
            m.meta_payloads.pop_front();
        } else {
            bytes = uvc_record(frame, fps);
        }
        const uint32_t idx = dev.queued.front();
        dev.queued.pop_front();
        Buffer& b = dev.bufs[idx];
        const size_t k = std::min<size_t>(bytes.size(), dev.length);
        memcpy(dev.mem + b.offset, bytes.data(), k);
        memset(dev.mem + b.offset + k, 0, dev.length - k);
        // A payload longer than the buffer says so in bytesused, as a driver's bug would.
        b.bytesused = static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX));
        b.ts = frame.ts;
        b.flags = 0;
        b.report_index = -1;
        b.sequence = frame.sequence + static_cast<uint32_t>(m.meta_skew);
        b.st = Buffer::St::Done;
        dev.done.push_back(idx);
        ++m.frames_filled;
        if (dev.owner) set_readable(*dev.owner, true);
    }
}

}  // namespace

// STREAMOFF's cancel: every buffer back to the caller, nothing queued or done.
void cancel(Device& dev) {
    // Memory, mappings and ownership stay as they are, so the same buffers can be queued and
    // streamed again.
    dev.streaming = false;
    dev.due_set = false;
    dev.queued.clear();
    dev.done.clear();
    for (Buffer& b : dev.bufs) b.st = Buffer::St::Dequeued;
    dev.sequence = 0;
    dev.queue_error = false;
    if (dev.owner) to_idle(*dev.owner);
}

// The owner is cleared last because cancel still needs it to set that descriptor idle.
void release_queue(State& s, Device& dev) {
    cancel(dev);
    free_buffers(dev);
    dev.owner = nullptr;
    s.cv.notify_all();
}

int allocate(Node& n, Device& dev, uint32_t count, State& s) {
    // Each plane its own page-aligned block, a buffer's planes one after the other.
    const bool mplane = buffer_type(n) == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    const uint32_t data_offset = mplane ? n.data_offset : 0;
    uint64_t lengths[kMaxPlanes] = {}, starts[kMaxPlanes] = {}, stride = 0;
    for (uint32_t p = 0; p < dev.num_planes; ++p) {
        lengths[p] =
            std::max<int64_t>(1, int64_t(dev.plane_size[p]) + data_offset + n.buffer_extra);
        if (lengths[p] > UINT32_MAX) return -ENOMEM;
        starts[p] = stride;
        stride += page_align(lengths[p]);
    }
    const uint64_t length = lengths[0];
    uint64_t total = stride * count;
    if (total > UINT32_MAX) return -ENOMEM;  // m.offset is 32 bits wide
    std::string label = "fake_v4l2-" + n.name;
    int fd = memfd_create(label.c_str(), MFD_CLOEXEC);
    if (fd < 0) return -errno;
    if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
        int e = errno;
        close_quiet(fd);
        return -e;
    }
    void* mem = real().mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
        int e = errno;
        close_quiet(fd);
        return -e;
    }
    dev.memfd = fd;
    dev.mem = static_cast<uint8_t*>(mem);
    dev.mem_len = total;
    dev.length = static_cast<uint32_t>(length);
    dev.data_offset = data_offset;
    for (uint32_t p = 0; p < kMaxPlanes; ++p)
        dev.plane_length[p] = static_cast<uint32_t>(lengths[p]);
    dev.alloc_id = s.next_alloc++;
    dev.bufs.assign(count, Buffer{});
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t p = 0; p < dev.num_planes; ++p)
            dev.bufs[i].plane_offset[p] = static_cast<uint32_t>(i * stride + starts[p]);
        dev.bufs[i].offset = dev.bufs[i].plane_offset[0];
    }
    return 0;
}

int fill(State& s, Node& n, Device& dev, const fake_v4l2_frame& f, const uint8_t* data,
         size_t data_len) {
    if (!dev.streaming) return -EINVAL;
    if (dev.queued.empty()) return -EAGAIN;
    uint32_t idx = dev.queued.front();
    dev.queued.pop_front();
    Buffer& b = dev.bufs[idx];
    // A one-plane buffer's image starts after its data offset (0 but on multi-planar nodes).
    uint8_t* p = dev.mem + b.offset + dev.data_offset;
    const size_t length = dev.length - std::min(dev.length, dev.data_offset);
    memset(dev.mem + b.offset, kPadByte, dev.length - length);
    if (data) {
        size_t k = std::min<size_t>(data_len, length);
        memcpy(p, data, k);
        memset(p + k, 0, length - k);
    } else if (dev.num_planes > 1) {
        planes_pattern_fill(dev, b, dev.mem);
    } else if (dev.row_padding) {
        padded_pattern_fill(dev, p, length);
    } else {
        pattern_fill(p, length, dev.sequence, dev.pixelformat);
    }
    uint32_t image = std::min<uint32_t>(dev.sizeimage, static_cast<uint32_t>(length));
    if (f.bytesused >= 0)
        b.bytesused = static_cast<uint32_t>(std::min<int64_t>(f.bytesused, UINT32_MAX));
    else
        b.bytesused = image > f.short_by ? image - f.short_by : 0;
    b.ts = f.has_timestamp ? timeval{f.tv_sec, f.tv_usec} : monotonic_now();
    b.flags = f.flags;
    b.report_index = f.report_index;
    b.sequence = dev.sequence++;
    fill_meta(s, n, b, effective_fps(n, dev));
    b.st = Buffer::St::Done;
    dev.done.push_back(idx);
    ++n.frames_filled;
    if (dev.owner) set_readable(*dev.owner, true);
    s.cv.notify_all();
    return 0;
}

int fill_configured(State& s, Node& n, Device& dev) {
    if (n.payloads.empty())
        return fill(s, n, dev, n.frame, n.frame_data.empty() ? nullptr : n.frame_data.data(),
                    n.frame_data.size());
    // The counter wraps over the list: with three payloads, 4 picks index 1. The size goes into a
    // copy of the frame, leaving the node's configuration unchanged.
    const std::vector<uint8_t>& p = n.payloads[n.next_payload % n.payloads.size()];
    fake_v4l2_frame f = n.frame;
    f.bytesused = static_cast<int64_t>(p.size());
    const int r = fill(s, n, dev, f, p.data(), p.size());
    if (r == 0) ++n.next_payload;  // a frame with nowhere to go keeps its payload for the next
    return r;
}

void start_driver(State& s) {
    if (s.driver_running) return;
    s.driver_running = true;
    std::thread(driver_loop, &s).detach();
}

// The payload size shows only while the buffer is Done, so a dequeue must fill the record before
// changing the state.
void fill_v4l2_buffer(const Device& dev, uint32_t idx, v4l2_buffer* vb) {
    const Buffer& b = dev.bufs[idx];
    vb->index = idx;
    vb->type = kCapture;
    vb->bytesused = b.st == Buffer::St::Done ? b.bytesused : 0;
    vb->flags = buffer_flags(b);
    vb->field = dev.field;
    vb->timestamp = b.ts;
    memset(&vb->timecode, 0, sizeof vb->timecode);
    vb->sequence = b.sequence;
    vb->memory = V4L2_MEMORY_MMAP;
    vb->m.offset = b.offset;
    vb->length = dev.length;
}

int fill_v4l2_planes(const Node& n, const Device& dev, uint32_t idx, v4l2_buffer* vb,
                     bool dequeue) {
    const uint32_t capacity = vb->length;
    v4l2_plane* planes = vb->m.planes;
    if (capacity < dev.num_planes) return -EINVAL;  // vb2: the caller's array is too short
    if (!planes) return -EFAULT;
    fill_v4l2_buffer(dev, idx, vb);
    const Buffer& b = dev.bufs[idx];
    const uint32_t count = dequeue && n.dqbuf_planes ? n.dqbuf_planes : dev.num_planes;
    for (uint32_t p = 0; p < count && p < capacity; ++p) {
        v4l2_plane& out = planes[p];
        memset(&out, 0, sizeof out);
        if (p >= dev.num_planes) continue;
        out.length = dev.plane_length[p];
        out.m.mem_offset = b.plane_offset[p];
        if (b.st != Buffer::St::Done) continue;
        // Plane 0 carries the frame's own bytesused (short_by, a given count); the others their
        // whole image. Each counts the data offset before it.
        const uint64_t image =
            p == 0 ? b.bytesused : std::min(dev.plane_size[p], dev.plane_length[p]);
        out.bytesused =
            static_cast<uint32_t>(std::min<uint64_t>(image + dev.data_offset, UINT32_MAX));
        out.data_offset = dev.data_offset;
        if (p < kMaxPlanes && n.plane_bytesused[p] >= 0)
            out.bytesused =
                static_cast<uint32_t>(std::min<int64_t>(n.plane_bytesused[p], UINT32_MAX));
        if (p < kMaxPlanes && n.plane_data_offset[p] >= 0)
            out.data_offset =
                static_cast<uint32_t>(std::min<int64_t>(n.plane_data_offset[p], UINT32_MAX));
    }
    vb->type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    vb->m.planes = planes;
    vb->length = count;
    vb->bytesused = 0;  // multi-planar records count bytes per plane only
    return 0;
}

bool busy_for(const Device& dev, const Desc* d) { return dev.owner && dev.owner != d; }

void unplug_node(State& s, Node& n, int flags) {
    n.plugged = false;
    n.revive_on_last_close = (flags & FAKE_V4L2_UNPLUG_KEEP_NODE) != 0;
    if (!(flags & FAKE_V4L2_UNPLUG_KEEP_NODE)) {
        n.listed = false;
        if (s.folders) remove_file(s, n.name);
    }
    // With n.dev empty the driver thread skips this node, while the local pointer and the
    // descriptors keep the device alive.
    std::shared_ptr<Device> dev = std::move(n.dev);
    bool kept = false;
    for (auto& [fd, dp] : s.descs) {
        Desc& d = *dp;
        if (d.node.get() != &n || d.dead) continue;
        if (dev && d.dev == dev && dev->owner == &d && dev->streaming &&
            (flags & (FAKE_V4L2_UNPLUG_DRAIN | FAKE_V4L2_UNPLUG_ERROR_QUEUED))) {
            // Queued buffers go behind the frames already done, in queue order and with further
            // sequence numbers.
            if (flags & FAKE_V4L2_UNPLUG_ERROR_QUEUED) {
                // uvcvideo returns every queued buffer flagged ERROR with no payload.
                for (uint32_t idx : dev->queued) {
                    Buffer& b = dev->bufs[idx];
                    b.st = Buffer::St::Done;
                    b.bytesused = 0;
                    b.flags = V4L2_BUF_FLAG_ERROR;
                    b.report_index = -1;
                    b.ts = monotonic_now();
                    b.sequence = dev->sequence++;
                    dev->done.push_back(idx);
                }
                dev->queued.clear();
            }
            // Only a streaming owner with finished frames survives, and its queue must then not be
            // released below.
            if (!dev->done.empty()) {
                d.draining = true;
                set_readable(d, true);
                kept = true;
                continue;
            }
        }
        to_dead(d);
    }
    if (dev && !kept) release_queue(s, *dev);
    s.cv.notify_all();
}

void replug_node(State& s, Node& n) {
    n.dev = std::make_shared<Device>();
    set_geometry(*n.dev, V4L2_PIX_FMT_YUYV, 640, 480);
    if (n.meta) n.dev->sizeimage = kMetaBufferSize;
    n.plugged = true;
    n.revive_on_last_close = false;
    if (!n.listed && s.folders) create_file(s, n.name, true);
    n.listed = true;
}

void revive_if_unused(State& s, Node& n) {
    if (n.plugged || !n.revive_on_last_close || n.orphan) return;
    // Dead descriptors count as well, so a closing one must have left s.descs before this call.
    for (const auto& [fd, d] : s.descs)
        if (d->node.get() == &n) return;
    replug_node(s, n);
    logf(s, "%s reconnect", n.name.c_str());
}

void forget_desc(State& s, Desc& d) {
    // Only the owner's close frees the queue; any other descriptor leaves it alone.
    if (d.dev && d.dev->owner == &d) release_queue(s, *d.dev);
    kill_stream(d, false);
}

}  // namespace fv
