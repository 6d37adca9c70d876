// What discovery sees: the "/dev" listing, the open entry points, QUERYCAP.
#include <dirent.h>
#include <sys/stat.h>

#include <utility>

#include "helpers.h"

extern "C" {
// These are the glibc entry points that fortified builds call in place of open and openat. They
// take no mode argument, so they serve only opens that create no file. Declaring them here lets
// the tests call them by name, and extern "C" keeps the names unmangled.
int __open_2(const char*, int);
int __open64_2(const char*, int);
int __openat_2(int, const char*, int);
int __openat64_2(int, const char*, int);
}

namespace fvt {
namespace {

using Listing = std::vector<std::pair<std::string, unsigned char>>;

// Reads from the stream's current position to its end and leaves the stream open for the caller. A
// second call on the same stream needs a rewinddir first. A null stream gives an empty listing.
Listing list_dir(DIR* d, bool use64) {
    Listing out;
    if (!d) return out;
    for (;;) {
        const char* name;
        unsigned char type;
        // readdir and readdir64 are separate library symbols, so a test that used one would say
        // nothing about the other.
        if (use64) {
            dirent64* e = readdir64(d);
            if (!e) break;
            name = e->d_name;
            type = e->d_type;
        } else {
            dirent* e = readdir(d);
            if (!e) break;
            name = e->d_name;
            type = e->d_type;
        }
        // The name is copied into a string at once, because the next read may overwrite the entry.
        out.emplace_back(name, type);
    }
    return out;
}

// Opens a new stream for each call, so the result reflects the nodes configured at that moment. If
// the open fails the listing is empty, which differs from a folder without nodes, since that still
// has "." and "..".
Listing list_dev(bool use64 = false) {
    DIR* d = opendir("/dev");
    Listing l = list_dir(d, use64);
    if (d) closedir(d);
    return l;
}

// Returns an empty string when QUERYCAP fails, so comparing with a driver name also checks that
// the ioctl worked.
std::string driver_of(int fd) {
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return "";
    return reinterpret_cast<const char*>(cap.driver);
}

using Discovery = FakeTest;

TEST_F(Discovery, DevListsExactlyTheConfiguredEntriesInOrder) {
    ASSERT_EQ(0, fake_v4l2_add_entry("null", DT_CHR));
    // The name begins like a video node, but the type is a regular file, so a reader has to look
    // beyond the prefix.
    ASSERT_EQ(0, fake_v4l2_add_entry("videodev-notes", DT_REG));
    ASSERT_EQ(0, fake_v4l2_add_node("video2"));
    const Listing want = {{".", DT_DIR},
                          {"..", DT_DIR},
                          {"video0", DT_CHR},
                          {"null", DT_CHR},
                          {"videodev-notes", DT_REG},
                          {"video2", DT_CHR}};
    EXPECT_EQ(want, list_dev(false));
    EXPECT_EQ(want, list_dev(true));
    // The same names really exist in the folder standing for /dev (for inotify).
    struct stat sb {};
    EXPECT_EQ(0, stat((std::string(fake_v4l2_dev_dir()) + "/videodev-notes").c_str(), &sb));
    // A plain entry already holds the name, and nodes and entries share one set of names.
    EXPECT_EQ(-EEXIST, fake_v4l2_add_node("null"));
    EXPECT_EQ(-EINVAL, fake_v4l2_add_node("a/b"));
}

TEST_F(Discovery, UnpluggedNodeLeavesTheListingAndReturnsInItsPlace) {
    ASSERT_EQ(0, fake_v4l2_add_node("video1"));
    ASSERT_EQ(0, fake_v4l2_unplug("video0", 0));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((Listing{{".", DT_DIR}, {"..", DT_DIR}, {"video1", DT_CHR}}), list_dev());
    // video0 comes back ahead of video1, so a replug restores the old position and does not append
    // the node.
    ASSERT_EQ(0, fake_v4l2_replug("video0"));
    EXPECT_EQ((Listing{{".", DT_DIR}, {"..", DT_DIR}, {"video0", DT_CHR}, {"video1", DT_CHR}}),
              list_dev());
}

TEST_F(Discovery, RewinddirRereadsTheCurrentListing) {
    DIR* d = opendir("/dev");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(3u, list_dir(d, false).size());
    ASSERT_EQ(0, fake_v4l2_add_node("video4"));
    // The stream stands at its end after the first pass. Rewinding makes the second pass start
    // over and pick up video4, so the count goes from 3 (".", "..", "video0") to 4.
    rewinddir(d);
    EXPECT_EQ(4u, list_dir(d, false).size());
    closedir(d);
}

TEST_F(Discovery, DevOpenedAsAFolderListsAndOpensTheFakeNodes) {
    ASSERT_EQ(0, fake_v4l2_add_entry("null", DT_CHR));
    Fd dir(open("/dev", O_RDONLY | O_DIRECTORY));
    ASSERT_GE(dir.get(), 0);
    // The relative name is resolved against the descriptor of the faked folder, so openat has to
    // recognise that descriptor as /dev.
    Fd node(openat(dir.get(), "video0", O_RDWR));
    ASSERT_GE(node.get(), 0);
    EXPECT_EQ("fake_v4l2", driver_of(node.get()));
    // A listed name that is not a node is the real device of that name.
    Fd null(openat(dir.get(), "null", O_WRONLY));
    ASSERT_GE(null.get(), 0);
    EXPECT_EQ(3, write(null.get(), "abc", 3));
    // fdopendir takes over the descriptor and closedir closes it. Releasing it from dir first
    // prevents a second close when dir goes out of scope.
    int raw = dir.release();
    DIR* d = fdopendir(raw);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ((Listing{{".", DT_DIR}, {"..", DT_DIR}, {"video0", DT_CHR}, {"null", DT_CHR}}),
              list_dir(d, false));
    closedir(d);
}

TEST_F(Discovery, EveryOpenEntryPointReachesTheFake) {
    using Opener = int (*)();
    // The lambdas capture nothing, so they convert to plain function pointers and give the
    // differing signatures one common shape.
    const std::pair<const char*, Opener> openers[] = {
        {"open", [] { return open("/dev/video0", O_RDWR); }},
        {"open64", [] { return open64("/dev/video0", O_RDWR); }},
        {"openat", [] { return openat(AT_FDCWD, "/dev/video0", O_RDWR); }},
        {"openat64", [] { return openat64(AT_FDCWD, "/dev/video0", O_RDWR); }},
        {"__open_2", [] { return __open_2("/dev/video0", O_RDWR); }},
        {"__open64_2", [] { return __open64_2("/dev/video0", O_RDWR); }},
        {"__openat_2", [] { return __openat_2(AT_FDCWD, "/dev/video0", O_RDWR); }},
        {"__openat64_2", [] { return __openat64_2(AT_FDCWD, "/dev/video0", O_RDWR); }},
        {"double slash", [] { return open("/dev//video0", O_RDWR | O_CLOEXEC); }},
    };
    int64_t opens = 0;
    for (const auto& [what, opener] : openers) {
        SCOPED_TRACE(what);
        // The descriptor lives for one pass of the loop, which is why the open count is 1 each
        // time and 0 after the loop.
        Fd fd(opener());
        ASSERT_GE(fd.get(), 0) << strerror(errno);
        EXPECT_EQ(1, st("video0", FAKE_V4L2_OPEN_FDS));
        EXPECT_EQ("fake_v4l2", driver_of(fd.get()));
        // The call counter is cumulative, unlike the count of open descriptors: it reads 1 after
        // the first opener and 9 after the last.
        EXPECT_EQ(++opens, fake_v4l2_calls("video0", FAKE_V4L2_CALL_OPEN));
    }
    EXPECT_EQ(0, st("video0", FAKE_V4L2_OPEN_FDS));
}

TEST_F(Discovery, OtherPathsAndDescriptorsPassThrough) {
    Fd null(open("/dev/null", O_WRONLY));
    ASSERT_GE(null.get(), 0);
    struct stat sb {};
    ASSERT_EQ(0, fstat(null.get(), &sb));
    EXPECT_TRUE(S_ISCHR(sb.st_mode));
    // An ioctl the real /dev/null does not know is still answered by the kernel, not the fake.
    v4l2_capability cap{};
    EXPECT_EQ(-ENOTTY, xioctl(null.get(), VIDIOC_QUERYCAP, &cap));
    EXPECT_EQ(-ENOENT, open_node("/dev/video9"));
    // The QUERYCAP sent to /dev/null went to the kernel, so the fake has counted none.
    EXPECT_EQ(0, fake_v4l2_calls(nullptr, FAKE_V4L2_CALL_QUERYCAP));
}

// The card is held as raw bytes and not as a string, because the cases include one without a NUL
// and one that is not valid UTF-8.
struct CapCase {
    const char* what;
    std::vector<uint8_t> card;
    uint32_t device_caps;
};

TEST_F(Discovery, QueryCapAnswersTheConfiguredIdentity) {
    const std::vector<uint8_t> full(32, 'A');  // exactly 32 bytes, no NUL
    const CapCase cases[] = {
        {"vivid capture", {'F', 'a', 'k', 'e'}, 0x05230005},
        {"32 bytes, no NUL", full, 0x04200001},
        {"not UTF-8", {0xff, 0xfe, 'c', 0x80, 0xc3}, 0x05230005},
        {"metadata only", {'m'}, 0x05a30000},
        {"multi-planar", {'m', 'p'}, 0x04201000},
        {"no caps", {}, 0},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, fake_v4l2_set_card("video0", c.card.data(), c.card.size()));
        // The capabilities word gets V4L2_CAP_DEVICE_CAPS on top of the device's own bits, while
        // device_caps goes in without it. Both are compared separately below.
        ASSERT_EQ(
            0, fake_v4l2_set_caps("video0", c.device_caps | V4L2_CAP_DEVICE_CAPS, c.device_caps));
        Fd fd(open("/dev/video0", O_RDWR));
        ASSERT_GE(fd.get(), 0);
        v4l2_capability cap;
        // Filling the struct with a nonzero pattern exposes bytes the ioctl leaves unwritten. In a
        // zeroed struct, missing padding or an untouched reserved field would go unnoticed.
        memset(&cap, 0x5a, sizeof cap);
        ASSERT_EQ(0, xioctl(fd.get(), VIDIOC_QUERYCAP, &cap));
        std::vector<uint8_t> want = c.card;
        // Short cards are padded with zeros to the field's 32 bytes: {'F', 'a', 'k', 'e'} is
        // followed by 28 of them. Comparing the whole field also works for the card with no NUL,
        // where a string comparison would run past the end.
        want.resize(32, 0);
        EXPECT_EQ(want, std::vector<uint8_t>(cap.card, cap.card + 32));
        EXPECT_EQ(c.device_caps, cap.device_caps);
        EXPECT_EQ(c.device_caps | V4L2_CAP_DEVICE_CAPS, cap.capabilities);
        EXPECT_EQ(0, cap.reserved[0]);
    }
    EXPECT_EQ(-EINVAL, fake_v4l2_set_card("video0", full.data(), 33));
}

TEST_F(Discovery, DefaultNodeLooksLikeVividsCaptureNode) {
    Fd fd(open("/dev/video0", O_RDWR));
    v4l2_capability cap{};
    ASSERT_EQ(0, xioctl(fd.get(), VIDIOC_QUERYCAP, &cap));
    EXPECT_STREQ("Fake Camera", reinterpret_cast<const char*>(cap.card));
    EXPECT_EQ(0x05230005u, cap.device_caps);
    // By the V4L2 rules, device_caps is meaningful only when this flag is set.
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS);
}

TEST_F(Discovery, OpenRefusedWithEaccesLeavesNothingOpen) {
    // Call number 0 makes each open fail until the failures are cleared, as the two refusals below
    // show. A positive number picks out a single call.
    ASSERT_EQ(0, fake_v4l2_fail("video0", FAKE_V4L2_CALL_OPEN, 0, EACCES));
    EXPECT_EQ(-EACCES, open_node("/dev/video0", O_RDWR));
    EXPECT_EQ(-EACCES, open_node("/dev/video0", O_RDWR | O_NONBLOCK));
    EXPECT_EQ(0, st("video0", FAKE_V4L2_OPEN_FDS));
    // Refused opens still count as calls, although no descriptor came of them.
    EXPECT_EQ(2, fake_v4l2_calls("video0", FAKE_V4L2_CALL_OPEN));
    EXPECT_EQ(2, st("video0", FAKE_V4L2_FAILURES_INJECTED));
    ASSERT_EQ(0, fake_v4l2_clear_failures("video0"));
    Fd fd(open("/dev/video0", O_RDWR));
    EXPECT_GE(fd.get(), 0);
}

TEST_F(Discovery, QueryCapFailsAtTheChosenCallOnly) {
    // Calls are numbered from 1, so the first and third succeed and only the second returns EIO.
    ASSERT_EQ(0, fake_v4l2_fail("video0", FAKE_V4L2_CALL_QUERYCAP, 2, EIO));
    Fd fd(open("/dev/video0", O_RDWR));
    v4l2_capability cap{};
    EXPECT_EQ(0, xioctl(fd.get(), VIDIOC_QUERYCAP, &cap));
    EXPECT_EQ(-EIO, xioctl(fd.get(), VIDIOC_QUERYCAP, &cap));
    EXPECT_EQ(0, xioctl(fd.get(), VIDIOC_QUERYCAP, &cap));
    EXPECT_EQ(3, fake_v4l2_calls("video0", FAKE_V4L2_CALL_QUERYCAP));
}

TEST_F(Discovery, UnknownIoctlIsEnottyAndCountedAsOther) {
    Fd fd(open("/dev/video0", O_RDWR));
    v4l2_input in{};
    EXPECT_EQ(-ENOTTY, xioctl(fd.get(), VIDIOC_ENUMINPUT, &in));
    EXPECT_EQ(1, fake_v4l2_calls("video0", FAKE_V4L2_CALL_OTHER_IOCTL));
}

// Reads one small file below dirfd (or a path when dirfd is AT_FDCWD), "" when it cannot.
std::string read_small(int dirfd, const char* path) {
    Fd fd(openat(dirfd, path, O_RDONLY));
    if (fd.get() < 0) return "";
    // A single read of at most 256 bytes is enough for the one-line sysfs files read here. An
    // empty file and a read error both give "".
    char buf[256];
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(Discovery, UsbIdentityShowsInQuerycapSysfsAndTheV4lLinks) {
    // After the vendor and product IDs come the serial, the port path and the interface number.
    // Each of them reappears below in bus_info, the sysfs files or the link names.
    ASSERT_EQ(0, fake_v4l2_set_usb("video0", 0x046d, 0x0825, "SN1", "1.2", 0));
    Fd fd(open_node("/dev/video0"));
    v4l2_capability cap{};
    ASSERT_EQ(0, xioctl(fd.get(), VIDIOC_QUERYCAP, &cap));
    EXPECT_STREQ("uvcvideo", reinterpret_cast<const char*>(cap.driver));
    EXPECT_STREQ("usb-0000:00:14.0-1.2", reinterpret_cast<const char*>(cap.bus_info));

    // O_PATH gives a handle that serves only as a base for relative lookups. It stands for the USB
    // interface, so "../" leads to the device that holds the IDs and the serial.
    Fd dev(open("/sys/class/video4linux/video0/device", O_PATH | O_DIRECTORY));
    ASSERT_GE(dev.get(), 0) << strerror(errno);
    EXPECT_EQ("00\n", read_small(dev.get(), "bInterfaceNumber"));
    EXPECT_EQ("046d\n", read_small(dev.get(), "../idVendor"));
    EXPECT_EQ("0825\n", read_small(dev.get(), "../idProduct"));
    EXPECT_EQ("SN1\n", read_small(dev.get(), "../serial"));
    EXPECT_EQ("0\n", read_small(AT_FDCWD, "/sys/class/video4linux/video0/index"));

    Fd by_id(open("/dev/v4l/by-id", O_RDONLY | O_DIRECTORY));
    ASSERT_GE(by_id.get(), 0) << strerror(errno);
    char target[64] = {};
    // readlinkat adds no terminating NUL. The zeroed buffer and the size reduced by one make sure
    // that one remains.
    ASSERT_GT(
        readlinkat(by_id.get(), "usb-Fake_Camera_SN1-video-index0", target, sizeof target - 1), 0);
    EXPECT_STREQ("../../video0", target);
    Fd by_path(open("/dev/v4l/by-path", O_RDONLY | O_DIRECTORY));
    // AT_SYMLINK_NOFOLLOW tests the link itself, whether or not its target exists. The name
    // carries port 1.2 and ends its USB part with interface 0.
    EXPECT_EQ(0, faccessat(by_path.get(), "pci-0000:00:14.0-usb-0:1.2:1.0-video-index0", F_OK,
                           AT_SYMLINK_NOFOLLOW));

    // Moved to another port: the old links are gone, the new ones there.
    ASSERT_EQ(0, fake_v4l2_set_usb("video0", 0x046d, 0x0825, nullptr, "3", 1));
    EXPECT_NE(
        0, faccessat(by_id.get(), "usb-Fake_Camera_SN1-video-index0", F_OK, AT_SYMLINK_NOFOLLOW));
    // Without a serial, that part of the name drops out. The by_id descriptor from before the move
    // still works, so the folder's contents change while the folder stays the same.
    EXPECT_EQ(0, faccessat(by_id.get(), "usb-Fake_Camera-video-index0", F_OK, AT_SYMLINK_NOFOLLOW));
    Fd moved(open("/sys/class/video4linux/video0/device", O_PATH | O_DIRECTORY));
    EXPECT_EQ("01\n", read_small(moved.get(), "bInterfaceNumber"));
    // The identity now has no serial, and read_small reports a file it cannot open as "".
    EXPECT_EQ("", read_small(moved.get(), "../serial"));
}

TEST_F(Discovery, WithoutAnIdentityTheSysfsAndLinkFoldersHoldNothing) {
    EXPECT_EQ(-1, open("/sys/class/video4linux/video0/device", O_PATH | O_DIRECTORY));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, open("/dev/v4l/by-id", O_RDONLY | O_DIRECTORY));
    // The serial becomes part of a link name, where a slash cannot stand.
    EXPECT_EQ(-EINVAL, fake_v4l2_set_usb("video0", 1, 2, "a/b", "1", 0));
    EXPECT_EQ(-ENOENT, fake_v4l2_set_usb("video9", 1, 2, nullptr, "1", 0));
}

}  // namespace
}  // namespace fvt
