// Streaming: readiness, DQBUF's record, the pattern, blocking calls, the driver thread, and a
// capture thread racing the fills.
#include <pthread.h>
#include <sys/select.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "helpers.h"

namespace fvt {
namespace {

using Streaming = FakeTest;

// Checks how buffers move through the fake's queue and what poll, select, DQBUF and the mapped
// memory say at each step. A fill, made by hand or by the driver thread that a rate turns on,
// moves the oldest queued buffer to done; DQBUF hands it to the caller, and only QBUF makes it
// fillable again. Each default frame holds a pattern that carries its sequence number, which ties
// the memory to the dequeued record. The capture function is the poll, dequeue and requeue loop
// shared by the tests with a second thread filling. mono_us reads the monotonic clock in
// microseconds to bracket frame timestamps.
int64_t mono_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Asks once without waiting, as the timeout is zero. select clears the bits of descriptors that
// are not ready, so both results are false when it returns 0.
bool select_ready(int fd, bool* readable, bool* exceptional) {
    fd_set r, e;
    FD_ZERO(&r);
    FD_ZERO(&e);
    FD_SET(fd, &r);
    FD_SET(fd, &e);
    timeval tv{0, 0};
    int n = select(fd + 1, &r, nullptr, &e, &tv);
    *readable = FD_ISSET(fd, &r);
    *exceptional = FD_ISSET(fd, &e);
    return n > 0;
}

TEST_F(Streaming, PollIsReadableExactlyWhileAFilledBufferWaits) {
    Stream s;
    s.start(4);
    v4l2_buffer b;
    EXPECT_EQ(0, poll_revents(s.fd));
    EXPECT_EQ(-EAGAIN, s.dequeue(&b));

    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    EXPECT_EQ(POLLIN, poll_revents(s.fd));
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    EXPECT_EQ(2, st("video0", FAKE_V4L2_DONE));
    // The four buffers are split two and two: a done buffer no longer counts as queued.
    EXPECT_EQ(2, st("video0", FAKE_V4L2_QUEUED));

    ASSERT_EQ(0, s.dequeue(&b));
    EXPECT_EQ(POLLIN, poll_revents(s.fd));  // one still waits
    ASSERT_EQ(0, s.dequeue(&b));
    EXPECT_EQ(0, poll_revents(s.fd));
    EXPECT_EQ(-EAGAIN, s.dequeue(&b));
    bool r, e;
    EXPECT_FALSE(select_ready(s.fd, &r, &e));

    ASSERT_EQ(0, s.queue(b.index));
    // Two buffers were never filled and one came back, which makes three; the caller still holds
    // the fourth.
    EXPECT_EQ(3, st("video0", FAKE_V4L2_QUEUED));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_DONE));
    EXPECT_EQ(0, poll_revents(s.fd));
}

TEST_F(Streaming, AQueueNotStreamingReportsPollerrAsVb2Does) {
    Stream s;
    ASSERT_EQ(0, s.open_fd());
    EXPECT_EQ(POLLERR, poll_revents(s.fd));
    bool r, e;
    // select turns POLLERR into readable, while the exceptional set needs POLLPRI. So an idle
    // queue looks readable although it has no frame, unlike a dead node, which sets both.
    ASSERT_TRUE(select_ready(s.fd, &r, &e));
    EXPECT_TRUE(r);
    EXPECT_FALSE(e);
    s.stop();
    s.start(2);
    EXPECT_EQ(0, poll_revents(s.fd));
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    ASSERT_EQ(0, s.stream_off());
    EXPECT_EQ(POLLERR, poll_revents(s.fd));  // the done buffer went back with the cancel
    EXPECT_EQ(0, st("video0", FAKE_V4L2_DONE));
    v4l2_buffer b;
    // With no stream there is nothing to wait for, so the answer is EINVAL and not EAGAIN.
    EXPECT_EQ(-EINVAL, s.dequeue(&b));
    // Streaming again works on the same descriptor.
    ASSERT_EQ(0, s.queue(0));
    // STREAMOFF took every buffer out of the queue, so one had to be queued again for the next
    // fill to find.
    ASSERT_EQ(0, s.stream_on());
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    EXPECT_EQ(POLLIN, poll_revents(s.fd));
    ASSERT_EQ(0, s.dequeue(&b));
    EXPECT_EQ(0u, b.sequence);  // the sequence restarts with the stream
}

TEST_F(Streaming, NonBlockingChoiceSurvivesBackingChanges) {
    Stream s;
    ASSERT_EQ(0, s.open_fd("/dev/video0", O_RDWR | O_CLOEXEC));  // blocking
    ASSERT_EQ(0, s.request(2));
    ASSERT_EQ(0, s.queue(0));
    ASSERT_EQ(0, fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK));
    // O_NONBLOCK was added by fcntl after the open, and it must still hold once streaming starts,
    // together with the close-on-exec flag from the open.
    ASSERT_EQ(0, s.stream_on());
    EXPECT_TRUE(fcntl(s.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(s.fd, F_GETFD) & FD_CLOEXEC);
    v4l2_buffer b;
    EXPECT_EQ(-EAGAIN, s.dequeue(&b));  // would block forever otherwise
}

// One frame setting and the record DQBUF must give for it. The expected values are 64 bits wide so
// that -1 can mean "default" while the whole 32-bit range stays usable: an index of 0xffffffff is
// 4294967295 here, not -1.
struct FrameCase {
    const char* what;
    void (*setup)(fake_v4l2_frame*);
    int64_t bytesused;  // -1: the full image
    // Added to the mapped and monotonic-timestamp flags that every case expects.
    uint32_t extra_flags;
    int64_t index;   // -1: the real index
    int64_t tv_sec;  // -1: monotonic now
    int64_t tv_usec;
};

TEST_F(Streaming, DequeuedRecordCarriesTheConfiguredFrame) {
    const FrameCase cases[] = {
        {"default", [](fake_v4l2_frame*) {}, -1, 0, -1, -1, 0},
        {"short by 100", [](fake_v4l2_frame* f) { f->short_by = 100; }, 614300, 0, -1, -1, 0},
        {"explicit", [](fake_v4l2_frame* f) { f->bytesused = 10; }, 10, 0, -1, -1, 0},
        {"beyond the buffer", [](fake_v4l2_frame* f) { f->bytesused = 1 << 30; }, 1 << 30, 0, -1,
         -1, 0},
        {"chosen timestamp",
         [](fake_v4l2_frame* f) {
             // The two time fields are used as the frame's stamp only along with this flag; the
             // other cases expect the time of the fill.
             f->has_timestamp = 1;
             f->tv_sec = 12345;
             f->tv_usec = 678901;
         },
         -1, 0, -1, 12345, 678901},
        {"error flag", [](fake_v4l2_frame* f) { f->flags = V4L2_BUF_FLAG_ERROR; }, -1,
         V4L2_BUF_FLAG_ERROR, -1, -1, 0},
        {"index one past", [](fake_v4l2_frame* f) { f->report_index = 4; }, -1, 0, 4, -1, 0},
        {"index far out", [](fake_v4l2_frame* f) { f->report_index = 0xffffffff; }, -1, 0,
         0xffffffff, -1, 0},
    };
    // All cases share one stream, so the sequence runs on and the buffers are used in turn. The
    // case "index one past" is frame 6, which really lies in buffer 6 % 4 = 2 while the record
    // says 4.
    Stream s;
    s.start(4);
    uint32_t seq = 0;
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        fake_v4l2_frame f;
        // Defaults come first, so a case's setup changes only the fields it names.
        fake_v4l2_frame_init(&f);
        c.setup(&f);
        // The clock is read on both sides of the fill, so the stamp can be checked against a range
        // without any tolerance.
        const int64_t before = mono_us();
        ASSERT_EQ(0, fake_v4l2_fill("video0", &f));
        const int64_t after = mono_us();
        v4l2_buffer b;
        ASSERT_EQ(0, s.dequeue(&b));
        EXPECT_EQ(c.bytesused < 0 ? 614400u : uint32_t(c.bytesused), b.bytesused);
        EXPECT_EQ(
            uint32_t(V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | c.extra_flags),
            b.flags);
        EXPECT_EQ(seq, b.sequence);
        EXPECT_EQ(uint32_t(V4L2_FIELD_NONE), b.field);
        if (c.tv_sec >= 0) {
            EXPECT_EQ(c.tv_sec, b.timestamp.tv_sec);
            EXPECT_EQ(c.tv_usec, b.timestamp.tv_usec);
        } else {
            int64_t ts = int64_t(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
            EXPECT_LE(before, ts);
            EXPECT_GE(after, ts);
        }
        // The record names the buffer the fake filled: the oldest queued, in QBUF order.
        const uint32_t real_index = seq % 4;
        EXPECT_EQ(c.index < 0 ? real_index : uint32_t(c.index), b.index);
        uint32_t pattern_seq = 0;
        // The pattern fills the whole buffer whatever bytesused claims, so the check uses the real
        // size. With a claim of 1 << 30 it would otherwise read far past the mapping.
        EXPECT_EQ(-1, fake_v4l2_pattern_check(s.maps[real_index], 614400, &pattern_seq));
        EXPECT_EQ(seq, pattern_seq);
        // The buffer goes back by its real index, because the reported one may be made up.
        ASSERT_EQ(0, s.queue(real_index));
        ++seq;
    }
    EXPECT_EQ(int64_t(seq), st("video0", FAKE_V4L2_FRAMES_FILLED));
}

TEST_F(Streaming, FrameDataReplacesThePatternAndTheNodeSettingApplies) {
    Stream s;
    s.start(2);
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    fake_v4l2_frame f;
    fake_v4l2_frame_init(&f);
    f.data = bytes;
    f.data_len = sizeof bytes;
    // short_by is taken from the full image size: 614400 - (614400 - 5) leaves a bytesused of 5,
    // the length of the data.
    f.short_by = 614400 - 5;
    // Set on the node, the frame applies to each fill that passes no frame of its own, until a
    // null pointer restores the default.
    ASSERT_EQ(0, fake_v4l2_set_frame("video0", &f));
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    v4l2_buffer b;
    ASSERT_EQ(0, s.dequeue(&b));
    EXPECT_EQ(5u, b.bytesused);
    EXPECT_EQ(0, memcmp(s.maps[b.index], bytes, 5));
    EXPECT_EQ(0, s.maps[b.index][5]);
    // The last byte is checked too, to show that the zeroing reaches the end of the buffer.
    EXPECT_EQ(0, s.maps[b.index][614399]);
    ASSERT_EQ(0, fake_v4l2_set_frame("video0", nullptr));
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    ASSERT_EQ(0, s.dequeue(&b));
    EXPECT_EQ(614400u, b.bytesused);
    EXPECT_EQ(-1, fake_v4l2_pattern_check(s.maps[b.index], b.bytesused, nullptr));
}

// Padded rows: bytesperline and sizeimage grow; each row holds the packed pattern's row, followed
// by pad bytes; the field order set is the one S_FMT and DQBUF answer.
TEST_F(Streaming, RowPaddingAndFieldOrderReachFormatAndBuffers) {
    ASSERT_EQ(0, fake_v4l2_set_row_padding("video0", 16));
    ASSERT_EQ(0, fake_v4l2_set_field("video0", V4L2_FIELD_ALTERNATE));
    Stream s;
    s.start(2);
    v4l2_format g = yuyv(0, 0);
    ASSERT_EQ(0, xioctl(s.fd, VIDIOC_G_FMT, &g));
    // A row is 640 * 2 = 1280 bytes of pixels plus 16 of padding, 1296 in all, and 480 such rows
    // make 622080 bytes.
    EXPECT_EQ(1296u, g.fmt.pix.bytesperline);
    EXPECT_EQ(1296u * 480, g.fmt.pix.sizeimage);
    EXPECT_EQ(uint32_t(V4L2_FIELD_ALTERNATE), g.fmt.pix.field);
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    v4l2_buffer b;
    ASSERT_EQ(0, s.dequeue(&b));
    EXPECT_EQ(1296u * 480, b.bytesused);
    EXPECT_EQ(uint32_t(V4L2_FIELD_ALTERNATE), b.field);
    std::vector<uint8_t> packed;
    // The pattern runs on from row to row as if there were no padding, so the rows are joined
    // without it before the check.
    for (uint32_t y = 0; y < 480; ++y) {
        const uint8_t* row = s.maps[b.index] + y * 1296;
        packed.insert(packed.end(), row, row + 1280);
        for (int i = 1280; i < 1296; ++i) ASSERT_EQ(0xEE, row[i]) << "row " << y;
    }
    EXPECT_EQ(-1, fake_v4l2_pattern_check(packed.data(), packed.size(), nullptr));
    // Read as packed data the buffer must fail: at offset 1280 the pattern for sequence 0 wants
    // 1280 % 251 = 25 but finds the pad byte 0xEE.
    EXPECT_NE(-1, fake_v4l2_pattern_check(s.maps[b.index], packed.size(), nullptr));
    EXPECT_EQ(-EINVAL, fake_v4l2_set_row_padding("video0", 4097));
    EXPECT_EQ(-EINVAL, fake_v4l2_set_field("video0", 99));
}

TEST(Threads, TheNthThreadStartFailsOnceWithTheChosenError) {
    auto start = [] {
        pthread_t t;
        const int r = pthread_create(
            &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
        // pthread_create returns its error directly and leaves no valid thread on failure, so only
        // a successful start may be joined.
        if (r == 0) pthread_join(t, nullptr);
        return r;
    };
    // The count starts from this call: the second start fails, and the third works again without
    // any clearing.
    ASSERT_EQ(0, fake_v4l2_fail_thread_start(2, EAGAIN));
    EXPECT_EQ(0, start());
    EXPECT_EQ(EAGAIN, start());
    EXPECT_EQ(0, start());
    ASSERT_EQ(0, fake_v4l2_fail_thread_start(1, EPERM));
    ASSERT_EQ(0, fake_v4l2_fail_thread_start(0, 0));  // cleared
    EXPECT_EQ(0, start());
    ASSERT_EQ(0, fake_v4l2_fail_thread_start(1, EPERM));
    fake_v4l2_reset();  // so does a reset
    EXPECT_EQ(0, start());
    // Zero is accepted only together with error 0, as the clearing call; with a real error it
    // names no thread.
    EXPECT_EQ(-EINVAL, fake_v4l2_fail_thread_start(0, EAGAIN));
    EXPECT_EQ(-EINVAL, fake_v4l2_fail_thread_start(1, -1));
}

TEST_F(Streaming, PayloadsAreTakenInTurnEachWithItsOwnBytesused) {
    Stream s;
    s.start(2);
    const uint8_t a[] = {0xFF, 0xD8, 1, 2, 3}, b[] = {0xFF, 0xD8, 9};
    const void* data[] = {a, b};
    const size_t lens[] = {sizeof a, sizeof b};
    fake_v4l2_frame f;
    fake_v4l2_frame_init(&f);
    f.flags = V4L2_BUF_FLAG_ERROR;  // the node's frame still applies, but for its bytes
    ASSERT_EQ(0, fake_v4l2_set_frame("video0", &f));
    ASSERT_EQ(0, fake_v4l2_set_payloads("video0", data, lens, 2));
    // Three rounds over two payloads show the wrap: lengths 5, 3 and then 5 again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
        v4l2_buffer got;
        ASSERT_EQ(0, s.dequeue(&got));
        const uint8_t* want = i % 2 == 0 ? a : b;
        const size_t len = lens[i % 2];
        EXPECT_EQ(len, got.bytesused);
        EXPECT_EQ(0, memcmp(s.maps[got.index], want, len));
        EXPECT_EQ(0, s.maps[got.index][len]);  // the rest of the buffer is zeroed
        EXPECT_TRUE(got.flags & V4L2_BUF_FLAG_ERROR);
        // There are only two buffers for three fills, so each has to go back.
        ASSERT_EQ(0, s.queue(got.index));
    }
    // A null list is refused while the count is 1, but with a count of 0 it clears the payloads.
    EXPECT_EQ(-EINVAL, fake_v4l2_set_payloads("video0", nullptr, lens, 1));
    ASSERT_EQ(0, fake_v4l2_set_payloads("video0", nullptr, nullptr, 0));
    // Clearing the payloads leaves the node's frame with its error flag in place, so it is cleared
    // separately.
    ASSERT_EQ(0, fake_v4l2_set_frame("video0", nullptr));
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    v4l2_buffer got;
    ASSERT_EQ(0, s.dequeue(&got));
    EXPECT_EQ(614400u, got.bytesused);
    EXPECT_EQ(-1, fake_v4l2_pattern_check(s.maps[got.index], got.bytesused, nullptr));
}

TEST(Pattern, LayoutIsTheDocumentedOneAndCorruptionIsFound) {
    std::vector<uint8_t> p(1000);
    fake_v4l2_pattern_fill(p.data(), p.size(), 0x01020304, V4L2_PIX_FMT_NV12);
    // Header: "FV4L", sequence LE, ~sequence LE, fourcc LE; then (i % 251 + sequence) mod 256.
    const uint8_t head[16] = {'F',  'V',  '4',  'L',  4,   3,   2,   1,
                              0xfb, 0xfc, 0xfd, 0xfe, 'N', 'V', '1', '2'};
    EXPECT_EQ(0, memcmp(p.data(), head, 16));
    // The offsets sit around the wrap at 251. With a low sequence byte of 4, offset 250 holds 254,
    // 251 holds 4 and 252 holds 5.
    for (size_t i : {16u, 250u, 251u, 252u, 999u}) EXPECT_EQ(uint8_t(i % 251 + 0x04), p[i]) << i;
    uint32_t seq = 0;
    EXPECT_EQ(-1, fake_v4l2_pattern_check(p.data(), p.size(), &seq));
    EXPECT_EQ(0x01020304u, seq);
    p[777] ^= 1;
    // The result is the offset of the first bad byte.
    EXPECT_EQ(777, fake_v4l2_pattern_check(p.data(), p.size(), nullptr));
    p[777] ^= 1;
    p[9] ^= 1;  // the complement no longer matches
    // A damaged sequence or complement is reported at 4, where the sequence field begins, and not
    // at the changed byte 9, since the check cannot tell which half is wrong.
    EXPECT_EQ(4, fake_v4l2_pattern_check(p.data(), p.size(), nullptr));
    // Fifteen bytes cannot hold the 16-byte header, so the check fails at offset 0.
    EXPECT_EQ(0, fake_v4l2_pattern_check(p.data(), 15, nullptr));
    std::vector<uint8_t> shifted(p.begin() + 1, p.end());  // a buffer read one byte off
    EXPECT_EQ(0, fake_v4l2_pattern_check(shifted.data(), shifted.size(), nullptr));
}

TEST_F(Streaming, FillNeedsAStreamAndAQueuedBuffer) {
    Stream s;
    ASSERT_EQ(0, s.open_fd());
    ASSERT_EQ(0, s.request(2));
    ASSERT_EQ(0, s.queue(0));
    // A queued buffer is not enough: without STREAMON the fill is refused with EINVAL.
    EXPECT_EQ(-EINVAL, fake_v4l2_fill("video0", nullptr));
    ASSERT_EQ(0, s.stream_on());
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    // The only queued buffer is already done. EAGAIN tells a caller to retry after a QBUF, which
    // the racing filler further down relies on.
    EXPECT_EQ(-EAGAIN, fake_v4l2_fill("video0", nullptr));
    EXPECT_EQ(1, st("video0", FAKE_V4L2_SEQUENCE));  // nothing used up by the refusal
    EXPECT_EQ(-ENOENT, fake_v4l2_fill("video5", nullptr));
}

TEST_F(Streaming, BlockingDequeueWaitsForAFrameOrTheEndOfTheStream) {
    Stream s;
    ASSERT_EQ(0, s.open_fd("/dev/video0", O_RDWR));
    ASSERT_EQ(0, s.request(2));
    ASSERT_EQ(0, s.queue(0));
    // With two buffers queued, one is still waiting during the second dequeue, so that call blocks
    // on a live stream until STREAMOFF ends it.
    ASSERT_EQ(0, s.queue(1));
    ASSERT_EQ(0, s.stream_on());
    std::thread filler([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fake_v4l2_fill("video0", nullptr);
    });
    v4l2_buffer b;
    EXPECT_EQ(0, s.dequeue(&b));
    filler.join();
    EXPECT_EQ(0u, b.sequence);

    std::thread stopper([&s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.stream_off();
    });
    EXPECT_EQ(-EINVAL, s.dequeue(&b));  // vb2: the stream ended while waiting
    stopper.join();
}

TEST_F(Streaming, StreamoffWakesAThreadBlockedInPoll) {
    Stream s;
    s.start(2);
    std::atomic<int> revents{-1};
    std::thread poller([&] { revents = poll_revents(s.fd, POLLIN, 10000); });
    // A poller that starts late still gets POLLERR, because a stopped queue reports it at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, s.stream_off());
    poller.join();
    EXPECT_TRUE(revents & POLLERR) << revents;
}

// Collects frames from a capture loop like the library's: poll, DQBUF, check, QBUF.
// Only a hang ends at the deadline: under ThreadSanitizer, on two cores that other threads of the
// test keep busy, 300 frames have taken more than 10 s.
constexpr auto kHangBound = std::chrono::seconds(120);

// Returns the sequence numbers in dequeue order. The list is shorter than asked for when the
// deadline passes, so callers check its size before they index it. Without requeue, each frame
// taken leaves the driver one buffer fewer.
std::vector<uint32_t> capture(Stream& s, size_t frames, bool requeue) {
    std::vector<uint32_t> seqs;
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (seqs.size() < frames && std::chrono::steady_clock::now() < deadline) {
        // The short timeout brings the loop back to its deadline check even when no frame arrives.
        if (!(poll_revents(s.fd, POLLIN, 100) & POLLIN)) continue;
        v4l2_buffer b;
        if (s.dequeue(&b) != 0) continue;
        uint32_t seq = ~0u;
        EXPECT_EQ(-1, fake_v4l2_pattern_check(s.maps[b.index], b.bytesused, &seq));
        EXPECT_EQ(b.sequence, seq);
        seqs.push_back(b.sequence);
        if (requeue) s.queue(b.index);
    }
    return seqs;
}

TEST_F(Streaming, DriverThreadFillsAtTheChosenRateAndDropsWhenStarved) {
    ASSERT_EQ(0, fake_v4l2_set_rate("video0", 200));
    Stream s;
    s.start(3);
    std::vector<uint32_t> seqs = capture(s, 6, true);
    ASSERT_EQ(6u, seqs.size());
    // The numbers must rise but may skip, since the driver can drop a frame while the reader is
    // slow.
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]);

    // Stop giving buffers back: the driver soon has nowhere to write and drops frames. Counted
    // from here: a reader slowed down (sanitizers, a loaded host) may already have let the
    // driver drop one while all three buffers waited filled, with a number before the held ones.
    const auto dropped_before = st("video0", FAKE_V4L2_FRAMES_DROPPED);
    std::vector<uint32_t> held = capture(s, 3, false);
    ASSERT_EQ(3u, held.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (st("video0", FAKE_V4L2_FRAMES_DROPPED) < dropped_before + 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(st("video0", FAKE_V4L2_FRAMES_DROPPED), dropped_before + 2);
    // The caller holds all three buffers at this point, so every index can be queued.
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0, s.queue(i));
    std::vector<uint32_t> after = capture(s, 1, true);
    ASSERT_EQ(1u, after.size());
    // If the last held frame were 10 and the two drops took 11 and 12, the next one filled would
    // be 13 or later.
    EXPECT_GE(after[0], held.back() + 3);  // the dropped frames used up their numbers
    ASSERT_EQ(0, fake_v4l2_set_rate("video0", 0));
}

TEST_F(Streaming, DriverThreadCanFollowTheNegotiatedRate) {
    // A rate of -1 takes the speed from the interval set with S_PARM below, here 1/60 of a second
    // per frame, instead of a fixed number.
    ASSERT_EQ(0, fake_v4l2_set_rate("video0", -1));
    Stream s;
    ASSERT_EQ(0, s.open_fd());
    ASSERT_EQ(0, s.set_format(320, 180));
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = {1, 60};
    ASSERT_EQ(0, xioctl(s.fd, VIDIOC_S_PARM, &p));
    ASSERT_EQ(0, s.request(4));
    for (uint32_t i = 0; i < 4; ++i) {
        // capture reads the pattern through the mappings, so each buffer must be mapped as well as
        // queued.
        ASSERT_EQ(0, s.map(i));
        ASSERT_EQ(0, s.queue(i));
    }
    ASSERT_EQ(0, s.stream_on());
    EXPECT_EQ(3u, capture(s, 3, true).size());
    ASSERT_EQ(0, fake_v4l2_set_rate("video0", 0));
}

TEST_F(Streaming, CaptureThreadRacingFillsSeesEveryFrameOnceInOrder) {
    constexpr uint32_t kFrames = 300;
    Stream s;
    s.start(4);
    std::atomic<bool> stop{false};
    std::thread filler([&] {
        uint32_t filled = 0;
        const auto deadline = std::chrono::steady_clock::now() + kHangBound;
        // Only successful fills count, so exactly kFrames are made unless time runs out. The stop
        // flag ends the loop early if the reader has given up.
        while (filled < kFrames && !stop && std::chrono::steady_clock::now() < deadline) {
            // A fill fails while no buffer is queued. It uses up no sequence number, so retrying
            // leaves no gap.
            int r = fake_v4l2_fill("video0", nullptr);
            if (r == 0)
                ++filled;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    std::thread observer([&] {
        // Each query is consistent on its own (two queries are not one snapshot).
        while (!stop) {
            // Only upper bounds can be checked here, as buffers keep moving between queued, done
            // and the caller while the other threads run.
            EXPECT_LE(st("video0", FAKE_V4L2_QUEUED), 4);
            EXPECT_LE(st("video0", FAKE_V4L2_DONE), 4);
            EXPECT_EQ(4, st("video0", FAKE_V4L2_BUFFERS));
            EXPECT_EQ(1, st("video0", FAKE_V4L2_STREAMING));
            // A pause: back-to-back queries starve the two threads under test of the lock.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<uint32_t> seqs = capture(s, kFrames, true);
    // The observer loops until this is set, so it has to come before the joins.
    stop = true;
    filler.join();
    observer.join();
    ASSERT_EQ(kFrames, seqs.size());
    // Equality with the position rules out lost, repeated and reordered frames all at once.
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(i, seqs[i]);
    EXPECT_EQ(int64_t(kFrames), st("video0", FAKE_V4L2_FRAMES_FILLED));
    // POLLIN was never spurious: every DQBUF made after it succeeded.
    EXPECT_EQ(int64_t(kFrames), fake_v4l2_calls("video0", FAKE_V4L2_CALL_DQBUF));
}

TEST_F(Streaming, SetSequenceJumpsAndWrapsTheCounterUntilTheNextStreamon) {
    EXPECT_EQ(-EINVAL, fake_v4l2_set_sequence("video0", 5));  // not streaming
    EXPECT_EQ(-ENOENT, fake_v4l2_set_sequence("nope", 5));
    Stream s;
    s.start(4);
    v4l2_buffer b;
    // The counter starts at 0, is moved to 0xfffffffe, counts on to 0xffffffff and wraps to 0, and
    // is then moved to 7. Only the two jumps call set_sequence.
    const uint32_t expected[] = {0, 0xfffffffeu, 0xffffffffu, 0u, 7u};
    for (uint32_t want : expected) {
        if (want == 0xfffffffeu || want == 7u) {
            ASSERT_EQ(0, fake_v4l2_set_sequence("video0", want));
        }
        ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
        ASSERT_EQ(0, s.dequeue(&b));
        EXPECT_EQ(want, b.sequence);
        uint32_t in_pattern = 0;
        EXPECT_EQ(-1, fake_v4l2_pattern_check(s.maps[b.index], s.lengths[b.index], &in_pattern));
        EXPECT_EQ(want, in_pattern);
        // Five frames pass through four buffers, so each has to go back.
        ASSERT_EQ(0, s.queue(b.index));
    }
    ASSERT_EQ(0, s.stream_off());
    ASSERT_EQ(0, s.stream_on());
    // The counter stood at 8 after the frame numbered 7; the new stream starts from 0 again.
    EXPECT_EQ(0, st("video0", FAKE_V4L2_SEQUENCE));
}

TEST_F(Streaming, StreamErrorFailsDequeueAndQueueWithEioUntilStreamoff) {
    EXPECT_EQ(-EINVAL, fake_v4l2_stream_error("video0"));  // not streaming
    Stream s;
    s.start(4);
    v4l2_buffer b;
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    // Taking the only done frame first makes poll report nothing, so the POLLIN seen after the
    // error can come only from the error.
    ASSERT_EQ(0, s.dequeue(&b));
    EXPECT_EQ(0, poll_revents(s.fd));
    ASSERT_EQ(0, fake_v4l2_stream_error("video0"));
    EXPECT_NE(0, poll_revents(s.fd) & POLLIN) << "pollers wake at once, as vb2_queue_error does";
    // Three buffers are still queued, yet the error wins over EAGAIN.
    EXPECT_EQ(-EIO, s.dequeue(&b));
    EXPECT_EQ(-EIO, s.queue(b.index));
    // STREAMOFF clears the error but also empties the queue, so a buffer has to be queued again
    // before the next fill.
    ASSERT_EQ(0, s.stream_off());
    ASSERT_EQ(0, s.queue(b.index));
    ASSERT_EQ(0, s.stream_on());
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    EXPECT_EQ(0, s.dequeue(&b));
}

}  // namespace
}  // namespace fvt
