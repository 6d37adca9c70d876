// The test pattern every filled buffer holds (README.md, "The pattern").
#pragma once

#include <cstddef>
#include <cstdint>

namespace fv {

void pattern_fill(uint8_t* p, size_t len, uint32_t seq, uint32_t fourcc);
// -1 when every byte matches, else the first wrong offset (0 for a bad header).
int64_t pattern_check(const uint8_t* p, size_t len, uint32_t* seq_out);

}  // namespace fv
