#include "uvc/metadata.h"

#include <cmath>

namespace uvc {

namespace {

// A record's host time and frame number before the header's own bytes.
constexpr size_t kHostPart = 10;
// The smallest record: the host part, the header's length and flags.
constexpr size_t kRecordMin = kHostPart + 2;

// How far the frame number of a reception may lie from that of its SCR: the kernel keeps only
// the low 8 bits of the host's count in step with the device's, as hosts differ in how many they
// count.
constexpr int kHostSofBits = 8;

// Beyond this gap between two samples the 11-bit frame number (2.048 s round) could have gone
// round unseen.
constexpr int64_t kMaxGapNs = 1'000'000'000;
// Stamps of packets received close together may come out of order by this much (the host's
// stamping jitter); more is a host clock that went back.
constexpr int64_t kMaxBackNs = 1'000'000;
constexpr uint64_t kMaxHostNs = uint64_t(1) << 62;

template <class T>
T load_le(const uint8_t* p) {
    T v{};
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (T(p[i]) << (8 * i)));
    return v;
}

size_t fields_length(uint8_t flags) {
    return 2 + ((flags & kHeaderPts) ? 4 : 0) + ((flags & kHeaderScr) ? 6 : 0);
}

struct Fit {
    double slope, intercept, origin;
};

// Least squares over n points; false when x does not vary.
template <class X, class Y>
bool least_squares(size_t n, X x, Y y, Fit& out) {
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += x(i);
        my += y(i);
    }
    mx /= double(n);
    my /= double(n);
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = x(i) - mx;
        sxx += dx * dx;
        sxy += dx * (y(i) - my);
    }
    if (!(sxx > 0)) return false;
    out = Fit{sxy / sxx, my, mx};
    return true;
}

}  // namespace

MetadataFault parse_metadata(const uint8_t* data, size_t size, std::vector<UvcHeader>& out) {
    std::vector<UvcHeader> found;
    size_t at = 0;
    while (at < size) {
        const size_t left = size - at;
        if (left < kRecordMin) return MetadataFault::Short;
        const uint8_t* p = data + at;
        UvcHeader h;
        h.host_ns = load_le<uint64_t>(p);
        h.host_sof = load_le<uint16_t>(p + 8);
        h.length = p[kHostPart];
        h.flags = p[kHostPart + 1];
        if (h.length < 2 || kHostPart + h.length > left) return MetadataFault::LengthBeyondBuffer;
        const size_t fields = fields_length(h.flags);
        if (fields > h.length) return MetadataFault::FieldsMissing;
        const uint8_t* f = p + kHostPart + 2;
        if (h.flags & kHeaderPts) {
            h.pts = load_le<uint32_t>(f);
            f += 4;
        }
        if (h.flags & kHeaderScr) {
            h.stc = load_le<uint32_t>(f);
            h.sof = static_cast<uint16_t>(load_le<uint16_t>(f + 4) & 0x7ff);
        }
        // uvcvideo stores only the fields the flags announce (whatever the camera's header
        // length), so the next record begins there; a last record may run to the end of the
        // buffer as its header length says (vivid writes every record at full length).
        const size_t record = kHostPart + h.length == left ? left : kHostPart + fields;
        found.push_back(h);
        at += record;
    }
    out.insert(out.end(), found.begin(), found.end());
    return MetadataFault::None;
}

void DeviceClock::reset() { samples_.clear(); }

void DeviceClock::start_with(const UvcHeader& h) {
    samples_.clear();
    const int64_t dev_sof = *h.sof;
    const int8_t ahead = static_cast<int8_t>(static_cast<uint8_t>(h.host_sof - *h.sof));
    samples_.push_back(Sample{int64_t(*h.stc), dev_sof, dev_sof + ahead,
                              static_cast<int64_t>(h.host_ns), h.host_sof});
    last_stc_ = *h.stc;
    last_dev_sof_ = *h.sof;
}

void DeviceClock::add(const UvcHeader& h) {
    static_assert(kHostSofBits == 8, "the unfolding below reads the low 8 bits as an int8_t");
    if (!h.stc || !h.sof) return;
    // CLOCK_MONOTONIC does not reach 2^62 ns (146 years); such a stamp is no host time.
    if (h.host_ns >= kMaxHostNs) return;
    if (samples_.empty()) {
        start_with(h);
        return;
    }
    const Sample& last = samples_.back();
    const int64_t gap = static_cast<int64_t>(h.host_ns) - last.host_ns;
    if (gap < -kMaxBackNs || gap > kMaxGapNs) {
        ++restarts_;
        start_with(h);
        return;
    }
    Sample s;
    s.stc = last.stc + static_cast<uint32_t>(*h.stc - last_stc_);
    s.dev_sof = last.dev_sof + ((*h.sof - last_dev_sof_) & 0x7ff);
    if (s.dev_sof - last.dev_sof < kMinStepFrames) return;
    s.host_sof = s.dev_sof + static_cast<int8_t>(static_cast<uint8_t>(h.host_sof - *h.sof));
    s.host_ns = static_cast<int64_t>(h.host_ns);
    s.host_sof_raw = h.host_sof;

    Fitted f;
    if (samples_.size() >= kMinSamples && fit(f)) {
        // Off the lines by more than jitter explains: the device clock (or the host's view of the
        // bus) started anew, and the old samples say nothing about the new clock.
        const double sof_error_us = (f.to_sof.at(double(s.stc)) - double(s.dev_sof)) * 1000.0;
        const double host_error_us = f.host_error_ns(s) / 1000.0;
        if (std::fabs(sof_error_us) > kJumpUs || std::fabs(host_error_us) > kJumpUs) {
            ++restarts_;
            start_with(h);
            return;
        }
    }
    if (samples_.size() == kWindow) samples_.erase(samples_.begin());
    samples_.push_back(s);
    last_stc_ = *h.stc;
    last_dev_sof_ = *h.sof;
}

bool DeviceClock::fit(Fitted& out) const {
    const size_t n = samples_.size();
    if (n < 2) return false;
    const Sample& first = samples_.front();
    // Relative to the first sample, so that doubles keep every tick and nanosecond.
    Fit a{}, b{};
    if (!least_squares(
            n, [&](size_t i) { return double(samples_[i].stc - first.stc); },
            [&](size_t i) { return double(samples_[i].dev_sof - first.dev_sof); }, a))
        return false;
    // A device clock that runs backwards is no clock to map.
    if (!(a.slope > 0)) return false;
    out.to_sof = Line{a.slope, a.intercept + double(first.dev_sof), a.origin + double(first.stc)};

    bool host_counts = false;
    for (const Sample& s : samples_) host_counts |= s.host_sof_raw != first.host_sof_raw;
    out.direct = !host_counts;
    if (out.direct) {
        Fit c{};
        if (!least_squares(
                n, [&](size_t i) { return double(samples_[i].stc - first.stc); },
                [&](size_t i) { return double(samples_[i].host_ns - first.host_ns); }, c))
            return false;
        if (!(c.slope > 0)) return false;
        out.stc_to_host =
            Line{c.slope, c.intercept + double(first.host_ns), c.origin + double(first.stc)};
        // Every reception comes some time after its sample was taken: the least delayed one
        // tells best where the clock lies.
        double lowest = 0;
        for (size_t i = 0; i < n; ++i) {
            const double below =
                double(samples_[i].host_ns) - out.stc_to_host.at(double(samples_[i].stc));
            if (i == 0 || below < lowest) lowest = below;
        }
        out.stc_to_host.intercept += lowest;
        return true;
    }
    if (!least_squares(
            n, [&](size_t i) { return double(samples_[i].host_sof - first.host_sof); },
            [&](size_t i) { return double(samples_[i].host_ns - first.host_ns); }, b))
        return false;
    // A host whose time does not advance with the bus is no clock to map to.
    if (!(b.slope > 0)) return false;
    out.to_host =
        Line{b.slope, b.intercept + double(first.host_ns), b.origin + double(first.host_sof)};
    return true;
}

std::optional<uint64_t> DeviceClock::host_time(uint32_t pts) const {
    if (samples_.size() < kMinSamples) return std::nullopt;
    if (samples_.back().dev_sof - samples_.front().dev_sof < kMinSpanFrames) return std::nullopt;
    Fitted f;
    if (!fit(f)) return std::nullopt;
    // The PTS lies within half the clock's round of the newest sample: before it (the exposure
    // began before the frame's packets were sent) or, on a camera that stamps the frame's end,
    // a little after.
    const int64_t stc = samples_.back().stc + static_cast<int32_t>(pts - last_stc_);
    const double ns = f.host_of(double(stc));
    if (!(ns >= 0) || ns >= 1.8e19) return std::nullopt;
    return static_cast<uint64_t>(std::llround(ns));
}

}  // namespace uvc
