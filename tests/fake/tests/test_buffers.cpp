// REQBUFS, QUERYBUF, mmap, QBUF: grants, layout, checks, ownership, failure at the n-th call,
// and what stays counted after each failure.
#include <functional>

#include "helpers.h"

namespace fvt {
namespace {

using Buffers = FakeTest;

// Frees the buffers with a count of 0 after each grant, so every row of the table starts from an
// empty queue on the same descriptor.
TEST_F(Buffers, ReqbufsGrantsWhatVb2Grants) {
    // Measured on vivid: 1->2, 2->2, 3->3, 4->4, 8->8, 32->32, 64->32.
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 2}, {2, 2},   {3, 3},  {4, 4},
                                                   {8, 8}, {32, 32}, {64, 32}};
    Stream s;
    ASSERT_EQ(0, s.open_fd());
    for (auto [asked, granted] : cases) {
        SCOPED_TRACE(asked);
        uint32_t got = 0;
        ASSERT_EQ(0, s.request(asked, &got));
        EXPECT_EQ(granted, got);
        EXPECT_EQ(granted, st("video0", FAKE_V4L2_BUFFERS));
        // The count asked for is recorded apart from the grant: asking for 64 leaves 64 here and
        // 32 buffers.
        EXPECT_EQ(asked, st("video0", FAKE_V4L2_LAST_REQBUFS_COUNT));
        ASSERT_EQ(0, s.request(0, &got));
        EXPECT_EQ(0u, got);
        EXPECT_EQ(0, st("video0", FAKE_V4L2_BUFFERS));
    }
}

// Grants below and above the 4 asked for are both obeyed. Nothing is freed between rounds, so each
// REQBUFS also has to replace the buffers of the one before.
TEST_F(Buffers, ChosenGrantIsGivenWhateverIsAsked) {
    Stream s;
    ASSERT_EQ(0, s.open_fd());
    for (uint32_t grant : {2u, 6u, 1u}) {
        SCOPED_TRACE(grant);
        ASSERT_EQ(0, fake_v4l2_set_reqbufs_grant("video0", grant));
        uint32_t got = 0;
        ASSERT_EQ(0, s.request(4, &got));
        EXPECT_EQ(grant, got);
        // Indexes run from 0 to grant - 1, so after a grant of 6, index 6 is the first to be
        // refused.
        v4l2_buffer b = buf(grant);  // one past the last
        EXPECT_EQ(-EINVAL, xioctl(s.fd, VIDIOC_QUERYBUF, &b));
    }
    ASSERT_EQ(0, s.request(0));
    EXPECT_EQ(-EINVAL, fake_v4l2_set_reqbufs_grant("video0", 100000));
}

// The injected error must leave no buffers behind, though the request itself is still recorded
// with its count of 4.
TEST_F(Buffers, FailedReqbufsAllocatesNothing) {
    ASSERT_EQ(0, fake_v4l2_fail("video0", FAKE_V4L2_CALL_REQBUFS, 1, ENOMEM));
    Stream s;
    ASSERT_EQ(0, s.open_fd());
    EXPECT_EQ(-ENOMEM, s.request(4));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_BUFFERS));
    EXPECT_EQ(4, st("video0", FAKE_V4L2_LAST_REQBUFS_COUNT));
    EXPECT_EQ(-EINVAL, s.stream_on());  // no buffers: as vb2
    // The rule covered the first REQBUFS only, so this second one is refused for its memory type,
    // with EINVAL and not ENOMEM.
    v4l2_requestbuffers r{};
    r.count = 4;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_USERPTR;
    EXPECT_EQ(-EINVAL, xioctl(s.fd, VIDIOC_REQBUFS, &r));
}

// The reported length stays exact while the offsets are rounded up to pages, which only shows when
// the length is not a page multiple.
TEST_F(Buffers, QuerybufDescribesPageAlignedBuffersAndTheirState) {
    ASSERT_EQ(0, fake_v4l2_set_buffer_extra("video0", 100));  // not a multiple of the page
    Stream s;
    ASSERT_EQ(0, s.open_fd());
    ASSERT_EQ(0, s.set_format());
    ASSERT_EQ(0, s.request(4));
    // 614400 + 100 = 614500 bytes; with 4096-byte pages the stride is 618496, so buffer 2 starts
    // at 1236992.
    const uint32_t length = 640 * 480 * 2 + 100;
    const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    const uint32_t stride = (length + page - 1) / page * page;
    for (uint32_t i = 0; i < 4; ++i) {
        v4l2_buffer b = buf(i);
        ASSERT_EQ(0, xioctl(s.fd, VIDIOC_QUERYBUF, &b));
        EXPECT_EQ(i, b.index);
        EXPECT_EQ(length, b.length);
        EXPECT_EQ(i * stride, b.m.offset);
        // Comparing the whole flags word also proves that a fresh buffer is neither mapped, queued
        // nor done.
        EXPECT_EQ(uint32_t(V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC), b.flags);
    }
    EXPECT_EQ(length, st("video0", FAKE_V4L2_BUFFER_LENGTH));
    ASSERT_EQ(0, s.map(1));
    ASSERT_EQ(0, s.queue(1));
    v4l2_buffer b = buf(1);
    ASSERT_EQ(0, xioctl(s.fd, VIDIOC_QUERYBUF, &b));
    EXPECT_EQ(uint32_t(V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_QUEUED),
              b.flags & (V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE));
    EXPECT_EQ(-EINVAL, s.queue(1));  // already queued
    EXPECT_EQ(-EINVAL, s.queue(4));  // out of range
    // The two refused calls must not have added a second entry.
    EXPECT_EQ(1, st("video0", FAKE_V4L2_QUEUED));
}

// One mmap call, described relative to buffer 1. A want of 0 means success; otherwise it is the
// positive errno.
struct MmapCase {
    const char* what;
    int prot, flags;
    off_t offset_delta;  // added to buffer 1's offset
    size_t len_delta;    // added to the buffer's page-aligned length
    bool shrink;         // map a single page instead
    int want;
};

// Tries each row against buffer 1, whose offset is not zero, and checks after every attempt that
// only successful mappings are counted.
TEST_F(Buffers, MmapAcceptsOnlyWhatVb2Accepts) {
    Stream s;
    ASSERT_EQ(0, s.open_fd());
    ASSERT_EQ(0, s.request(2));
    v4l2_buffer b = buf(1);
    ASSERT_EQ(0, xioctl(s.fd, VIDIOC_QUERYBUF, &b));
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t aligned = (b.length + page - 1) / page * page;
    const MmapCase cases[] = {
        {"shared read-write", PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0, false, 0},
        {"read only, one page", PROT_READ, MAP_SHARED, 0, 0, true, 0},
        {"private", PROT_READ | PROT_WRITE, MAP_PRIVATE, 0, 0, false, EINVAL},
        {"write only", PROT_WRITE, MAP_SHARED, 0, 0, false, EINVAL},
        {"not a buffer's offset", PROT_READ, MAP_SHARED, off_t(page), 0, true, EINVAL},
        {"unaligned offset", PROT_READ, MAP_SHARED, 1, 0, false, EINVAL},
        {"longer than the buffer", PROT_READ, MAP_SHARED, 0, page, false, EINVAL},
    };
    for (const MmapCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The kernel maps whole pages, so the longest accepted length is the rounded one; one page
        // more must fail.
        size_t len = c.shrink ? page : aligned + c.len_delta;
        void* p = mmap(nullptr, len, c.prot, c.flags, s.fd, off_t(b.m.offset) + c.offset_delta);
        if (c.want == 0) {
            ASSERT_NE(MAP_FAILED, p);
            EXPECT_EQ(1, st("video0", FAKE_V4L2_MAPPINGS));
            // Unmapped at once so that each row starts from a mapping count of 0.
            munmap(p, len);
            EXPECT_EQ(0, st("video0", FAKE_V4L2_MAPPINGS));
        } else {
            EXPECT_EQ(MAP_FAILED, p);
            EXPECT_EQ(c.want, errno);
            EXPECT_EQ(0, st("video0", FAKE_V4L2_MAPPINGS));
        }
    }
    // All seven attempts count as calls, refused ones included, but only the two that succeeded
    // were unmapped.
    EXPECT_EQ(7, fake_v4l2_calls("video0", FAKE_V4L2_CALL_MMAP));
    EXPECT_EQ(2, fake_v4l2_calls("video0", FAKE_V4L2_CALL_MUNMAP));
    ASSERT_EQ(0, s.request(0));
    // Offset 0 belonged to the first buffer until REQBUFS 0 freed it.
    void* p = mmap(nullptr, page, PROT_READ, MAP_SHARED, s.fd, 0);
    EXPECT_EQ(MAP_FAILED, p);  // no buffers
}

// Ownership comes with REQBUFS and ends when the owner closes. Until then a second descriptor gets
// EBUSY for calls that would change the queue.
TEST_F(Buffers, OnlyTheFileThatAllocatedMayUseTheQueue) {
    Stream a;
    ASSERT_EQ(0, a.open_fd());
    ASSERT_EQ(0, a.request(2));
    Fd b(open("/dev/video0", O_RDWR));
    v4l2_requestbuffers r{};
    r.count = 2;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(-EBUSY, xioctl(b.get(), VIDIOC_REQBUFS, &r));
    v4l2_buffer vb = buf(0);
    EXPECT_EQ(-EBUSY, xioctl(b.get(), VIDIOC_QBUF, &vb));
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(-EBUSY, xioctl(b.get(), VIDIOC_STREAMON, &type));
    EXPECT_EQ(0, xioctl(b.get(), VIDIOC_QUERYBUF, &vb));  // anyone may query
    EXPECT_EQ(2, st("video0", FAKE_V4L2_OPEN_FDS));
    // Closes the owning descriptor, which releases the queue; the Stream's destructor then finds
    // nothing left to do.
    a.stop();
    // The owner gone, the queue is free for the other file.
    EXPECT_EQ(0, xioctl(b.get(), VIDIOC_REQBUFS, &r));
    r.count = 0;
    EXPECT_EQ(0, xioctl(b.get(), VIDIOC_REQBUFS, &r));
}

// The library's start sequence, stopping at the first failure as the library does, then
// releasing what it got. Returns the name of the step that failed, or "".
struct StartResult {
    std::string failed;
    // Negative errno, as xioctl returns it.
    int error = 0;
    // Taken at the moment of failure, because the Stream's cleanup brings these counts back to
    // zero.
    int64_t queued_at_failure = 0, mappings_at_failure = 0, streaming_at_failure = 0;
};

// Whatever was obtained stays in the caller's Stream, whose destructor releases it. The caller can
// therefore look at the state both before and after the cleanup.
StartResult start_until_failure(Stream& s) {
    StartResult r;
    // Keeps only the first failure with its counts, and returns whether the step succeeded so that
    // the caller can stop.
    auto step = [&](const std::string& name, int e) {
        if (e && r.failed.empty()) {
            r.failed = name;
            r.error = e;
            r.queued_at_failure = st("video0", FAKE_V4L2_QUEUED);
            r.mappings_at_failure = st("video0", FAKE_V4L2_MAPPINGS);
            r.streaming_at_failure = st("video0", FAKE_V4L2_STREAMING);
        }
        return e == 0;
    };
    // The || operators stop at the first failure, so no later call is made or counted.
    if (!step("open", s.open_fd()) || !step("s_fmt", s.set_format()) ||
        !step("reqbufs", s.request(4)))
        return r;
    // QUERYBUF and mmap are issued separately here, not through Stream::map, so that a failure of
    // either gets its own name.
    for (uint32_t i = 0; i < 4; ++i) {
        v4l2_buffer b = buf(i);
        if (!step("querybuf " + std::to_string(i), xioctl(s.fd, VIDIOC_QUERYBUF, &b))) return r;
        void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, b.m.offset);
        if (!step("mmap " + std::to_string(i), p == MAP_FAILED ? -errno : 0)) return r;
        // Stored only after the check, since unmap_all would pass any non-null entry to munmap,
        // MAP_FAILED included.
        s.maps[i] = static_cast<uint8_t*>(p);
        s.lengths[i] = b.length;
    }
    // Queueing begins only when all four buffers are mapped, which is why every qbuf case expects
    // 4 mappings.
    for (uint32_t i = 0; i < 4; ++i)
        if (!step("qbuf " + std::to_string(i), s.queue(i))) return r;
    step("streamon", s.stream_on());
    return r;
}

// The error is a positive errno, and the two counts are those expected at the instant of the
// failure.
struct InjectCase {
    int call;
    uint32_t nth;
    int error;
    const char* want_failed;
    int64_t queued, mappings;
};

// Calls are counted per kind, from 1. Failing the third QUERYBUF stops at buffer 2 with two
// buffers mapped and none queued; failing the third QBUF leaves two queued and four mapped.
TEST_F(Buffers, FailureAtTheNthCallFailsThatCallAloneAndLeaksNothing) {
    const InjectCase cases[] = {
        {FAKE_V4L2_CALL_QUERYBUF, 1, EIO, "querybuf 0", 0, 0},
        {FAKE_V4L2_CALL_QUERYBUF, 3, EIO, "querybuf 2", 0, 2},
        {FAKE_V4L2_CALL_MMAP, 1, ENOMEM, "mmap 0", 0, 0},
        {FAKE_V4L2_CALL_MMAP, 4, ENOMEM, "mmap 3", 0, 3},
        {FAKE_V4L2_CALL_QBUF, 1, EIO, "qbuf 0", 0, 4},
        {FAKE_V4L2_CALL_QBUF, 3, EIO, "qbuf 2", 2, 4},
        {FAKE_V4L2_CALL_STREAMON, 1, EIO, "streamon", 4, 4},
        {FAKE_V4L2_CALL_S_FMT, 1, EINVAL, "s_fmt", 0, 0},
        {FAKE_V4L2_CALL_REQBUFS, 1, ENOMEM, "reqbufs", 0, 0},
        {FAKE_V4L2_CALL_OPEN, 1, EACCES, "open", 0, 0},
    };
    for (const InjectCase& c : cases) {
        SCOPED_TRACE(c.want_failed);
        // Starts each row from fresh call counters and rules, so an earlier row cannot shift which
        // call is the n-th. The fixture's node goes too and must be added again.
        fake_v4l2_reset();
        ASSERT_EQ(0, fake_v4l2_add_node("video0"));
        ASSERT_EQ(0, fake_v4l2_fail("video0", c.call, c.nth, c.error));
        {
            // The inner scope makes the destructor run before the leak checks below it.
            Stream s;
            StartResult r = start_until_failure(s);
            EXPECT_EQ(c.want_failed, r.failed);
            EXPECT_EQ(-c.error, r.error);
            EXPECT_EQ(c.queued, r.queued_at_failure);
            EXPECT_EQ(c.mappings, r.mappings_at_failure);
            EXPECT_EQ(0, r.streaming_at_failure);
            // The sequence stops at the failing call, so exactly nth calls of that kind were made.
            EXPECT_EQ(int64_t(c.nth), fake_v4l2_calls("video0", c.call));
            EXPECT_EQ(1, st("video0", FAKE_V4L2_FAILURES_INJECTED));
        }  // the library's cleanup: STREAMOFF, munmap, close
        EXPECT_EQ(0, st("video0", FAKE_V4L2_OPEN_FDS));
        EXPECT_EQ(0, st("video0", FAKE_V4L2_MAPPINGS));
        EXPECT_EQ(0, st("video0", FAKE_V4L2_BUFFERS));
        EXPECT_EQ(0, st("video0", FAKE_V4L2_STREAMING));
    }
}

// An nth of 0 applies the rule to every call, so retrying buffer 0 fails as well and nothing is
// ever queued.
TEST_F(Buffers, RuleOnEveryCallKeepsFailing) {
    ASSERT_EQ(0, fake_v4l2_fail("video0", FAKE_V4L2_CALL_QBUF, 0, EIO));
    Stream s;
    ASSERT_EQ(0, s.open_fd());
    ASSERT_EQ(0, s.request(2));
    EXPECT_EQ(-EIO, s.queue(0));
    EXPECT_EQ(-EIO, s.queue(1));
    EXPECT_EQ(-EIO, s.queue(0));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_QUEUED));
    // Rules themselves are checked: CLOSE cannot be made to fail, an error of 0 is refused, and
    // the node must exist.
    EXPECT_EQ(-EINVAL, fake_v4l2_fail("video0", FAKE_V4L2_CALL_CLOSE, 1, EIO));
    EXPECT_EQ(-EINVAL, fake_v4l2_fail("video0", FAKE_V4L2_CALL_QBUF, 1, 0));
    EXPECT_EQ(-ENOENT, fake_v4l2_fail("video7", FAKE_V4L2_CALL_QBUF, 1, EIO));
}

// Closes the descriptor directly, with no STREAMOFF or munmap first, while the stream runs and one
// frame is done.
TEST_F(Buffers, ClosingWithoutCleanupFreesTheQueueButMappingsLiveOn) {
    Stream s;
    s.start(4);
    ASSERT_EQ(4, st("video0", FAKE_V4L2_QUEUED));
    // Buffers were queued in index order, so this frame lands in buffer 0, the one checked after
    // the close.
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    ASSERT_EQ(0, close(s.fd));
    // Keeps the destructor from closing the same number a second time.
    s.fd = -1;
    EXPECT_EQ(0, st("video0", FAKE_V4L2_OPEN_FDS));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_STREAMING));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_BUFFERS));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_QUEUED));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_DONE));
    // As vb2's orphaned buffers: the mapping still holds the frame the driver wrote.
    EXPECT_EQ(4, st("video0", FAKE_V4L2_MAPPINGS));
    EXPECT_EQ(-1, fake_v4l2_pattern_check(s.maps[0], s.lengths[0], nullptr));
    // The orphaned memory must still be writable, not just readable; a lost page would crash the
    // test here.
    s.maps[3][0] = 7;
    s.unmap_all();
    EXPECT_EQ(0, st("video0", FAKE_V4L2_MAPPINGS));
}

// The extra of -1000 shrinks each buffer to 613400 bytes while the image size stays 614400, so the
// payload has to be limited by the buffer.
TEST_F(Buffers, HostileBufferSmallerThanTheImage) {
    ASSERT_EQ(0, fake_v4l2_set_buffer_extra("video0", -1000));
    Stream s;
    s.start(2);
    EXPECT_EQ(640u * 480 * 2 - 1000, s.lengths[0]);
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    v4l2_buffer b;
    ASSERT_EQ(0, s.dequeue(&b));
    EXPECT_EQ(s.lengths[0], b.bytesused);  // never more than the buffer holds
}

// Each bad call is made on a running stream, so the errors come from the state, memory type or
// buffer type and not from missing buffers.
TEST_F(Buffers, QueueCallsAreCheckedAsVb2ChecksThem) {
    Stream s;
    s.start(2);
    // Even a count of 0 is refused until STREAMOFF. A failed request leaves the Stream's maps
    // alone, so its cleanup still unmaps both buffers.
    EXPECT_EQ(-EBUSY, s.request(4));  // streaming
    EXPECT_EQ(-EBUSY, s.request(0));
    v4l2_buffer b = buf(0);
    b.memory = V4L2_MEMORY_USERPTR;
    EXPECT_EQ(-EINVAL, xioctl(s.fd, VIDIOC_QBUF, &b));
    b = buf(0);
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(-EINVAL, xioctl(s.fd, VIDIOC_DQBUF, &b));
    int wrong = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    EXPECT_EQ(-EINVAL, xioctl(s.fd, VIDIOC_STREAMON, &wrong));
    EXPECT_EQ(0, s.stream_on());  // again: no-op
    EXPECT_EQ(-EFAULT, xioctl(s.fd, VIDIOC_QUERYCAP, nullptr));
}

}  // namespace
}  // namespace fvt
