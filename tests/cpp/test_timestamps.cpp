// What a dequeued buffer's flags say of its timestamp: every clock and moment V4L2 defines, and
// the flags around them that must not change the answer.
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <atomic>

#include "uvc/linux/timestamps.h"

namespace {

using uvc::TimestampClock;
using uvc::TimestampMoment;

struct Case {
    uint32_t flags;
    TimestampClock clock;
    TimestampMoment moment;
};

TEST(TimestampKind, EveryClockAndMomentAsTheFlagsStateThem) {
    const Case cases[] = {
        {V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, TimestampClock::Monotonic, TimestampMoment::EndOfFrame},
        {V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE,
         TimestampClock::Monotonic, TimestampMoment::StartOfExposure},
        {V4L2_BUF_FLAG_TIMESTAMP_COPY, TimestampClock::Copied, TimestampMoment::EndOfFrame},
        {V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN, TimestampClock::Unknown, TimestampMoment::EndOfFrame},
        // A type V4L2 does not define is no clock we can name.
        {0xe000, TimestampClock::Unknown, TimestampMoment::EndOfFrame},
        // A source V4L2 does not define is not the start of exposure.
        {V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | 0x20000, TimestampClock::Monotonic,
         TimestampMoment::EndOfFrame},
        // The buffer's state flags change nothing.
        {V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_MAPPED |
             V4L2_BUF_FLAG_ERROR | V4L2_BUF_FLAG_KEYFRAME,
         TimestampClock::Monotonic, TimestampMoment::EndOfFrame},
    };
    for (const Case& c : cases) {
        std::atomic<uint32_t> kept{0};
        uvc::note_timestamp_flags(kept, c.flags);
        const uvc::TimestampKind kind = uvc::timestamp_kind_of(kept.load());
        EXPECT_TRUE(kind.known) << std::hex << c.flags;
        EXPECT_EQ(kind.clock, c.clock) << std::hex << c.flags;
        EXPECT_EQ(kind.moment, c.moment) << std::hex << c.flags;
    }
}

TEST(TimestampKind, NotKnownBeforeAnyBuffer) {
    EXPECT_FALSE(uvc::timestamp_kind_of(0).known);
    // Flags that were never marked as a buffer's are not taken for one.
    EXPECT_FALSE(uvc::timestamp_kind_of(V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC).known);
}

TEST(TimestampKind, TheLatestBufferDecides) {
    std::atomic<uint32_t> kept{0};
    uvc::note_timestamp_flags(kept, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
    uvc::note_timestamp_flags(kept, V4L2_BUF_FLAG_TIMESTAMP_COPY | V4L2_BUF_FLAG_TSTAMP_SRC_SOE);
    const uvc::TimestampKind kind = uvc::timestamp_kind_of(kept.load());
    EXPECT_EQ(kind.clock, TimestampClock::Copied);
    EXPECT_EQ(kind.moment, TimestampMoment::StartOfExposure);
}

}  // namespace
