// Setting a stream up and releasing it: the only code that maps, unmaps, starts or stops a
// stream, or closes its node.
#include "uvc/linux/stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "uvc/linux/fourcc.h"

namespace uvc {

namespace {

bool same_interval(const v4l2_fract& a, const v4l2_fract& b) {
    return static_cast<uint64_t>(a.numerator) * b.denominator ==
           static_cast<uint64_t>(b.numerator) * a.denominator;
}

}  // namespace

Stream::Mappings::~Mappings() {
    for (const V4L2Buffer& b : buffers)
        if (b.start != nullptr && b.start != MAP_FAILED) ::munmap(b.start, b.length);
}

Stream::Stream(const std::string& path, const StreamRequest& request) : owner_(::getpid()) {
    if (const int r = v4l2::open_node(path, fd_); r != 0)
        throw StreamError("Failed to open device: " + path, -r);
    const int fd = fd_.get();

    uint32_t fourcc = 0;
    if (!fourcc_of(request.format, fourcc))
        throw StreamError("Unsupported format. Use NV12 or YUY2.", 0);

    v4l2_format fmt;
    if (const int r = v4l2::set_format(fd, request.width, request.height, fourcc, fmt); r != 0)
        throw StreamError("Failed to set format", -r);
    const v4l2_pix_format& pix = fmt.fmt.pix;
    // A driver answers a format it lacks with one of its own, and an interlaced mode with fields
    // that each hold half the picture: frames of either would be mislabelled. A JPEG has no rows
    // in the buffer: its frames keep bytesused bytes, whatever the line length and image size say.
    const bool is_jpeg = request.format == Format::MJPEG;
    if (request.exact) {
        if (pix.width != request.width || pix.height != request.height ||
            pix.pixelformat != fourcc || pix.field != V4L2_FIELD_NONE ||
            (!is_jpeg && !make_layout(request.format, pix.width, pix.height, pix.bytesperline,
                                      pix.sizeimage, layout_)))
            throw StreamError("Failed to set format", 0, true);
    } else {
        if (is_jpeg && pix.pixelformat != fourcc)
            throw StreamError("Failed to set format: the camera offers no MJPEG", 0);
        if (pix.pixelformat != fourcc || pix.field != V4L2_FIELD_NONE)
            throw StreamError("Failed to set format", 0);
        if (is_jpeg ? pix.width == 0 || pix.height == 0
                    : !make_layout(request.format, pix.width, pix.height, pix.bytesperline,
                                   pix.sizeimage, layout_))
            throw StreamError("Failed to set format", 0);
    }
    mode_ = Mode{pix.width, pix.height, request.format, 0, 0};

    if (!request.exact) {
        // A driver that refuses or adjusts the rate still streams at a rate of its own.
        if (request.interval.numerator != 0)
            (void)v4l2::set_frame_interval(fd, request.interval);
        else
            (void)v4l2::set_frame_rate(fd, request.fps);
    } else if (request.interval.numerator != 0) {
        (void)v4l2::set_frame_interval(fd, request.interval);
        v4l2_fract got{};
        if (v4l2::get_frame_interval(fd, got) == 0 && !same_interval(got, request.interval))
            throw StreamError("Failed to set the frame interval", 0, true);
    }

    uint32_t granted = 0;
    if (const int r = v4l2::request_buffers(fd, kRequestedBuffers, granted); r != 0)
        throw StreamError("Failed to request buffers", -r);
    // A resumed stream without buffers would never deliver; a first start learns it from
    // STREAMON.
    if (request.exact && granted == 0) throw StreamError("Failed to request buffers", ENOMEM);

    mappings_.buffers.resize(granted);
    for (uint32_t i = 0; i < granted; ++i) {
        v4l2_buffer buf;
        if (const int r = v4l2::query_buffer(fd, i, buf); r != 0)
            throw StreamError("Failed to query buffer", -r);
        V4L2Buffer& mapped = mappings_.buffers[i];
        mapped.length = buf.length;
        mapped.start =
            ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
        if (mapped.start == MAP_FAILED) throw StreamError("Failed to mmap buffer", errno);
    }
    for (uint32_t i = 0; i < granted; ++i)
        if (const int r = v4l2::queue_buffer(fd, i); r != 0)
            throw StreamError("Failed to queue buffer", -r);
    if (const int r = v4l2::stream_on(fd); r != 0) throw StreamError("Failed to start stream", -r);
    streaming_ = true;

    v4l2_fract interval{};
    if (v4l2::get_frame_interval(fd, interval) == 0) {
        mode_.interval_numerator = interval.numerator;
        mode_.interval_denominator = interval.denominator;
    }
}

Stream::~Stream() {
    // A child's copy of the descriptor shares the parent's open file: a STREAMOFF there would stop
    // the parent's stream. Unmapping and closing touch the child's own copies only.
    if (streaming_ && owner_ == ::getpid()) (void)v4l2::stream_off(fd_.get());
}

}  // namespace uvc
