// S_FMT, S_PARM and the enumeration tables.
#include "helpers.h"

namespace fvt {
namespace {

constexpr uint32_t YUYV = V4L2_PIX_FMT_YUYV;
constexpr uint32_t NV12 = V4L2_PIX_FMT_NV12;
// The default tables do not offer this format, so the tests use it as the unknown one.
constexpr uint32_t MJPG = V4L2_PIX_FMT_MJPEG;

// Keeps one descriptor open on video0 for the whole test. s_fmt and s_parm send a request and
// return the struct as the ioctl left it, with the result in err, so a test can compare what was
// asked for with what was granted.
class Formats : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        fd.reset();
        fd = Fd(open("/dev/video0", O_RDWR));
        ASSERT_GE(fd.get(), 0);
    }
    void TearDown() override {
        // Closes the descriptor before the base class cleans up, since the member itself is
        // destroyed only after TearDown.
        fd.reset();
        FakeTest::TearDown();
    }
    v4l2_format s_fmt(uint32_t w, uint32_t h, uint32_t fourcc, int* err) {
        v4l2_format f = yuyv(w, h, fourcc);
        *err = xioctl(fd.get(), VIDIOC_S_FMT, &f);
        return f;
    }
    // num/den is the time per frame in seconds, so 1/30 asks for 30 frames a second.
    v4l2_fract s_parm(uint32_t num, uint32_t den, int* err) {
        v4l2_streamparm p{};
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        p.parm.capture.timeperframe = {num, den};
        *err = xioctl(fd.get(), VIDIOC_S_PARM, &p);
        return p.parm.capture.timeperframe;
    }
    Fd fd;
};

// The first three numbers are the request and the want_ fields are the expected answer, including
// the line length and image size the driver must work out.
struct FmtCase {
    const char* what;
    uint32_t w, h, fourcc;
    uint32_t want_w, want_h, want_fourcc, want_bpl, want_size;
};

// Looks only at the want_ fields. YUYV takes 2 bytes a pixel, so 640x480 has lines of 1280 bytes
// and an image of 614400. NV12 has a line length equal to its width and an image of one and a half
// times width by height, so 1280x720 gives 1382400.
void expect_fmt(const FmtCase& c, const v4l2_format& f) {
    EXPECT_EQ(c.want_w, f.fmt.pix.width);
    EXPECT_EQ(c.want_h, f.fmt.pix.height);
    EXPECT_EQ(c.want_fourcc, f.fmt.pix.pixelformat);
    EXPECT_EQ(c.want_bpl, f.fmt.pix.bytesperline);
    EXPECT_EQ(c.want_size, f.fmt.pix.sizeimage);
    EXPECT_EQ(uint32_t(V4L2_FIELD_NONE), f.fmt.pix.field);
}

// 800x600 differs from 640x480 by 160 + 120 = 280 and from 1280x720 by 480 + 120 = 600, so it goes
// to the smaller one. Requests beyond either end land on the smallest or largest size, and an
// unknown format is replaced without an error.
TEST_F(Formats, SetFormatAdjustsToTheNearestOfferedSize) {
    const FmtCase cases[] = {
        {"offered", 640, 480, YUYV, 640, 480, YUYV, 1280, 614400},
        {"nv12 size", 1280, 720, NV12, 1280, 720, NV12, 1280, 1382400},
        {"between sizes", 800, 600, YUYV, 640, 480, YUYV, 1280, 614400},
        {"near 1080p", 1920, 1088, NV12, 1920, 1080, NV12, 1920, 3110400},
        {"too small", 1, 1, YUYV, 320, 180, YUYV, 640, 115200},
        {"too large", 5000, 5000, YUYV, 3840, 2160, YUYV, 7680, 16588800},
        {"unknown format", 640, 480, MJPG, 640, 480, YUYV, 1280, 614400},
    };
    for (const FmtCase& c : cases) {
        SCOPED_TRACE(c.what);
        int err;
        v4l2_format f = s_fmt(c.w, c.h, c.fourcc, &err);
        ASSERT_EQ(0, err);
        expect_fmt(c, f);
        // The ioctl's answer and the fake's own record must agree, so the adjusted format is
        // really in force and not just reported.
        EXPECT_EQ(c.want_w, st("video0", FAKE_V4L2_WIDTH));
        EXPECT_EQ(c.want_size, st("video0", FAKE_V4L2_SIZEIMAGE));
    }
}

TEST_F(Formats, SetFormatSnapsToStepwiseAndContinuousRanges) {
    // The default sizes are removed first, so the two ranges added here alone decide the result.
    ASSERT_EQ(0, fake_v4l2_clear_tables("video0"));
    // The numbers are minimum, maximum and step, first for the width and then for the height.
    // Width 645 goes to 640 = 160 + 30 * 16, as the next step, 656, is further away. Height 483
    // goes to 480 = 120 + 45 * 8, closer than 488.
    ASSERT_EQ(0, fake_v4l2_add_size("video0", YUYV, V4L2_FRMSIZE_TYPE_STEPWISE, 160, 1280, 16, 120,
                                    960, 8));
    ASSERT_EQ(
        0, fake_v4l2_add_size("video0", NV12, V4L2_FRMSIZE_TYPE_CONTINUOUS, 2, 100, 0, 2, 100, 0));
    const FmtCase cases[] = {
        {"on the grid", 640, 480, YUYV, 640, 480, YUYV, 1280, 614400},
        {"off the grid", 645, 483, YUYV, 640, 480, YUYV, 1280, 614400},
        {"clamped", 2000, 50, YUYV, 1280, 120, YUYV, 2560, 307200},
        {"continuous inside", 78, 34, NV12, 78, 34, NV12, 78, 3978},
        {"continuous clamped", 200, 200, NV12, 100, 100, NV12, 100, 15000},
    };
    for (const FmtCase& c : cases) {
        SCOPED_TRACE(c.what);
        int err;
        // Clamping works on width and height separately: 2000x50 is too wide and too low, and
        // becomes 1280x120.
        v4l2_format f = s_fmt(c.w, c.h, c.fourcc, &err);
        ASSERT_EQ(0, err);
        expect_fmt(c, f);
    }
}

TEST_F(Formats, AcceptModeTakesAnySizeAsAsked) {
    ASSERT_EQ(0, fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT));
    int err;
    v4l2_format f = s_fmt(1234, 567, YUYV, &err);
    ASSERT_EQ(0, err);
    // The request fields are left at 0 because expect_fmt does not read them. 1234 pixels of 2
    // bytes make lines of 2468.
    expect_fmt({"accept", 0, 0, 0, 1234, 567, YUYV, 2468, 2468 * 567}, f);
}

TEST_F(Formats, FailedSetFormatChangesNothing) {
    // Only the first S_FMT fails, so the identical second request shows that the failure was the
    // sole obstacle.
    ASSERT_EQ(0, fake_v4l2_fail("video0", FAKE_V4L2_CALL_S_FMT, 1, EINVAL));
    int err;
    s_fmt(1280, 720, YUYV, &err);
    EXPECT_EQ(-EINVAL, err);
    // 640 is the width the node started with.
    EXPECT_EQ(640, st("video0", FAKE_V4L2_WIDTH));
    s_fmt(1280, 720, YUYV, &err);
    EXPECT_EQ(0, err);
    EXPECT_EQ(1280, st("video0", FAKE_V4L2_WIDTH));
}

TEST_F(Formats, TryFormatAdjustsWithoutSettingAndSetFormatIsBusyWithBuffers) {
    v4l2_format f = yuyv(800, 600);
    ASSERT_EQ(0, xioctl(fd.get(), VIDIOC_TRY_FMT, &f));
    EXPECT_EQ(640u, f.fmt.pix.width);
    // The comma expression refills f before its address is passed. The earlier call has
    // overwritten f with its own answer, so each request needs a fresh one.
    ASSERT_EQ(0, xioctl(fd.get(), VIDIOC_S_FMT, (f = yuyv(320, 180), &f)));
    ASSERT_EQ(0, xioctl(fd.get(), VIDIOC_TRY_FMT, (f = yuyv(1280, 720), &f)));
    // The width is still the 320 from S_FMT, although TRY_FMT has just accepted 1280x720.
    EXPECT_EQ(320, st("video0", FAKE_V4L2_WIDTH));

    v4l2_requestbuffers r{};
    r.count = 2;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(0, xioctl(fd.get(), VIDIOC_REQBUFS, &r));
    // Allocated buffers are sized for the current format, so it cannot change while they exist.
    // Streaming need not have started for this.
    EXPECT_EQ(-EBUSY, xioctl(fd.get(), VIDIOC_S_FMT, (f = yuyv(640, 480), &f)));
    // A request for 0 buffers frees them, after which S_FMT works again.
    r.count = 0;
    ASSERT_EQ(0, xioctl(fd.get(), VIDIOC_REQBUFS, &r));
    EXPECT_EQ(0, xioctl(fd.get(), VIDIOC_S_FMT, (f = yuyv(640, 480), &f)));

    f = yuyv(640, 480);
    // The node is single-planar, so the multi-planar buffer type is refused even with a format
    // that is otherwise valid.
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    EXPECT_EQ(-EINVAL, xioctl(fd.get(), VIDIOC_S_FMT, &f));
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(0, xioctl(fd.get(), VIDIOC_G_FMT, &f));
    EXPECT_EQ(480u, f.fmt.pix.height);
}

struct ParmCase {
    const char* what;
    uint32_t w, h;
    v4l2_fract ask, want;
};

// The rule picks the longest offered interval that is no longer than the one asked for. 1/12 s is
// about 83 ms, so 2/25 s (80 ms) is chosen. When even the shortest offered interval is longer than
// the request, as with 1/30 against 1/25, the shortest is used.
TEST_F(Formats, SetParmFollowsVividsIntervalRule) {
    const ParmCase cases[] = {
        {"faster than offered (measured: 1/30 gives 1/25)", 640, 480, {1, 30}, {1, 25}},
        {"offered", 640, 480, {1, 15}, {1, 15}},
        {"between: the longest not longer", 640, 480, {1, 12}, {2, 25}},
        {"between, slow end", 640, 480, {1, 3}, {1, 4}},
        {"slower than offered", 640, 480, {2, 1}, {1, 1}},
        {"rate 0 asks for the fastest", 640, 480, {1, 0}, {1, 25}},
        {"zero interval", 640, 480, {0, 1}, {1, 25}},
        {"1080p tops at 5", 1920, 1080, {1, 30}, {1, 5}},
        {"180p reaches 60", 320, 180, {1, 60}, {1, 60}},
    };
    for (const ParmCase& c : cases) {
        SCOPED_TRACE(c.what);
        int err;
        // The offered intervals depend on the frame size, so the format has to be set before the
        // rate. The same request for 1/30 gives 1/25 at 640x480 and 1/5 at 1920x1080.
        s_fmt(c.w, c.h, YUYV, &err);
        ASSERT_EQ(0, err);
        v4l2_fract got = s_parm(c.ask.numerator, c.ask.denominator, &err);
        ASSERT_EQ(0, err);
        EXPECT_EQ(c.want.numerator, got.numerator);
        EXPECT_EQ(c.want.denominator, got.denominator);
        // The fake records the rate in force and the rate last asked for separately. After a
        // request for 1/12 they read 25 and 12.
        EXPECT_EQ(c.want.denominator, st("video0", FAKE_V4L2_PARM_DEN));
        EXPECT_EQ(c.ask.denominator, st("video0", FAKE_V4L2_LAST_PARM_DEN));
    }
}

TEST_F(Formats, SetParmAcceptModeAndZeroRateRefusal) {
    int err;
    // Before any S_PARM the rate is vivid's default, 5 fps.
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(0, xioctl(fd.get(), VIDIOC_G_PARM, &p));
    EXPECT_EQ(5u, p.parm.capture.timeperframe.denominator);
    EXPECT_EQ(uint32_t(V4L2_CAP_TIMEPERFRAME), p.parm.capture.capability);

    ASSERT_EQ(0, fake_v4l2_set_parm_mode("video0", FAKE_V4L2_PARM_ACCEPT, 0));
    // Accept mode ignores the table: 1/30 is granted at 640x480, where the default rule above
    // gives 1/25.
    v4l2_fract got = s_parm(1, 30, &err);
    ASSERT_EQ(0, err);
    EXPECT_EQ(30u, got.denominator);
    got = s_parm(1, 0, &err);  // keeps the rate in force
    ASSERT_EQ(0, err);
    EXPECT_EQ(30u, got.denominator);

    // The last argument is the errno for a request with a zero rate. With 0, as in the call above,
    // such a request is let through.
    ASSERT_EQ(0, fake_v4l2_set_parm_mode("video0", FAKE_V4L2_PARM_NEAREST, EINVAL));
    s_parm(1, 0, &err);
    EXPECT_EQ(-EINVAL, err);
    // The refused request is still recorded, with the denominator 0 it asked for.
    EXPECT_EQ(0, st("video0", FAKE_V4L2_LAST_PARM_DEN));
    s_parm(1, 25, &err);
    EXPECT_EQ(0, err);
}

TEST_F(Formats, FailedSetParmIsRecordedButChangesNothing) {
    ASSERT_EQ(0, fake_v4l2_fail("video0", FAKE_V4L2_CALL_S_PARM, 1, EIO));
    int err;
    s_parm(1, 25, &err);
    EXPECT_EQ(-EIO, err);
    // The request is noted before the failure takes effect: 25 was asked for, while the rate in
    // force stays at the default 5.
    EXPECT_EQ(25, st("video0", FAKE_V4L2_LAST_PARM_DEN));
    EXPECT_EQ(5, st("video0", FAKE_V4L2_PARM_DEN));
    EXPECT_EQ(1, fake_v4l2_calls("video0", FAKE_V4L2_CALL_S_PARM));
}

// Everything ENUM_FRAMESIZES answers for a format, and the error that ended it.
struct Sizes {
    std::vector<v4l2_frmsizeenum> entries;
    int end;
};

// Asks for index 0, 1, 2 and so on until an error comes. limit stops a table without an end, in
// which case end stays 0 and the callers' checks for an errno fail.
Sizes enum_sizes(int fd, uint32_t fourcc, uint32_t limit = 64) {
    Sizes out{{}, 0};
    for (uint32_t i = 0; i < limit; ++i) {
        v4l2_frmsizeenum e{};
        e.index = i;
        e.pixel_format = fourcc;
        out.end = xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &e);
        if (out.end) break;
        out.entries.push_back(e);
    }
    return out;
}

// The counterpart of Sizes for the intervals of one format and size.
struct Ivals {
    std::vector<v4l2_frmivalenum> entries;
    int end;
};

// Works like enum_sizes, but needs the exact width and height too, since intervals are listed per
// size.
Ivals enum_ivals(int fd, uint32_t fourcc, uint32_t w, uint32_t h, uint32_t limit = 64) {
    Ivals out{{}, 0};
    for (uint32_t i = 0; i < limit; ++i) {
        v4l2_frmivalenum e{};
        e.index = i;
        e.pixel_format = fourcc;
        e.width = w;
        e.height = h;
        out.end = xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e);
        if (out.end) break;
        out.entries.push_back(e);
    }
    return out;
}

TEST_F(Formats, DefaultTablesAreVividsWebcam) {
    const uint32_t sizes[6][2] = {{320, 180},  {640, 360},   {640, 480},
                                  {1280, 720}, {1920, 1080}, {3840, 2160}};
    // How many intervals each size offers, in the order of sizes: 12 for 320x180 down to 2 for
    // 3840x2160.
    const uint32_t counts[6] = {12, 10, 8, 6, 4, 2};
    for (uint32_t fourcc : {NV12, YUYV}) {
        Sizes s = enum_sizes(fd.get(), fourcc);
        // EINVAL is the normal end of a V4L2 enumeration. Another errno would mean that it broke
        // off early.
        EXPECT_EQ(-EINVAL, s.end);
        ASSERT_EQ(6u, s.entries.size());
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(uint32_t(V4L2_FRMSIZE_TYPE_DISCRETE), s.entries[i].type);
            EXPECT_EQ(sizes[i][0], s.entries[i].discrete.width);
            EXPECT_EQ(sizes[i][1], s.entries[i].discrete.height);
            Ivals iv = enum_ivals(fd.get(), fourcc, sizes[i][0], sizes[i][1]);
            EXPECT_EQ(-EINVAL, iv.end);
            EXPECT_EQ(counts[i], iv.entries.size());
        }
    }
    // Measured: 640x480 goes up to 25 fps, 3840x2160 to 2.
    Ivals vga = enum_ivals(fd.get(), YUYV, 640, 480);
    ASSERT_FALSE(vga.entries.empty());
    // The last interval of a size is its fastest, so its denominator gives the top rate.
    EXPECT_EQ(25u, vga.entries.back().discrete.denominator);
    EXPECT_EQ(2u, enum_ivals(fd.get(), NV12, 3840, 2160).entries.back().discrete.denominator);
    EXPECT_EQ(-EINVAL, enum_sizes(fd.get(), MJPG).end);
    // A format that is not offered fails at index 0, so it yields the usual end code and no
    // entries.
    EXPECT_TRUE(enum_sizes(fd.get(), MJPG).entries.empty());
    EXPECT_TRUE(enum_ivals(fd.get(), YUYV, 800, 600).entries.empty());
}

TEST_F(Formats, CustomTablesAnswerEveryKindAndHostileEntries) {
    ASSERT_EQ(0, fake_v4l2_clear_tables("video0"));
    ASSERT_EQ(0,
              fake_v4l2_add_size("video0", YUYV, V4L2_FRMSIZE_TYPE_DISCRETE, 640, 480, 0, 0, 0, 0));
    // The same size is added twice on purpose: the table must hand back duplicates as given and
    // not merge them.
    ASSERT_EQ(0,
              fake_v4l2_add_size("video0", YUYV, V4L2_FRMSIZE_TYPE_DISCRETE, 640, 480, 0, 0, 0, 0));
    ASSERT_EQ(0, fake_v4l2_add_size("video0", YUYV, V4L2_FRMSIZE_TYPE_STEPWISE, 16, 1920, 16, 16,
                                    1080, 8));
    ASSERT_EQ(0, fake_v4l2_add_size("video0", NV12, V4L2_FRMSIZE_TYPE_CONTINUOUS, 2, 4096, 1, 2,
                                    2160, 1));
    ASSERT_EQ(0, fake_v4l2_add_interval("video0", YUYV, 640, 480, V4L2_FRMIVAL_TYPE_DISCRETE, 1, 30,
                                        0, 0, 0, 0));
    // An interval of 0/1 s means no time between frames. The table must pass it on unchanged, so
    // that callers can be tested against it.
    ASSERT_EQ(0, fake_v4l2_add_interval("video0", YUYV, 640, 480, V4L2_FRMIVAL_TYPE_DISCRETE, 0, 1,
                                        0, 0, 0, 0));
    ASSERT_EQ(0, fake_v4l2_add_interval("video0", YUYV, 640, 480, V4L2_FRMIVAL_TYPE_DISCRETE, 1, 30,
                                        0, 0, 0, 0));
    // Width and height 0 make this the entry for sizes without intervals of their own. The numbers
    // are the minimum 1/60, the maximum 1/1 and the step 1/60.
    ASSERT_EQ(0, fake_v4l2_add_interval("video0", YUYV, 0, 0, V4L2_FRMIVAL_TYPE_STEPWISE, 1, 60, 1,
                                        1, 1, 60));
    ASSERT_EQ(0, fake_v4l2_add_interval("video0", NV12, 0, 0, V4L2_FRMIVAL_TYPE_CONTINUOUS, 1, 120,
                                        2, 1, 1, 1));

    Sizes y = enum_sizes(fd.get(), YUYV);
    EXPECT_EQ(-EINVAL, y.end);
    ASSERT_EQ(3u, y.entries.size());
    EXPECT_EQ(y.entries[0].discrete.width, y.entries[1].discrete.width);  // repeated as given
    EXPECT_EQ(uint32_t(V4L2_FRMSIZE_TYPE_STEPWISE), y.entries[2].type);
    EXPECT_EQ(1920u, y.entries[2].stepwise.max_width);
    EXPECT_EQ(8u, y.entries[2].stepwise.step_height);
    Sizes n = enum_sizes(fd.get(), NV12);
    ASSERT_EQ(1u, n.entries.size());
    EXPECT_EQ(uint32_t(V4L2_FRMSIZE_TYPE_CONTINUOUS), n.entries[0].type);

    // 640x480 also lies within the stepwise range, but it has intervals of its own. The three
    // entries show that these are used alone, without the catch-all added.
    Ivals exact = enum_ivals(fd.get(), YUYV, 640, 480);
    ASSERT_EQ(3u, exact.entries.size());
    EXPECT_EQ(0u, exact.entries[1].discrete.numerator);
    EXPECT_EQ(1u, exact.entries[1].discrete.denominator);
    // A size inside the stepwise range gets the format's catch-all table.
    Ivals step = enum_ivals(fd.get(), YUYV, 320, 240);
    ASSERT_EQ(1u, step.entries.size());
    EXPECT_EQ(uint32_t(V4L2_FRMIVAL_TYPE_STEPWISE), step.entries[0].type);
    EXPECT_EQ(60u, step.entries[0].stepwise.min.denominator);
    EXPECT_EQ(60u, step.entries[0].stepwise.step.denominator);
    // No entry names 333x222. It falls within the continuous NV12 range, so that format's
    // catch-all interval answers.
    Ivals cont = enum_ivals(fd.get(), NV12, 333, 222);
    ASSERT_EQ(1u, cont.entries.size());
    EXPECT_EQ(uint32_t(V4L2_FRMIVAL_TYPE_CONTINUOUS), cont.entries[0].type);
    EXPECT_EQ(2u, cont.entries[0].stepwise.max.numerator);
    // Outside every range: no intervals at all.
    EXPECT_EQ(-EINVAL, enum_ivals(fd.get(), YUYV, 4000, 3000).end);
}

TEST_F(Formats, EnumerationFailsMidwayAtTheChosenIndex) {
    // The failure is tied to one format and to index 2, counted from 0, so two entries arrive
    // before the error. The interval failure below is tied to a size as well.
    ASSERT_EQ(0, fake_v4l2_enum_fail("video0", FAKE_V4L2_CALL_ENUM_FRAMESIZES, YUYV, 0, 0, 2, EIO));
    ASSERT_EQ(0, fake_v4l2_enum_fail("video0", FAKE_V4L2_CALL_ENUM_FRAMEINTERVALS, NV12, 640, 480,
                                     1, EIO));
    Sizes y = enum_sizes(fd.get(), YUYV);
    EXPECT_EQ(-EIO, y.end);
    EXPECT_EQ(2u, y.entries.size());
    // Past the failing index the table answers again: the failure is at index 2 only.
    v4l2_frmsizeenum e{};
    // enum_sizes stops at the first error, so the entry after it has to be asked for directly.
    e.index = 3;
    e.pixel_format = YUYV;
    EXPECT_EQ(0, xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &e));
    EXPECT_EQ(-EINVAL, enum_sizes(fd.get(), NV12).end);  // other formats unaffected

    Ivals iv = enum_ivals(fd.get(), NV12, 640, 480);
    EXPECT_EQ(-EIO, iv.end);
    EXPECT_EQ(1u, iv.entries.size());
    // The same format at another size and the same size in another format both run to their normal
    // end.
    EXPECT_EQ(-EINVAL, enum_ivals(fd.get(), NV12, 320, 180).end);
    EXPECT_EQ(-EINVAL, enum_ivals(fd.get(), YUYV, 640, 480).end);
}

TEST_F(Formats, EnumFmtListsTheConfiguredFormats) {
    const uint32_t formats[] = {NV12, MJPG};
    ASSERT_EQ(0, fake_v4l2_set_formats("video0", formats, 2));
    std::vector<uint32_t> seen;
    // The loop has no limit of its own and relies on the ioctl failing past the last format.
    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc d{};
        d.index = i;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd.get(), VIDIOC_ENUM_FMT, &d)) break;
        seen.push_back(d.pixelformat);
    }
    EXPECT_EQ((std::vector<uint32_t>{NV12, MJPG}), seen);
    int err;
    v4l2_format f = s_fmt(640, 480, YUYV, &err);  // no longer offered: the first one
    ASSERT_EQ(0, err);
    // YUYV was the stand-by for an unknown format under the default tables. Here it is itself
    // unknown, and the first configured format, NV12, takes its place.
    EXPECT_EQ(NV12, f.fmt.pix.pixelformat);
}

}  // namespace
}  // namespace fvt
