// The controls a node answers: enumeration as the control core orders it, menus with gaps, the
// core's clamping and rounding, refusals, and all-or-nothing sets.
#include <algorithm>
#include <utility>

#include "helpers.h"

namespace fvt {
namespace {

// With both flags in one query, the walk covers plain and compound controls in a single ascending
// pass.
constexpr uint32_t kNext = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
constexpr uint32_t kTest = 0x0098f000;

// Each test starts with the camera controls on video0 and one open descriptor. set and get wrap
// the extended control ioctls for a single control and return 0 or a negative errno.
class Controls : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        ASSERT_EQ(0, fake_v4l2_add_camera_controls("video0"));
        fd_ = Fd(open_node("/dev/video0"));
        ASSERT_GE(fd_.get(), 0);
    }
    void TearDown() override {
        // The fixture object outlives TearDown, so the descriptor is dropped here, before the base
        // class cleans up.
        fd_ = Fd();
        FakeTest::TearDown();
    }

    int set(uint32_t id, int32_t value, int32_t* kept = nullptr) {
        v4l2_ext_control c{};
        c.id = id;
        c.value = value;
        v4l2_ext_controls cs{};
        cs.which = V4L2_CTRL_WHICH_CUR_VAL;
        cs.count = 1;
        cs.controls = &c;
        const int r = xioctl(fd_.get(), VIDIOC_S_EXT_CTRLS, &cs);
        // The ioctl writes the adjusted value back into c, so a brightness of 300 shows up here as
        // 255. The copy is made on failure too, so kept means something only when r is 0.
        if (kept) *kept = c.value;
        return r;
    }

    int get(uint32_t id, int32_t* value) {
        v4l2_ext_control c{};
        c.id = id;
        // The zeroed which field equals V4L2_CTRL_WHICH_CUR_VAL, so this reads current values just
        // as set writes them.
        v4l2_ext_controls cs{};
        cs.count = 1;
        cs.controls = &c;
        const int r = xioctl(fd_.get(), VIDIOC_G_EXT_CTRLS, &cs);
        *value = c.value;
        return r;
    }

    Fd fd_;
};

TEST_F(Controls, NextCtrlSkipsArraysAndNextCompoundFindsOnlyThem) {
    std::vector<uint32_t> plain, all, compound;
    // The pairs must share one type for the list to be deduced, hence the casts:
    // V4L2_CTRL_FLAG_NEXT_COMPOUND by itself is a plain int.
    for (auto [flags, out] :
         {std::pair{uint32_t(V4L2_CTRL_FLAG_NEXT_CTRL), &plain}, std::pair{kNext, &all},
          std::pair{uint32_t(V4L2_CTRL_FLAG_NEXT_COMPOUND), &compound}}) {
        v4l2_query_ext_ctrl q{};
        q.id = flags;
        while (xioctl(fd_.get(), VIDIOC_QUERY_EXT_CTRL, &q) == 0) {
            out->push_back(q.id);
            // The answer leaves the bare ID in q.id. Without the flags put back, the next query
            // would name that same control again and the loop would not end.
            q.id |= flags;
        }
    }
    EXPECT_EQ(plain.size() + 1, all.size());
    ASSERT_EQ(1u, compound.size());
    EXPECT_EQ(kTest + 12, compound[0]);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(uint32_t(V4L2_CID_USER_CLASS), all.front());
}

TEST_F(Controls, DescriptionsCarryTheFlagsAsTheyStandNow) {
    v4l2_query_ext_ctrl q{};
    q.id = V4L2_CID_EXPOSURE_ABSOLUTE;
    ASSERT_EQ(0, xioctl(fd_.get(), VIDIOC_QUERY_EXT_CTRL, &q));
    EXPECT_TRUE(q.flags & V4L2_CTRL_FLAG_INACTIVE) << "auto exposure is on";
    EXPECT_STREQ("Exposure Time, Absolute", q.name);
    EXPECT_EQ(-EACCES, set(V4L2_CID_EXPOSURE_ABSOLUTE, 100));
    ASSERT_EQ(0, set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL));
    // The flags in q are a snapshot, so the control is queried again after the switch to manual
    // exposure.
    ASSERT_EQ(0, xioctl(fd_.get(), VIDIOC_QUERY_EXT_CTRL, &q));
    EXPECT_FALSE(q.flags & V4L2_CTRL_FLAG_INACTIVE);
    EXPECT_EQ(0, set(V4L2_CID_EXPOSURE_ABSOLUTE, 100));

    q = {};
    q.id = kTest + 5;  // the string
    ASSERT_EQ(0, xioctl(fd_.get(), VIDIOC_QUERY_EXT_CTRL, &q));
    // Four characters plus the terminating NUL, which is the limit the string test below runs
    // into.
    EXPECT_EQ(5u, q.elem_size);
    EXPECT_TRUE(q.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD);
    q = {};
    q.id = kTest;  // the button
    ASSERT_EQ(0, xioctl(fd_.get(), VIDIOC_QUERY_EXT_CTRL, &q));
    EXPECT_EQ(uint32_t(V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_EXECUTE_ON_WRITE), q.flags);
}

TEST_F(Controls, MenusAnswerTheirEntriesAndNotTheirGaps) {
    v4l2_querymenu m{};
    m.id = kTest + 4;
    m.index = 3;
    ASSERT_EQ(0, xioctl(fd_.get(), VIDIOC_QUERYMENU, &m));
    EXPECT_STREQ("Menu Item 3", reinterpret_cast<const char*>(m.name));
    m.index = 2;
    EXPECT_EQ(-EINVAL, xioctl(fd_.get(), VIDIOC_QUERYMENU, &m));
    // Entry 2 lies inside the menu's range but has no item, so it gives EINVAL, while 5 lies
    // outside the range and gives ERANGE.
    EXPECT_EQ(-EINVAL, set(kTest + 4, 2)) << "a gap";
    EXPECT_EQ(-ERANGE, set(kTest + 4, 5)) << "past the maximum";
    m = {};
    m.id = kTest + 7;
    m.index = 4;
    ASSERT_EQ(0, xioctl(fd_.get(), VIDIOC_QUERYMENU, &m));
    // Five billion does not fit in 32 bits, so this also shows that integer menus answer through
    // the 64-bit value.
    EXPECT_EQ(5000000000LL, m.value);
}

TEST_F(Controls, SetsAreClampedAndRoundedAsTheControlCoreDoes) {
    int32_t kept = 0;
    EXPECT_EQ(0, set(V4L2_CID_BRIGHTNESS, 300, &kept));
    EXPECT_EQ(255, kept);
    ASSERT_EQ(0, set(V4L2_CID_FOCUS_AUTO, 0));
    EXPECT_EQ(0, set(V4L2_CID_FOCUS_ABSOLUTE, 123, &kept));
    // 123 becomes 125, so the value is rounded to a step and not simply cut down.
    EXPECT_EQ(125, kept);
    // -1 sets all 32 bits, so what comes back is the control's mask of permitted bits.
    EXPECT_EQ(0, set(kTest + 6, -1, &kept));
    EXPECT_EQ(int32_t(0x8000250f), kept) << "the bitmask keeps its own bits";
    EXPECT_EQ(-ERANGE, set(kTest + 9, 101)) << "the strict control";
    EXPECT_EQ(-EACCES, set(kTest + 8, 1)) << "read-only";
    int64_t held = 0;
    // This asks the fake directly for the stored value, independently of what the ioctl wrote
    // back.
    ASSERT_EQ(0, fake_v4l2_control_value("video0", V4L2_CID_BRIGHTNESS, &held));
    EXPECT_EQ(255, held);
    int32_t value = 0;
    ASSERT_EQ(0, get(V4L2_CID_FOCUS_ABSOLUTE, &value));
    EXPECT_EQ(125, value);
    EXPECT_EQ(-EACCES, get(kTest, &value)) << "a button cannot be read";
}

TEST_F(Controls, StringsAreCheckedByLengthAndReadIntoTheCallersBuffer) {
    char text[8] = "abc";
    v4l2_ext_control c{};
    c.id = kTest + 5;
    c.size = sizeof text;
    c.string = text;
    v4l2_ext_controls cs{};
    cs.count = 1;
    cs.controls = &c;
    ASSERT_EQ(0, xioctl(fd_.get(), VIDIOC_S_EXT_CTRLS, &cs));
    char back[8] = {};
    c.string = back;
    c.size = 2;
    EXPECT_EQ(-ENOSPC, xioctl(fd_.get(), VIDIOC_G_EXT_CTRLS, &cs));
    EXPECT_EQ(5u, c.size);
    // The failed read has set c.size to the 5 bytes needed, so the same request now succeeds.
    ASSERT_EQ(0, xioctl(fd_.get(), VIDIOC_G_EXT_CTRLS, &cs));
    EXPECT_STREQ("abc", back);
    // Seven characters exceed the limit of four, whereas "abc" passed in a buffer of the same 8
    // bytes: the text's length counts, not the buffer's size.
    char longer[8] = "abcdefg";
    c.string = longer;
    c.size = sizeof longer;
    EXPECT_EQ(-ERANGE, xioctl(fd_.get(), VIDIOC_S_EXT_CTRLS, &cs));
}

TEST_F(Controls, ASetOfSeveralIsAllOrNothing) {
    v4l2_ext_control c[2] = {};
    c[0].id = V4L2_CID_BRIGHTNESS;
    c[0].value = 10;
    c[1].id = kTest + 4;
    c[1].value = 2;  // the menu's gap
    v4l2_ext_controls cs{};
    cs.count = 2;
    cs.controls = c;
    EXPECT_EQ(-EINVAL, xioctl(fd_.get(), VIDIOC_S_EXT_CTRLS, &cs));
    // Index 1 is the menu entry, the one that was refused.
    EXPECT_EQ(1u, cs.error_idx);
    int64_t held = 0;
    ASSERT_EQ(0, fake_v4l2_control_value("video0", V4L2_CID_BRIGHTNESS, &held));
    EXPECT_EQ(128, held) << "nothing was stored";
    // One ioctl counts as one call, even with two controls in it and a refusal as its result.
    EXPECT_EQ(1, fake_v4l2_calls("video0", FAKE_V4L2_CALL_S_EXT_CTRLS));
}

TEST_F(Controls, AReplugBringsTheDefaultsBack) {
    ASSERT_EQ(0, set(V4L2_CID_BRIGHTNESS, 10));
    // The descriptor goes first, so the node is unplugged with nothing of this test still open.
    fd_ = Fd();
    ASSERT_EQ(0, fake_v4l2_unplug("video0", 0));
    ASSERT_EQ(0, fake_v4l2_replug("video0"));
    int64_t held = 0;
    ASSERT_EQ(0, fake_v4l2_control_value("video0", V4L2_CID_BRIGHTNESS, &held));
    EXPECT_EQ(128, held);
}

}  // namespace
}  // namespace fvt
