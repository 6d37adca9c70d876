// Setting a stream up and releasing it: the only code that maps, starts or stops a stream, or
// closes its node (its buffers are unmapped by KernelBuffers, once no frame shows them).
#include "uvc/linux/stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "uvc/linux/enumeration.h"
#include "uvc/linux/fourcc.h"

namespace uvc {

namespace {

bool same_interval(const v4l2_fract& a, const v4l2_fract& b) {
    return static_cast<uint64_t>(a.numerator) * b.denominator ==
           static_cast<uint64_t>(b.numerator) * a.denominator;
}

}  // namespace

Stream::Stream(const std::string& path, const StreamRequest& request, bool lend)
    : owner_(::getpid()) {
    if (const int r = v4l2::open_node(path, fd_); r != 0)
        throw StreamError("Failed to open device: " + path, -r);
    const int fd = fd_.get();

    uint32_t fourcc = 0;
    if (!fourcc_of(request.format, fourcc))
        throw StreamError("Unsupported format. Use NV12 or YUY2.", 0);
    // A multi-planar node streams each Format with the fourcc its list offers for it (NV12M
    // rather than NV12 when it has both); a single-planar one with the contiguous fourcc.
    if (is_multi_planar(fd)) {
        type_ = v4l2::kCaptureMplaneType;
        for (const uint32_t listed : streamed_fourccs(fd, true)) {
            Format f;
            if (format_of(listed, f) && f == request.format) fourcc = listed;
        }
    }
    // A multi-planar frame is gathered from its planes' buffers, so it is copied even when asked
    // to lend: its pixels are not one contiguous block a frame could show in place.
    buffers_ = std::make_shared<KernelBuffers>(lend && !multi_planar());

    // The driver's answer, whichever record it came in; every field of it is outside input.
    struct Granted {
        uint32_t width, height, pixelformat, field, planes;
        uint32_t bytesperline[kMaxMemoryPlanes], sizeimage[kMaxMemoryPlanes];
    } pix{};
    v4l2_format fmt;
    if (multi_planar()) {
        if (const int r = v4l2::set_format_mplane(fd, request.width, request.height, fourcc, fmt);
            r != 0)
            throw StreamError("Failed to set format", -r);
        const v4l2_pix_format_mplane& mp = fmt.fmt.pix_mp;
        pix = Granted{mp.width, mp.height, mp.pixelformat, mp.field, mp.num_planes, {}, {}};
        // A plane count that is not the format's own leaves the planes' meaning unknown.
        if (pix.planes != plane_count(pix.pixelformat) || pix.planes > kMaxMemoryPlanes)
            pix.planes = 0;
        for (uint32_t p = 0; p < pix.planes; ++p) {
            pix.bytesperline[p] = mp.plane_fmt[p].bytesperline;
            pix.sizeimage[p] = mp.plane_fmt[p].sizeimage;
        }
    } else {
        if (const int r = v4l2::set_format(fd, request.width, request.height, fourcc, fmt); r != 0)
            throw StreamError("Failed to set format", -r);
        const v4l2_pix_format& sp = fmt.fmt.pix;
        pix = Granted{sp.width, sp.height,         sp.pixelformat, sp.field,
                      1,        {sp.bytesperline}, {sp.sizeimage}};
    }
    const auto laid_out = [&] {
        return pix.planes != 0 &&
               make_planes_layout(request.format, pix.width, pix.height, pix.planes,
                                  pix.bytesperline, pix.sizeimage, layout_);
    };
    // A driver answers a format it lacks with one of its own, and an interlaced mode with fields
    // that each hold half the picture: frames of either would be mislabelled. A JPEG has no rows
    // in the buffer: its frames keep bytesused bytes, whatever the line length and image size say.
    const bool is_jpeg = request.format == Format::MJPEG;
    if (request.exact) {
        if (pix.width != request.width || pix.height != request.height ||
            pix.pixelformat != fourcc || pix.field != V4L2_FIELD_NONE || (!is_jpeg && !laid_out()))
            throw StreamError("Failed to set format", 0, true);
    } else {
        if (is_jpeg && pix.pixelformat != fourcc)
            throw StreamError("Failed to set format: the camera offers no MJPEG", 0);
        if (pix.pixelformat != fourcc || pix.field != V4L2_FIELD_NONE)
            throw StreamError("Failed to set format", 0);
        if (is_jpeg ? pix.width == 0 || pix.height == 0 || pix.planes != 1 : !laid_out())
            throw StreamError("Failed to set format", 0);
    }
    mode_ = Mode{pix.width, pix.height, request.format, 0, 0};

    if (!request.exact) {
        // A driver that refuses or adjusts the rate still streams at a rate of its own.
        if (request.interval.numerator != 0)
            (void)v4l2::set_frame_interval(fd, request.interval, type_);
        else
            (void)v4l2::set_frame_rate(fd, request.fps, type_);
    } else if (request.interval.numerator != 0) {
        (void)v4l2::set_frame_interval(fd, request.interval, type_);
        v4l2_fract got{};
        if (v4l2::get_frame_interval(fd, got, type_) == 0 && !same_interval(got, request.interval))
            throw StreamError("Failed to set the frame interval", 0, true);
    }

    uint32_t granted = 0;
    if (const int r = v4l2::request_buffers(
            fd, buffers_->lending() ? kLendingBuffers : kRequestedBuffers, granted, type_);
        r != 0)
        throw StreamError("Failed to request buffers", -r);
    // A resumed stream without buffers would never deliver; a first start learns it from
    // STREAMON.
    if (request.exact && granted == 0) throw StreamError("Failed to request buffers", ENOMEM);

    const uint32_t planes = layout_.memory_planes;
    std::vector<V4L2Buffer>& mappings = buffers_->mappings();
    mappings.resize(size_t(granted) * planes);
    for (uint32_t i = 0; i < granted; ++i) {
        v4l2_buffer buf;
        v4l2::PlaneRecords records;
        const int r = multi_planar() ? v4l2::query_buffer_mplane(fd, i, buf, records)
                                     : v4l2::query_buffer(fd, i, buf);
        if (r != 0) throw StreamError("Failed to query buffer", -r);
        // A buffer with other planes than the format's cannot be mapped as its planes.
        if (multi_planar() && buf.length != planes)
            throw StreamError("Failed to query buffer", EINVAL);
        for (uint32_t p = 0; p < planes; ++p) {
            const uint32_t length = multi_planar() ? records[p].length : buf.length;
            const uint32_t offset = multi_planar() ? records[p].m.mem_offset : buf.m.offset;
            V4L2Buffer& mapped = mappings[size_t(i) * planes + p];
            mapped.length = length;
            mapped.start = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
            if (mapped.start == MAP_FAILED) throw StreamError("Failed to mmap buffer", errno);
        }
    }
    for (uint32_t i = 0; i < granted; ++i)
        if (const int r = multi_planar() ? v4l2::queue_buffer_mplane(fd, i, planes)
                                         : v4l2::queue_buffer(fd, i);
            r != 0)
            throw StreamError("Failed to queue buffer", -r);
    if (const int r = v4l2::stream_on(fd, type_); r != 0)
        throw StreamError("Failed to start stream", -r);
    streaming_ = true;

    v4l2_fract interval{};
    if (v4l2::get_frame_interval(fd, interval, type_) == 0) {
        mode_.interval_numerator = interval.numerator;
        mode_.interval_denominator = interval.denominator;
    }
}

Stream::~Stream() {
    // A child's copy of the descriptor shares the parent's open file: a STREAMOFF there would stop
    // the parent's stream. Unmapping and closing touch the child's own copies only.
    if (owner_ != ::getpid()) return;
    if (streaming_) (void)v4l2::stream_off(fd_.get(), type_);
    if (buffers_->lending()) {
        buffers_->close();
        // A frame's mapping keeps the open file alive after the close below, and with it the
        // file's claim on the driver's queue: given up here, so that the node can stream again.
        uint32_t none = 0;
        (void)v4l2::request_buffers(fd_.get(), 0, none, type_);
    }
}

int Stream::dequeue(v4l2_buffer& buf) {
    if (!multi_planar()) return v4l2::dequeue_buffer(fd_.get(), buf);
    const int r = v4l2::dequeue_buffer_mplane(fd_.get(), buf, dequeued_planes_);
    buf.m.planes = nullptr;
    return r;
}

int Stream::requeue(v4l2_buffer& buf) {
    if (!multi_planar()) return v4l2::requeue_buffer(fd_.get(), buf);
    return v4l2::queue_buffer_mplane(fd_.get(), buf.index, layout_.memory_planes);
}

}  // namespace uvc
