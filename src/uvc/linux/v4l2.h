// The one place that talks to the kernel's V4L2 interface: thin, typed helpers around each ioctl.
//
// Every helper returns 0 on success or a negative errno, never throws and never logs; callers
// decide what a failure means. Records are zero-filled here before the kernel sees them.
#pragma once

#include <linux/videodev2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace uvc::v4l2 {

// A node's queue is single-planar or multi-planar video, or a metadata node's; the calls that
// name a buffer type take the node's one, single-planar video unless told.
constexpr uint32_t kCaptureType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t kCaptureMplaneType = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
constexpr uint32_t kMetaCaptureType = V4L2_BUF_TYPE_META_CAPTURE;

// The plane records a multi-planar buffer record points at: as many as the kernel ever fills.
using PlaneRecords = std::array<v4l2_plane, VIDEO_MAX_PLANES>;

// Retries calls interrupted by a signal; returns 0 or -errno.
int xioctl(int fd, unsigned long request, void* arg);

int query_capability(int fd, v4l2_capability& cap);
// Sets a single-planar capture format with progressive field order; `fmt` holds the driver's answer.
int set_format(int fd, uint32_t width, uint32_t height, uint32_t fourcc, v4l2_format& fmt);
// Sets a multi-planar capture format with progressive field order; `fmt` holds the driver's
// answer, its plane count and each plane's line length and size included.
int set_format_mplane(int fd, uint32_t width, uint32_t height, uint32_t fourcc, v4l2_format& fmt);
// Asks for a time per frame of 1/fps. A driver may refuse or adjust it.
int set_frame_rate(int fd, uint32_t fps, uint32_t type = kCaptureType);
// Asks for that time per frame as the driver's own fraction. A driver may refuse or adjust it.
int set_frame_interval(int fd, const v4l2_fract& interval, uint32_t type = kCaptureType);
// The time per frame in force.
int get_frame_interval(int fd, v4l2_fract& interval, uint32_t type = kCaptureType);
// Requests `count` memory-mapped buffers of that type; `granted` receives the driver's count.
int request_buffers(int fd, uint32_t count, uint32_t& granted, uint32_t type = kCaptureType);
int query_buffer(int fd, uint32_t index, v4l2_buffer& buf, uint32_t type = kCaptureType);
// A multi-planar buffer: `buf.m.planes` points at `planes`, `buf.length` says how many the
// kernel filled (each plane's length and mmap offset).
int query_buffer_mplane(int fd, uint32_t index, v4l2_buffer& buf, PlaneRecords& planes);
// Queues the buffer with that index.
int queue_buffer(int fd, uint32_t index, uint32_t type = kCaptureType);
// Queues the multi-planar buffer with that index and `plane_count` planes.
int queue_buffer_mplane(int fd, uint32_t index, uint32_t plane_count);
// Hands a buffer back with the very record that dequeued it.
int requeue_buffer(int fd, v4l2_buffer& buf);
int dequeue_buffer(int fd, v4l2_buffer& buf, uint32_t type = kCaptureType);
// A multi-planar buffer, its plane records (bytesused and data_offset of each) into `planes`;
// `buf.length` is the kernel's plane count, outside input like the rest.
int dequeue_buffer_mplane(int fd, v4l2_buffer& buf, PlaneRecords& planes);
int stream_on(int fd, uint32_t type = kCaptureType);
int stream_off(int fd, uint32_t type = kCaptureType);
// The capture format at that position of the driver's list.
int enum_format(int fd, uint32_t index, v4l2_fmtdesc& desc, uint32_t type = kCaptureType);
int enum_frame_size(int fd, uint32_t fourcc, uint32_t index, v4l2_frmsizeenum& size);
int enum_frame_interval(int fd, uint32_t fourcc, uint32_t width, uint32_t height, uint32_t index,
                        v4l2_frmivalenum& ival);

// Describes the control `id`; with V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND in
// `id`, the first control after it.
int query_ext_control(int fd, uint32_t id, v4l2_query_ext_ctrl& query);
int query_menu(int fd, uint32_t id, uint32_t index, v4l2_querymenu& entry);
// One control's current value: `ctrl` receives the kernel's record (value, or value64 for a 64-bit
// control).
int get_ext_control(int fd, uint32_t id, v4l2_ext_control& ctrl);
// A string control's current value into `text`, `size` bytes (its maximum length + 1).
int get_ext_control_string(int fd, uint32_t id, char* text, uint32_t size);
// Sets one control; `ctrl` receives the kernel's record.
int set_ext_control(int fd, uint32_t id, int64_t value, bool is64, v4l2_ext_control& ctrl);
// Sets a string control to `text`, `size` bytes including its NUL.
int set_ext_control_string(int fd, uint32_t id, char* text, uint32_t size);

// The text of a fixed-size, NUL-padded kernel string field, up to its first NUL or its end.
template <size_t N>
inline size_t field_length(const uint8_t (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != 0) ++n;
    return n;
}

// Owns one file descriptor: closed on destruction unless released.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens a video node for streaming, enumeration or controls: read-write, non-blocking (the capture
// loop polls; a DQBUF must never wait in the kernel) and close-on-exec (a program started by
// this process must not keep the camera, or a replugged camera's node name, taken). The only
// place that opens a node. 0, or -errno with `fd` left empty.
int open_node(const std::string& path, UniqueFd& fd);

// A metadata node's data format (its buffers go through the helpers above, with
// kMetaCaptureType): set_meta_format asks for that data format; `fmt` holds the driver's answer.
int set_meta_format(int fd, uint32_t dataformat, v4l2_format& fmt);
int get_meta_format(int fd, v4l2_format& fmt);

}  // namespace uvc::v4l2
