// Small owning helpers for the fake's tests. They speak raw syscalls only: open/ioctl/mmap/poll,
// never the korvex library, so a failure here is the fake's own.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_v4l2.h"

namespace fvt {

// 0 or -errno, so that expectations read as EXPECT_EQ(-EINVAL, xioctl(...)).
inline int xioctl(int fd, unsigned long req, void* arg) {
    return ioctl(fd, req, arg) == 0 ? 0 : -errno;
}

inline int open_node(const char* path, int flags = O_RDWR) {
    int fd = open(path, flags);
    return fd >= 0 ? fd : -errno;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

inline int64_t st(const char* node, int what) { return fake_v4l2_state(node, what); }

inline short poll_revents(int fd, short events = POLLIN, int timeout_ms = 0) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, timeout_ms);
    return n > 0 ? p.revents : 0;
}

inline v4l2_format yuyv(uint32_t w, uint32_t h, uint32_t fourcc = V4L2_PIX_FMT_YUYV) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    return f;
}

inline v4l2_buffer buf(uint32_t index = 0) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    return b;
}

// The library's start sequence, step by step, so a test can stop or fail at any point. Releases
// whatever it got on destruction, in the library's stop order.
struct Stream {
    int fd = -1;
    std::vector<uint8_t*> maps;
    std::vector<uint32_t> lengths;

    ~Stream() { stop(); }

    int open_fd(const char* path = "/dev/video0", int flags = O_RDWR | O_NONBLOCK) {
        fd = open(path, flags);
        return fd >= 0 ? 0 : -errno;
    }
    int set_format(uint32_t w = 640, uint32_t h = 480) {
        v4l2_format f = yuyv(w, h);
        return xioctl(fd, VIDIOC_S_FMT, &f);
    }
    int request(uint32_t count, uint32_t* granted = nullptr) {
        v4l2_requestbuffers r{};
        r.count = count;
        r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        r.memory = V4L2_MEMORY_MMAP;
        int e = xioctl(fd, VIDIOC_REQBUFS, &r);
        if (granted) *granted = r.count;
        if (e == 0) {
            maps.assign(r.count, nullptr);
            lengths.assign(r.count, 0);
        }
        return e;
    }
    int map(uint32_t i) {
        v4l2_buffer b = buf(i);
        if (int e = xioctl(fd, VIDIOC_QUERYBUF, &b)) return e;
        void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        if (p == MAP_FAILED) return -errno;
        maps[i] = static_cast<uint8_t*>(p);
        lengths[i] = b.length;
        return 0;
    }
    int queue(uint32_t i) {
        v4l2_buffer b = buf(i);
        return xioctl(fd, VIDIOC_QBUF, &b);
    }
    int stream_on() {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return xioctl(fd, VIDIOC_STREAMON, &type);
    }
    int stream_off() {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return xioctl(fd, VIDIOC_STREAMOFF, &type);
    }
    int dequeue(v4l2_buffer* out) {
        *out = buf();
        return xioctl(fd, VIDIOC_DQBUF, out);
    }
    // open, 640x480 YUYV, `count` buffers mapped and queued, streaming.
    void start(uint32_t count = 4, const char* path = "/dev/video0") {
        ASSERT_EQ(0, open_fd(path));
        ASSERT_EQ(0, set_format());
        uint32_t granted = 0;
        ASSERT_EQ(0, request(count, &granted));
        for (uint32_t i = 0; i < granted; ++i) {
            ASSERT_EQ(0, map(i));
            ASSERT_EQ(0, queue(i));
        }
        ASSERT_EQ(0, stream_on());
    }
    void unmap_all() {
        for (size_t i = 0; i < maps.size(); ++i)
            if (maps[i]) munmap(maps[i], lengths[i]);
        maps.assign(maps.size(), nullptr);
    }
    void stop() {
        if (fd >= 0) stream_off();
        unmap_all();
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// Every test starts from an empty fake with one default node, video0.
class FakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_v4l2_reset();
        ASSERT_EQ(0, fake_v4l2_add_node("video0"));
    }
    void TearDown() override {
        // A test must not leave descriptors or mappings behind for the next one.
        EXPECT_EQ(0, st(nullptr, FAKE_V4L2_OPEN_FDS));
        EXPECT_EQ(0, st(nullptr, FAKE_V4L2_MAPPINGS));
        fake_v4l2_reset();
        EXPECT_EQ(0, st(nullptr, FAKE_V4L2_ORPHAN_FDS));
    }
};

}  // namespace fvt
