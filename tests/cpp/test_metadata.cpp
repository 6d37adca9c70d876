// Metadata records as uvcvideo and vivid write them, the malformed ones a camera or driver could
// hand over, and the device clock's fit against synthetic cameras whose true exposure times are
// known: jitter, the 32-bit clock and 11-bit frame number wrapping, a host counting 8 bits of
// the frame number, and a clock that jumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "uvc/metadata.h"

namespace {

using uvc::DeviceClock;
using uvc::MetadataFault;
using uvc::UvcHeader;

using Bytes = std::vector<uint8_t>;

void put_le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One record as uvcvideo stores it: only the fields the flags announce, whatever `length` says.
Bytes record(uint64_t ns, uint16_t host_sof, uint8_t length, uint8_t flags,
             std::optional<uint32_t> pts, std::optional<uint32_t> stc, uint16_t sof = 0) {
    Bytes b;
    put_le(b, ns, 8);
    put_le(b, host_sof, 2);
    b.push_back(length);
    b.push_back(flags);
    if (pts) put_le(b, *pts, 4);
    if (stc) {
        put_le(b, *stc, 4);
        put_le(b, sof, 2);
    }
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr uint8_t kBoth = uvc::kHeaderEnd | uvc::kHeaderPts | uvc::kHeaderScr;

TEST(MetadataRecords, WellFormedBuffersGiveEveryRecordInOrder) {
    // vivid: one record at full length (12) with only the SCR flag, its PTS bytes left unused.
    Bytes vivid =
        record(7, 30, 12, uvc::kHeaderEnd | uvc::kHeaderScr, std::nullopt, 0x01010180, 0x11e);
    put_le(vivid, 0x01010101, 4);
    struct Case {
        const char* name;
        Bytes buffer;
        size_t records;
        std::optional<uint32_t> first_pts;
        std::optional<uint32_t> first_stc;
        std::optional<uint16_t> first_sof;
    } cases[] = {
        {"empty: a camera that sends no clock", {}, 0, {}, {}, {}},
        {"one record with PTS and SCR", record(1000, 5, 12, kBoth, 0xdeadbeef, 0x12345678, 0x7ff),
         1, 0xdeadbeef, 0x12345678, 0x7ff},
        {"the SCR's reserved bits above the 11-bit frame number are dropped",
         record(1000, 5, 12, kBoth, 1, 2, 0xf801), 1, 1, 2, 1},
        {"uvcvideo's compact records after a longer camera header",
         cat({record(1, 1, 16, kBoth, 10, 20, 3), record(2, 2, 8, uvc::kHeaderScr, {}, 21, 4)}), 2,
         10, 20, 3},
        {"a header without PTS or SCR", record(1, 1, 2, uvc::kHeaderEnd, {}, {}), 1, {}, {}, {}},
        {"vivid's full-length record", vivid, 1, {}, 0x01010180, 0x11e},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UvcHeader> out;
        ASSERT_EQ(uvc::parse_metadata(c.buffer.data(), c.buffer.size(), out), MetadataFault::None);
        ASSERT_EQ(out.size(), c.records);
        if (c.records == 0) continue;
        EXPECT_EQ(out[0].pts, c.first_pts);
        EXPECT_EQ(out[0].stc, c.first_stc);
        EXPECT_EQ(out[0].sof, c.first_sof);
    }
    std::vector<UvcHeader> out;
    const Bytes two =
        cat({record(111, 9, 12, kBoth, 1, 2, 3), record(222, 10, 12, kBoth, 4, 5, 6)});
    ASSERT_EQ(uvc::parse_metadata(two.data(), two.size(), out), MetadataFault::None);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].host_ns, 222u);
    EXPECT_EQ(out[1].host_sof, 10u);
    EXPECT_EQ(out[1].flags, kBoth);
    EXPECT_EQ(out[1].pts, 4u);
}

TEST(MetadataRecords, MalformedBuffersAreRejectedWholeWithoutReadingPastThem) {
    const Bytes good = record(1, 1, 12, kBoth, 1, 2, 3);
    Bytes short_tail = good;
    short_tail.resize(good.size() + 5, 0);            // a second record cut short of its fixed part
    Bytes beyond = record(1, 1, 40, kBoth, 1, 2, 3);  // the header says 40 bytes, 12 follow
    Bytes tiny_length = record(1, 1, 1, 0, {}, {});
    Bytes pts_no_room = record(1, 1, 2, uvc::kHeaderPts, {}, {});
    pts_no_room.resize(pts_no_room.size() + 4, 0);
    Bytes scr_no_room = record(1, 1, 6, kBoth, 1, {});
    scr_no_room.resize(scr_no_room.size() + 6, 0);
    struct Case {
        const char* name;
        Bytes buffer;
        MetadataFault fault;
    } cases[] = {
        {"shorter than a record", Bytes(11, 0), MetadataFault::Short},
        {"a good record, then a cut one", short_tail, MetadataFault::Short},
        {"the header length runs past the buffer", beyond, MetadataFault::LengthBeyondBuffer},
        {"a header length below its own two bytes", tiny_length, MetadataFault::LengthBeyondBuffer},
        {"PTS flagged in a 2-byte header", pts_no_room, MetadataFault::FieldsMissing},
        {"SCR flagged in a header with room for PTS only", scr_no_room,
         MetadataFault::FieldsMissing},
        {"fields announced past the buffer's end", Bytes(good.begin(), good.end() - 3),
         MetadataFault::LengthBeyondBuffer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that a read past its end is AddressSanitizer's to catch.
        auto copy = std::make_unique<uint8_t[]>(c.buffer.size());
        std::copy(c.buffer.begin(), c.buffer.end(), copy.get());
        std::vector<UvcHeader> out(1);
        EXPECT_EQ(uvc::parse_metadata(copy.get(), c.buffer.size(), out), c.fault);
        EXPECT_EQ(out.size(), 1u) << "a rejected buffer adds nothing";
    }
}

// A camera on a USB bus, against a host whose clock is the truth.
struct Camera {
    double hz = 48e6;           // the device clock's nominal rate
    double drift_ppm = 80;      // how far it runs from the host's
    uint64_t stc_at_zero = 0;   // its value at host time 0 (mod 2^32)
    int64_t bus_offset_ns = 0;  // host time of USB frame 0
    bool host_counts_8_bits = false;
    bool host_counts_nothing = false;  // vhci_hcd's frame number is always 0
    double jitter_ns = 20'000;         // host stamp read jitter
    double period_ns = 1e9 / 30;

    uint32_t stc(double t_ns) const {
        const double ticks = double(stc_at_zero) + t_ns * hz * (1 + drift_ppm * 1e-6) / 1e9;
        return static_cast<uint32_t>(static_cast<uint64_t>(std::fmod(ticks, 4294967296.0)));
    }
    int64_t frame_number(double t_ns) const {
        return static_cast<int64_t>(std::floor((t_ns - double(bus_offset_ns)) / 1e6));
    }
};

struct ClockRun {
    std::vector<std::optional<double>> errors_us;  // per frame: recovered - true, or none
    uint64_t restarts = 0;
};

// Frames from host time t0 on; at `jump_frame` the device clock leaps by `jump_ticks`.
ClockRun simulate(const Camera& cam, double t0_ns, int frames, int jump_frame = -1,
                  uint32_t jump_ticks = 0) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> jitter(0.0, cam.jitter_ns);
    DeviceClock clock;
    ClockRun run;
    uint32_t leap = 0;
    for (int k = 0; k < frames; ++k) {
        if (k == jump_frame) leap = jump_ticks;
        const double exposure = t0_ns + k * cam.period_ns;
        const uint32_t pts = cam.stc(exposure) + leap;
        // Two to four packets with a fresh SCR, sent in the latter 80 % of the frame's period.
        const int packets = 2 + static_cast<int>(unit(rng) * 3);
        std::optional<uint32_t> frame_pts = pts;
        for (int p = 0; p < packets; ++p) {
            const double sampled =
                exposure + cam.period_ns * (0.1 + 0.8 * (p + unit(rng)) / packets);
            const double received = sampled + 100e3 + unit(rng) * 700e3;
            UvcHeader h;
            h.host_ns = static_cast<uint64_t>(received + jitter(rng));
            const int64_t host_frame = cam.frame_number(received);
            h.host_sof = static_cast<uint16_t>(cam.host_counts_nothing  ? 0
                                               : cam.host_counts_8_bits ? host_frame & 0xff
                                                                        : host_frame & 0x7ff);
            h.flags = kBoth;
            h.pts = pts;
            h.stc = cam.stc(sampled) + leap;
            h.sof = static_cast<uint16_t>(cam.frame_number(sampled) & 0x7ff);
            clock.add(h);
        }
        const auto got = clock.host_time(*frame_pts);
        run.errors_us.push_back(got ? std::optional<double>((double(*got) - exposure) / 1000.0)
                                    : std::nullopt);
    }
    run.restarts = clock.restarts();
    return run;
}

// The error bounds the fit keeps once it answers, for host stamps read with 20 µs of jitter and
// frame numbers counted in whole milliseconds: every frame within less than half a USB frame,
// the median within a tenth of one (measured: worst 301 µs, at 90 fps; median under 60 µs).
constexpr double kBoundUs = 400.0;
constexpr double kMedianBoundUs = 100.0;
constexpr int kWarmUpFrames = 12;

TEST(DeviceClock, RecoversExposureTimesWithinTheBound) {
    Camera plain;
    Camera wraps = plain;
    wraps.stc_at_zero = 0xffffffffULL - 48'000'000ULL;  // the 32-bit clock wraps 1 s in
    Camera slow_clock = plain;
    slow_clock.hz = 1e6;
    slow_clock.drift_ppm = -150;
    Camera eight_bits = plain;
    eight_bits.host_counts_8_bits = true;
    eight_bits.bus_offset_ns = 123'456;
    Camera no_frame_numbers = plain;
    no_frame_numbers.host_counts_nothing = true;
    Camera fast = plain;
    fast.hz = 30e6;
    fast.period_ns = 1e9 / 90;
    struct Case {
        const char* name;
        Camera cam;
    } cases[] = {
        {"48 MHz, 80 ppm fast", plain},
        {"the device clock wraps", wraps},
        {"1 MHz, 150 ppm slow", slow_clock},
        {"the host counts 8 bits of the frame number", eight_bits},
        {"90 fps on a 30 MHz clock", fast},
        {"a host controller that reports no frame numbers", no_frame_numbers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 8 s: the 11-bit frame number goes round almost four times.
        const int frames = static_cast<int>(8e9 / c.cam.period_ns);
        const ClockRun run = simulate(c.cam, 5e9, frames);
        EXPECT_EQ(run.restarts, 0u);
        std::vector<double> errors;
        for (int k = kWarmUpFrames; k < frames; ++k) {
            ASSERT_TRUE(run.errors_us[size_t(k)].has_value()) << "frame " << k;
            errors.push_back(std::fabs(*run.errors_us[size_t(k)]));
        }
        std::sort(errors.begin(), errors.end());
        EXPECT_LT(errors.back(), kBoundUs);
        EXPECT_LT(errors[errors.size() / 2], kMedianBoundUs);
        std::printf("%s: median %.0f us, worst %.0f us\n", c.name, errors[errors.size() / 2],
                    errors.back());
    }
}

TEST(DeviceClock, AJumpRestartsTheFitInsteadOfBendingIt) {
    Camera no_frame_numbers;
    no_frame_numbers.host_counts_nothing = true;
    const int frames = 200, jump = 100;
    for (const Camera& cam : {Camera{}, no_frame_numbers})
        for (uint32_t ticks : {48'000'000u /* 1 s ahead */, 0u - 24'000'000u /* 0.5 s back */,
                               480'000u /* 10 ms */}) {
            SCOPED_TRACE(ticks);
            SCOPED_TRACE(cam.host_counts_nothing ? "fitted to reception times" : "through the bus");
            const ClockRun run = simulate(cam, 2e9, frames, jump, ticks);
            EXPECT_GE(run.restarts, 1u);
            int answered_after = 0;
            for (int k = kWarmUpFrames; k < frames; ++k) {
                const auto& e = run.errors_us[size_t(k)];
                if (!e) continue;
                if (k >= jump) ++answered_after;
                // After the jump the PTS is in the new clock, as the truth is: every answer given is
                // right, and none comes from a line across the jump.
                EXPECT_LT(std::fabs(*e), kBoundUs) << "frame " << k;
            }
            EXPECT_GT(answered_after, frames - jump - kWarmUpFrames) << "the fit came back";
        }
}

TEST(DeviceClock, NoAnswerWithoutSamplesEnough) {
    DeviceClock clock;
    EXPECT_FALSE(clock.host_time(0));
    UvcHeader h;
    h.host_ns = 1'000'000'000;
    h.flags = kBoth;
    h.stc = 1000;
    h.sof = 10;
    h.host_sof = 10;
    clock.add(h);
    EXPECT_FALSE(clock.host_time(1000)) << "one sample is no line";
    // A header without SCR adds nothing; neither does one repeating the last SCR.
    UvcHeader no_scr = h;
    no_scr.stc.reset();
    no_scr.sof.reset();
    clock.add(no_scr);
    clock.add(h);
    EXPECT_EQ(clock.samples(), 1u);
    // Nor one stamped at a time no monotonic clock reaches (found by the fuzz target: the
    // difference to the last sample overflowed).
    UvcHeader far = h;
    far.host_ns = ~uint64_t(0);
    far.stc = 2'000'000;
    far.sof = 100;
    clock.add(far);
    EXPECT_EQ(clock.samples(), 1u);
    EXPECT_EQ(clock.restarts(), 0u);
}

}  // namespace
