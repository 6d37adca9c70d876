/*
 * Wraps the V4L2 ioctls, one thin function per request, so that callers deal in plain arguments
 * and a single result convention: 0, or the errno negated. Nearly all of them zero the kernel's
 * record, fill in the fields the request reads and go through one retrying ioctl call; the
 * driver's answer comes back in the caller's record. No stream state is kept here, so the order of
 * calls (format, rate, buffers, queueing, start) is the caller's to keep. Opening a node hands its
 * descriptor to an owning handle that closes it.
 */
#include "uvc/linux/v4l2.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace uvc::v4l2 {

// A signal can interrupt an ioctl before it does its work, so EINTR is retried and callers don't
// see it. Other errors return at once as -errno, -EAGAIN included: an empty queue on a
// non-blocking node is an answer, not something to spin on here.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r == -1 ? -errno : 0;
}

int query_capability(int fd, v4l2_capability& cap) {
    std::memset(&cap, 0, sizeof cap);
    return xioctl(fd, VIDIOC_QUERYCAP, &cap);
}

// S_FMT writes the driver's choice over `fmt`, and a return of 0 doesn't mean the request was met:
// asked for 1920x1080, a driver may answer 1280x720. The caller has to compare the fields, as
// Stream's constructor does.
int set_format(int fd, uint32_t width, uint32_t height, uint32_t fourcc, v4l2_format& fmt) {
    std::memset(&fmt, 0, sizeof fmt);
    fmt.type = kCaptureType;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    return xioctl(fd, VIDIOC_S_FMT, &fmt);
}

int set_format_mplane(int fd, uint32_t width, uint32_t height, uint32_t fourcc, v4l2_format& fmt) {
    std::memset(&fmt, 0, sizeof fmt);
    fmt.type = kCaptureMplaneType;
    fmt.fmt.pix_mp.width = width;
    fmt.fmt.pix_mp.height = height;
    fmt.fmt.pix_mp.pixelformat = fourcc;
    fmt.fmt.pix_mp.field = V4L2_FIELD_NONE;
    return xioctl(fd, VIDIOC_S_FMT, &fmt);
}

// The rate travels as its inverse, a time per frame: 30 fps is sent as 1/30 s.
int set_frame_rate(int fd, uint32_t fps, uint32_t type) {
    v4l2_streamparm parm;
    std::memset(&parm, 0, sizeof parm);
    parm.type = type;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = fps;
    return xioctl(fd, VIDIOC_S_PARM, &parm);
}

int set_frame_interval(int fd, const v4l2_fract& interval, uint32_t type) {
    v4l2_streamparm parm;
    std::memset(&parm, 0, sizeof parm);
    parm.type = type;
    parm.parm.capture.timeperframe = interval;
    return xioctl(fd, VIDIOC_S_PARM, &parm);
}

int get_frame_interval(int fd, v4l2_fract& interval, uint32_t type) {
    v4l2_streamparm parm;
    std::memset(&parm, 0, sizeof parm);
    parm.type = type;
    const int r = xioctl(fd, VIDIOC_G_PARM, &parm);
    // A failed query leaves 0/0 rather than an old value.
    interval = r == 0 ? parm.parm.capture.timeperframe : v4l2_fract{0, 0};
    return r;
}

// The driver may grant another number than `count`, so loops over the buffers must run to
// `granted`, which is 0 on failure. A `count` of 0 frees the queue's buffers.
int request_buffers(int fd, uint32_t count, uint32_t& granted, uint32_t type) {
    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof req);
    req.count = count;
    req.type = type;
    req.memory = V4L2_MEMORY_MMAP;
    const int r = xioctl(fd, VIDIOC_REQBUFS, &req);
    granted = r == 0 ? req.count : 0;
    return r;
}

int query_buffer(int fd, uint32_t index, v4l2_buffer& buf, uint32_t type) {
    std::memset(&buf, 0, sizeof buf);
    buf.index = index;
    buf.type = type;
    buf.memory = V4L2_MEMORY_MMAP;
    return xioctl(fd, VIDIOC_QUERYBUF, &buf);
}

int query_buffer_mplane(int fd, uint32_t index, v4l2_buffer& buf, PlaneRecords& planes) {
    std::memset(&buf, 0, sizeof buf);
    std::memset(planes.data(), 0, sizeof planes);
    buf.index = index;
    buf.type = kCaptureMplaneType;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.m.planes = planes.data();
    // For a multi-planar record `length` goes in as the room in the plane array and comes back as
    // the buffer's plane count, which Stream checks against its layout.
    buf.length = static_cast<uint32_t>(planes.size());
    return xioctl(fd, VIDIOC_QUERYBUF, &buf);
}

// Builds a fresh record from the index alone, so a caller can queue a buffer whose plane records
// it no longer has.
int queue_buffer_mplane(int fd, uint32_t index, uint32_t plane_count) {
    PlaneRecords planes;
    std::memset(planes.data(), 0, sizeof planes);
    v4l2_buffer buf;
    std::memset(&buf, 0, sizeof buf);
    buf.index = index;
    buf.type = kCaptureMplaneType;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.m.planes = planes.data();
    // The count is capped at the local array's size, so the kernel isn't told of more records than
    // `planes` holds.
    buf.length = plane_count < planes.size() ? plane_count : static_cast<uint32_t>(planes.size());
    return xioctl(fd, VIDIOC_QBUF, &buf);
}

int queue_buffer(int fd, uint32_t index, uint32_t type) {
    v4l2_buffer buf;
    std::memset(&buf, 0, sizeof buf);
    buf.index = index;
    buf.type = type;
    buf.memory = V4L2_MEMORY_MMAP;
    return xioctl(fd, VIDIOC_QBUF, &buf);
}

// The record goes back as DQBUF filled it, so its index, type and memory must be untouched since
// then.
int requeue_buffer(int fd, v4l2_buffer& buf) { return xioctl(fd, VIDIOC_QBUF, &buf); }

// The driver picks the buffer and reports it in `buf.index`. On a node from open_node this doesn't
// wait: with no filled buffer it returns -EAGAIN.
int dequeue_buffer(int fd, v4l2_buffer& buf, uint32_t type) {
    std::memset(&buf, 0, sizeof buf);
    buf.type = type;
    buf.memory = V4L2_MEMORY_MMAP;
    return xioctl(fd, VIDIOC_DQBUF, &buf);
}

int dequeue_buffer_mplane(int fd, v4l2_buffer& buf, PlaneRecords& planes) {
    std::memset(&buf, 0, sizeof buf);
    std::memset(planes.data(), 0, sizeof planes);
    buf.type = kCaptureMplaneType;
    buf.memory = V4L2_MEMORY_MMAP;
    // `buf` still points into `planes` on return, so it must not outlive them; Stream::dequeue
    // clears the pointer for that reason.
    buf.m.planes = planes.data();
    buf.length = static_cast<uint32_t>(planes.size());
    return xioctl(fd, VIDIOC_DQBUF, &buf);
}

int stream_on(int fd, uint32_t type) {
    // STREAMON and STREAMOFF read the buffer type through a pointer to int, hence the local copy.
    int t = static_cast<int>(type);
    return xioctl(fd, VIDIOC_STREAMON, &t);
}

int stream_off(int fd, uint32_t type) {
    int t = static_cast<int>(type);
    return xioctl(fd, VIDIOC_STREAMOFF, &t);
}

// Callers list formats by raising `index` from 0 until the driver answers -EINVAL, which marks the
// end of the list.
int enum_format(int fd, uint32_t index, v4l2_fmtdesc& desc, uint32_t type) {
    std::memset(&desc, 0, sizeof desc);
    desc.index = index;
    desc.type = type;
    return xioctl(fd, VIDIOC_ENUM_FMT, &desc);
}

int enum_frame_size(int fd, uint32_t fourcc, uint32_t index, v4l2_frmsizeenum& size) {
    std::memset(&size, 0, sizeof size);
    size.index = index;
    size.pixel_format = fourcc;
    return xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size);
}

int enum_frame_interval(int fd, uint32_t fourcc, uint32_t width, uint32_t height, uint32_t index,
                        v4l2_frmivalenum& ival) {
    std::memset(&ival, 0, sizeof ival);
    ival.index = index;
    ival.pixel_format = fourcc;
    ival.width = width;
    ival.height = height;
    return xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival);
}

int query_ext_control(int fd, uint32_t id, v4l2_query_ext_ctrl& query) {
    std::memset(&query, 0, sizeof query);
    query.id = id;
    return xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &query);
}

// A menu may have gaps: -EINVAL for one index doesn't mean that later ones are missing too.
int query_menu(int fd, uint32_t id, uint32_t index, v4l2_querymenu& entry) {
    std::memset(&entry, 0, sizeof entry);
    entry.id = id;
    entry.index = index;
    return xioctl(fd, VIDIOC_QUERYMENU, &entry);
}

namespace {

// One control through G/S_EXT_CTRLS, on the current values.
int ext_controls(int fd, unsigned long request, v4l2_ext_control& ctrl) {
    v4l2_ext_controls all;
    std::memset(&all, 0, sizeof all);
    all.which = V4L2_CTRL_WHICH_CUR_VAL;
    all.count = 1;
    // `all` lives only for this call, but it points at the caller's `ctrl`, so a value read or
    // adjusted by the driver lands there.
    all.controls = &ctrl;
    return xioctl(fd, request, &all);
}

// A string control travels in the caller's buffer of `size` bytes, terminator included.
int string_control(int fd, unsigned long request, uint32_t id, char* text, uint32_t size) {
    v4l2_ext_control ctrl;
    std::memset(&ctrl, 0, sizeof ctrl);
    ctrl.id = id;
    ctrl.size = size;
    ctrl.string = text;
    return ext_controls(fd, request, ctrl);
}

}  // namespace

int get_ext_control(int fd, uint32_t id, v4l2_ext_control& ctrl) {
    std::memset(&ctrl, 0, sizeof ctrl);
    ctrl.id = id;
    return ext_controls(fd, VIDIOC_G_EXT_CTRLS, ctrl);
}

int get_ext_control_string(int fd, uint32_t id, char* text, uint32_t size) {
    return string_control(fd, VIDIOC_G_EXT_CTRLS, id, text, size);
}

// `is64` must match the control's type, since it picks the union member the driver reads. Without
// it only the low 32 bits are sent: 5000000000 would go out as 705032704.
int set_ext_control(int fd, uint32_t id, int64_t value, bool is64, v4l2_ext_control& ctrl) {
    std::memset(&ctrl, 0, sizeof ctrl);
    ctrl.id = id;
    if (is64)
        ctrl.value64 = value;
    else
        ctrl.value = static_cast<int32_t>(value);
    return ext_controls(fd, VIDIOC_S_EXT_CTRLS, ctrl);
}

int set_ext_control_string(int fd, uint32_t id, char* text, uint32_t size) {
    return string_control(fd, VIDIOC_S_EXT_CTRLS, id, text, size);
}

int open_node(const std::string& path, UniqueFd& fd) {
    const int raw = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Saved before the assignment below, which may close a descriptor `fd` already held and so
    // change errno.
    const int error = errno;
    // Done on failure too: `fd` then holds -1, and the destructor closes nothing.
    fd = UniqueFd(raw);
    return raw >= 0 ? 0 : -error;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Moving a handle onto itself must not close the descriptor it is about to keep.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

// Metadata has its own buffer type and its own member of the format union, so a video format set
// on a node isn't touched through this record.
int set_meta_format(int fd, uint32_t dataformat, v4l2_format& fmt) {
    std::memset(&fmt, 0, sizeof fmt);
    fmt.type = kMetaCaptureType;
    fmt.fmt.meta.dataformat = dataformat;
    return xioctl(fd, VIDIOC_S_FMT, &fmt);
}

int get_meta_format(int fd, v4l2_format& fmt) {
    std::memset(&fmt, 0, sizeof fmt);
    fmt.type = kMetaCaptureType;
    return xioctl(fd, VIDIOC_G_FMT, &fmt);
}

}  // namespace uvc::v4l2
