// Unplug and replug as the real kernel does them (see the measured notes), and reset.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/select.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "helpers.h"

namespace fvt {
namespace {

using Hotplug = FakeTest;

// Checks what open descriptors, mappings, /dev entries and inotify watches report once a fake V4L2
// node is unplugged, replugged or reset. The tests first open what they want to observe, then
// remove the node through a fake_v4l2 call, and then look at both sides: the descriptor the caller
// still holds and the node's own counters. expect_dead is the shared yardstick for a descriptor
// whose node is gone, and it needs neither buffers nor a stream on it. A plain unplug, one that
// keeps the node and one that drains differ in when that state starts and in what open answers
// meanwhile.
void expect_dead(int fd) {
    // POLLPRI|POLLERR|POLLHUP and never POLLIN, as v4l2 core reports an unregistered node
    // (measured on vivid); select then sees the descriptor readable and exceptional.
    EXPECT_EQ(POLLERR | POLLHUP, poll_revents(fd, POLLIN));
    // poll reports POLLERR and POLLHUP whether or not they were asked for, but POLLPRI only on
    // request, so the same descriptor shows one bit more here.
    EXPECT_EQ(POLLPRI | POLLERR | POLLHUP, poll_revents(fd, POLLIN | POLLPRI));
    for (int call = 0; call < 2; ++call) {  // measured: on every call, not once
        fd_set r, e;
        FD_ZERO(&r);
        FD_ZERO(&e);
        FD_SET(fd, &r);
        FD_SET(fd, &e);
        timeval tv{0, 0};
        // select counts set bits over all sets, not descriptors, so one descriptor that is both
        // readable and exceptional gives 2.
        EXPECT_EQ(2, select(fd + 1, &r, nullptr, &e, &tv));
        EXPECT_TRUE(FD_ISSET(fd, &r));
        EXPECT_TRUE(FD_ISSET(fd, &e));
    }
    v4l2_buffer b = buf(0);
    // ENODEV has to win over what a live queue would answer, such as EINVAL or EAGAIN, because
    // callers also pass descriptors that never requested a buffer.
    EXPECT_EQ(-ENODEV, xioctl(fd, VIDIOC_DQBUF, &b));
    EXPECT_EQ(-ENODEV, xioctl(fd, VIDIOC_QBUF, &b));
    EXPECT_EQ(-ENODEV, xioctl(fd, VIDIOC_QUERYBUF, &b));
    v4l2_capability cap{};
    EXPECT_EQ(-ENODEV, xioctl(fd, VIDIOC_QUERYCAP, &cap));
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(-ENODEV, xioctl(fd, VIDIOC_STREAMOFF, &type));
    v4l2_format f = yuyv(640, 480);
    EXPECT_EQ(-ENODEV, xioctl(fd, VIDIOC_S_FMT, &f));
    EXPECT_EQ(MAP_FAILED, mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    // mmap reports only MAP_FAILED, so the reason has to be read from errno before another call
    // can overwrite it.
    EXPECT_EQ(ENODEV, errno);
}

TEST_F(Hotplug, UnplugWhileStreamingKillsTheDescriptorAsTheKernelDoes) {
    Stream s;
    s.start(4);
    // One fill leaves three buffers queued and one done, so the zero counts below prove that the
    // unplug emptied both lists.
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    ASSERT_EQ(0, fake_v4l2_unplug("video0", 0));
    expect_dead(s.fd);
    // The /dev entry is gone, hence ENOENT. An unplug that keeps the node gives ENODEV here
    // instead.
    EXPECT_EQ(-ENOENT, open_node("/dev/video0"));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_PLUGGED));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_STREAMING));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_BUFFERS));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_QUEUED));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_DONE));
    EXPECT_EQ(-ENODEV, fake_v4l2_fill("video0", nullptr));
    // What the caller holds stays its own to release.
    EXPECT_EQ(1, st("video0", FAKE_V4L2_OPEN_FDS));
    // The four mappings outlive the node; they are counted until stop releases them.
    EXPECT_EQ(4, st("video0", FAKE_V4L2_MAPPINGS));
    // The fill went to buffer 0, the oldest queued, and -1 means no bad byte was found. So the 640
    // * 480 * 2 = 614400 bytes stay readable and unchanged after the unplug.
    EXPECT_EQ(-1, fake_v4l2_pattern_check(s.maps[0], 614400, nullptr));
    s.stop();
    EXPECT_EQ(0, st("video0", FAKE_V4L2_OPEN_FDS));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_MAPPINGS));
    EXPECT_EQ(-EALREADY, fake_v4l2_unplug("video0", 0));
}

TEST_F(Hotplug, UnplugKillsEveryDescriptorOfTheNodeOnly) {
    ASSERT_EQ(0, fake_v4l2_add_node("video2"));
    // This descriptor has no buffers and no stream, so it shows that the unplug reaches every open
    // descriptor and not just the one streaming.
    Fd idle(open("/dev/video0", O_RDWR));
    Fd other(open("/dev/video2", O_RDWR));
    Stream s;
    s.start(2);
    ASSERT_EQ(0, fake_v4l2_unplug("video0", 0));
    expect_dead(idle.get());
    expect_dead(s.fd);
    v4l2_capability cap{};
    EXPECT_EQ(0, xioctl(other.get(), VIDIOC_QUERYCAP, &cap));
    // POLLERR alone is the answer of a live node without a stream; a dead one would add POLLHUP.
    EXPECT_EQ(POLLERR, poll_revents(other.get()));
}

TEST_F(Hotplug, UnplugWakesAThreadBlockedInPoll) {
    Stream s;
    s.start(2);
    std::atomic<int> revents{-1};
    std::thread poller([&] { revents = poll_revents(s.fd, POLLIN, 10000); });
    // The sleep gives the poller time to block. Should it arrive late, poll finds the node already
    // gone and returns the same bits, so the expected value does not depend on timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, fake_v4l2_unplug("video0", 0));
    poller.join();
    EXPECT_EQ(POLLERR | POLLHUP, revents);
}

TEST_F(Hotplug, UnplugWakesABlockingDequeueWithEnodev) {
    Stream s;
    // Stream::start gives a descriptor whose DQBUF answers EAGAIN, so the steps are written out
    // here to get a blocking one.
    ASSERT_EQ(0, s.open_fd("/dev/video0", O_RDWR));
    ASSERT_EQ(0, s.request(2));
    ASSERT_EQ(0, s.queue(0));
    ASSERT_EQ(0, s.stream_on());
    std::thread unplugger([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fake_v4l2_unplug("video0", 0);
    });
    v4l2_buffer b;
    // A buffer is queued but nothing fills it, so only the unplug can end this wait.
    EXPECT_EQ(-ENODEV, s.dequeue(&b));
    unplugger.join();
}

// An inotify record in a form that can be compared and printed. The name is copied, because
// drain_events reuses its buffer on the next read.
struct Event {
    int wd;
    uint32_t mask;
    std::string name;
    bool operator==(const Event& o) const { return wd == o.wd && mask == o.mask && name == o.name; }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{wd " << e.wd << ", mask " << std::hex << e.mask << std::dec << ", " << e.name
              << "}";
}

// Reads until nothing is left and returns the events in arrival order. The descriptor must be
// non-blocking, or the last read would wait instead of ending the loop.
std::vector<Event> drain_events(int ifd) {
    std::vector<Event> out;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(ifd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<inotify_event*>(buf + off);
            out.push_back({ev->wd, ev->mask, ev->len ? ev->name : ""});
            // Records vary in length, as len counts the name with its zero padding. With a 16-byte
            // header and "video0" padded to 16 bytes, the next record starts 32 bytes on.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return out;
}

TEST_F(Hotplug, DevWatchSeesTheNodeLeaveAndReturnAndSysfsStaysSilent) {
    Fd ifd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(ifd.get(), 0);
    const int sys = inotify_add_watch(ifd.get(), "/sys/class/video4linux", IN_CREATE | IN_DELETE);
    const int dev = inotify_add_watch(ifd.get(), "/dev", IN_CREATE | IN_DELETE | IN_ATTRIB);
    ASSERT_GE(sys, 0);
    ASSERT_GE(dev, 0);
    EXPECT_EQ(2, st(nullptr, FAKE_V4L2_WATCHES));

    ASSERT_EQ(0, fake_v4l2_unplug("video0", 0));
    // Order and exact masks matter: the attribute change comes before the delete, and any event
    // from the sysfs watch would make the lists differ.
    EXPECT_EQ((std::vector<Event>{{dev, IN_ATTRIB, "video0"}, {dev, IN_DELETE, "video0"}}),
              drain_events(ifd.get()));
    ASSERT_EQ(0, fake_v4l2_replug("video0"));
    EXPECT_EQ((std::vector<Event>{{dev, IN_CREATE, "video0"}, {dev, IN_ATTRIB, "video0"}}),
              drain_events(ifd.get()));

    // The sysfs watch is real: it reports what a test writes there itself, and nothing else.
    const std::string marker = std::string(fake_v4l2_sysfs_dir()) + "/video0";
    Fd made(open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_GE(made.get(), 0);
    EXPECT_EQ((std::vector<Event>{{sys, IN_CREATE, "video0"}}), drain_events(ifd.get()));

    ASSERT_EQ(0, inotify_rm_watch(ifd.get(), sys));
    EXPECT_EQ(1, st(nullptr, FAKE_V4L2_WATCHES));
    // Closing the inotify descriptor drops the remaining /dev watch without an inotify_rm_watch.
    ifd.reset();
    EXPECT_EQ(0, st(nullptr, FAKE_V4L2_WATCHES));
}

TEST_F(Hotplug, DisconnectKillsTheStreamButLeavesTheNodeAndRaisesNoEvent) {
    Fd ifd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(inotify_add_watch(ifd.get(), "/dev", IN_CREATE | IN_DELETE | IN_ATTRIB), 0);
    Stream s;
    s.start(2);
    // Keeping the node kills the open descriptors but leaves the /dev entry, so a program that
    // watches the directory is told nothing.
    ASSERT_EQ(0, fake_v4l2_unplug("video0", FAKE_V4L2_UNPLUG_KEEP_NODE));
    expect_dead(s.fd);
    EXPECT_TRUE(drain_events(ifd.get()).empty());
    DIR* d = opendir("/dev");
    ASSERT_NE(nullptr, d);
    bool listed = false;
    while (dirent* e = readdir(d)) listed |= strcmp(e->d_name, "video0") == 0;
    closedir(d);
    EXPECT_TRUE(listed);
    EXPECT_EQ(-ENODEV, open_node("/dev/video0"));
    // Replug works although the dead descriptor is still open, and as the entry never left /dev
    // there is no create event either.
    ASSERT_EQ(0, fake_v4l2_replug("video0"));
    EXPECT_TRUE(drain_events(ifd.get()).empty());
    Fd again(open("/dev/video0", O_RDWR));
    EXPECT_GE(again.get(), 0);
}

TEST_F(Hotplug, ADisconnectedNodeComesBackWhenItsLastDescriptorCloses) {
    Fd ifd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(inotify_add_watch(ifd.get(), "/dev", IN_CREATE | IN_DELETE | IN_ATTRIB), 0);
    Stream s;
    s.start(2);
    // This must be opened before the unplug, since opening fails with ENODEV afterwards. It keeps
    // the node disconnected after the stream has closed its own descriptor.
    Fd other(open("/dev/video0", O_RDWR));
    ASSERT_GE(other.get(), 0);
    ASSERT_EQ(0, fake_v4l2_unplug("video0", FAKE_V4L2_UNPLUG_KEEP_NODE));
    s.stop();
    EXPECT_EQ(-ENODEV, open_node("/dev/video0")) << "another descriptor is still open";
    other.reset();
    // The last close alone brought the node back, which is why the explicit replug at the end
    // answers EALREADY.
    EXPECT_EQ(1, st("video0", FAKE_V4L2_PLUGGED));
    Fd again(open("/dev/video0", O_RDWR));
    EXPECT_GE(again.get(), 0);
    EXPECT_EQ(0, st("video0", FAKE_V4L2_BUFFERS));
    EXPECT_TRUE(drain_events(ifd.get()).empty()) << "vivid's reconnect raises no event";
    EXPECT_EQ(-EALREADY, fake_v4l2_replug("video0"));
}

TEST_F(Hotplug, ReplugGivesAFreshDeviceAndOldDescriptorsStayDead) {
    const char card[] = "Replugged";
    ASSERT_EQ(0, fake_v4l2_set_card("video0", card, sizeof card - 1));
    Stream old;
    ASSERT_EQ(0, old.open_fd());
    // A width other than the default 640 is needed to tell below that the replug restored the
    // default.
    ASSERT_EQ(0, old.set_format(320, 180));
    ASSERT_EQ(0, fake_v4l2_unplug("video0", 0));
    ASSERT_EQ(0, fake_v4l2_replug("video0"));
    EXPECT_EQ(-EALREADY, fake_v4l2_replug("video0"));
    expect_dead(old.fd);
    EXPECT_EQ(640, st("video0", FAKE_V4L2_WIDTH));  // the format did not survive the unplug
    Stream fresh;
    fresh.start(2);
    v4l2_capability cap{};
    ASSERT_EQ(0, xioctl(fresh.fd, VIDIOC_QUERYCAP, &cap));
    EXPECT_STREQ(card, reinterpret_cast<const char*>(cap.card));  // the configuration did
    ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
    EXPECT_EQ(POLLIN, poll_revents(fresh.fd));
    expect_dead(old.fd);
    // The dead descriptor still counts as open next to the fresh one.
    EXPECT_EQ(2, st("video0", FAKE_V4L2_OPEN_FDS));
}

// One way of unplugging with four buffers queued. The length of want is the number of DQBUF calls
// that still succeed before ENODEV: with one buffer filled and the queued ones flagged, that is 1
// + 3 = 4.
struct DrainCase {
    const char* what;
    int flags;
    uint32_t filled;             // buffers done before the unplug (of 4 queued)
    std::vector<uint32_t> want;  // flags & ERROR of each buffer still dequeued
};

TEST_F(Hotplug, UvcUnplugOrdersDrainBeforeTheNodeDies) {
    const DrainCase cases[] = {
        {"done buffers come out first", FAKE_V4L2_UNPLUG_DRAIN, 2, {0, 0}},
        {"queued ones come back flagged ERROR",
         FAKE_V4L2_UNPLUG_ERROR_QUEUED,
         1,
         {0, V4L2_BUF_FLAG_ERROR, V4L2_BUF_FLAG_ERROR, V4L2_BUF_FLAG_ERROR}},
        {"nothing done: dead at once", FAKE_V4L2_UNPLUG_DRAIN, 0, {}},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A reset forgets the nodes, so video0 has to be added again before each case.
        fake_v4l2_reset();
        ASSERT_EQ(0, fake_v4l2_add_node("video0"));
        Stream s;
        s.start(4);
        for (uint32_t i = 0; i < c.filled; ++i) ASSERT_EQ(0, fake_v4l2_fill("video0", nullptr));
        ASSERT_EQ(0, fake_v4l2_unplug("video0", c.flags));
        // New opens fail at once, even while the old descriptor still has buffers to hand out.
        EXPECT_EQ(-ENOENT, open_node("/dev/video0"));
        for (uint32_t want : c.want) {
            EXPECT_EQ(POLLIN, poll_revents(s.fd));
            v4l2_buffer b;
            ASSERT_EQ(0, s.dequeue(&b));
            EXPECT_EQ(want, b.flags & V4L2_BUF_FLAG_ERROR);
            if (want) {
                EXPECT_EQ(0u, b.bytesused);
            }
            // A buffer taken during the drain cannot go back, so the supply only shrinks until the
            // descriptor is dead.
            EXPECT_EQ(-ENODEV, s.queue(b.index));  // measured: the re-QBUF fails
        }
        expect_dead(s.fd);
        EXPECT_EQ(0, st("video0", FAKE_V4L2_BUFFERS));
        EXPECT_EQ(0, st("video0", FAKE_V4L2_STREAMING));
    }
}

TEST_F(Hotplug, UnplugDuringADriverDrivenCaptureIsSeenByTheCaptureThread) {
    ASSERT_EQ(0, fake_v4l2_set_rate("video0", 500));
    Stream s;
    s.start(4);
    std::atomic<int> frames{0};
    std::atomic<int> ended_with{0};
    std::thread capture([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            short rev = poll_revents(s.fd, POLLIN, 100);
            if (!rev) continue;
            v4l2_buffer b;
            int r = s.dequeue(&b);
            if (r == -EAGAIN) continue;
            if (r != 0) {
                ended_with = r;
                return;
            }
            ++frames;
            // The unplug can fall between DQBUF and QBUF, so the loop has to end here as well as
            // on a failed dequeue.
            if (s.queue(b.index) != 0) {
                ended_with = -ENODEV;
                return;
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Unplugging only after five frames makes sure the capture loop was really running.
    while (frames < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(0, fake_v4l2_unplug("video0", 0));
    capture.join();
    EXPECT_GE(frames, 5);
    EXPECT_EQ(-ENODEV, ended_with);
    ASSERT_EQ(0, fake_v4l2_set_rate("video0", 0));
}

TEST_F(Hotplug, ResetOrphansWhatIsStillOpenAndMakesNewFolders) {
    // Copying the path into a string makes the later comparison one of text, not of pointers.
    const std::string old_dev = fake_v4l2_dev_dir();
    Stream s;
    s.start(2);
    Fd ifd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(inotify_add_watch(ifd.get(), "/dev", IN_CREATE | IN_DELETE), 0);
    // This injected open failure must be forgotten by the reset; otherwise the open after add_node
    // would fail with EACCES.
    ASSERT_EQ(0, fake_v4l2_fail("video0", FAKE_V4L2_CALL_OPEN, 0, EACCES));

    fake_v4l2_reset();
    EXPECT_NE(old_dev, fake_v4l2_dev_dir());
    EXPECT_EQ(-ENOENT, st("video0", FAKE_V4L2_OPEN_FDS));
    // The node's record is gone, so what the caller still holds is counted globally as orphaned
    // until stop releases it.
    EXPECT_EQ(1, st(nullptr, FAKE_V4L2_ORPHAN_FDS));
    EXPECT_EQ(2, st(nullptr, FAKE_V4L2_ORPHAN_MAPPINGS));
    EXPECT_EQ(0, st(nullptr, FAKE_V4L2_WATCHES));
    expect_dead(s.fd);
    // Configuration is forgotten: the same name is a fresh node, and opens again.
    ASSERT_EQ(0, fake_v4l2_add_node("video0"));
    Fd again(open("/dev/video0", O_RDWR));
    EXPECT_GE(again.get(), 0);
    again.reset();
    s.stop();
    EXPECT_EQ(0, st(nullptr, FAKE_V4L2_ORPHAN_FDS));
    EXPECT_EQ(0, st(nullptr, FAKE_V4L2_ORPHAN_MAPPINGS));
}

}  // namespace
}  // namespace fvt
