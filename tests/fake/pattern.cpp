// The test pattern: a header naming the frame, then bytes that shift with the offset and the frame.
#include "pattern.h"

#include <string.h>

#include <algorithm>

namespace fv {
namespace {

constexpr size_t kPatternHeader = 16;
constexpr uint32_t kPatternPeriod = 251;  // prime: no row length of a real format is a multiple

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void pattern_fill(uint8_t* p, size_t len, uint32_t seq, uint32_t fourcc) {
    uint8_t period[kPatternPeriod];
    for (uint32_t j = 0; j < kPatternPeriod; ++j) period[j] = static_cast<uint8_t>(j + seq);
    for (size_t off = 0; off < len; off += kPatternPeriod)
        memcpy(p + off, period, std::min<size_t>(kPatternPeriod, len - off));
    uint8_t head[kPatternHeader] = {'F', 'V', '4', 'L'};
    put_le32(head + 4, seq);
    put_le32(head + 8, ~seq);
    put_le32(head + 12, fourcc);
    memcpy(p, head, std::min(len, kPatternHeader));
}

int64_t pattern_check(const uint8_t* p, size_t len, uint32_t* seq_out) {
    if (len < kPatternHeader || memcmp(p, "FV4L", 4) != 0) return 0;
    uint32_t seq = get_le32(p + 4);
    if (get_le32(p + 8) != ~seq) return 4;
    if (seq_out) *seq_out = seq;
    for (size_t i = kPatternHeader; i < len; ++i)
        if (p[i] != static_cast<uint8_t>(i % kPatternPeriod + seq)) return static_cast<int64_t>(i);
    return -1;
}

}  // namespace fv
