// What the DQBUF-record targets (dequeued_buffers, dequeued_planes) read from their input: numbers
// in the driver's byte order, kernel records, and the buffers a stream would have mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "uvc/linux/buffer_record.h"

namespace fuzz {

// The input read front to back; past its end every read gives zeros.
struct Input {
    const uint8_t* data;
    size_t size;

    // A little-endian u32.
    uint32_t u32() {
        uint32_t v = 0;
        const size_t n = size < 4 ? size : 4;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
    uint8_t u8() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // `n` bytes of a record, zero-filled where the input ends.
    void take(void* out, size_t n) {
        std::memset(out, 0, n);
        const size_t k = size < n ? size : n;
        std::memcpy(out, data, k);
        data += k;
        size -= k;
    }
};

// Stand-ins for a stream's mappings: `count` blocks, each of a u32 length from the input taken
// modulo kMaxLength (so that they stay small) and of exactly that many bytes, so that
// AddressSanitizer sees a read one byte past a mapping.
class Mappings {
public:
    static constexpr uint32_t kMaxLength = 1u << 20;

    Mappings(Input& in, size_t count) : memory_(count), mapped_(count) {
        for (size_t i = 0; i < count; ++i) {
            const uint32_t length = in.u32() % kMaxLength;
            memory_[i] = std::make_unique<uint8_t[]>(length);
            std::memset(memory_[i].get(), 0x5A, length);
            mapped_[i] = uvc::V4L2Buffer{memory_[i].get(), length};
        }
    }

    const std::vector<uvc::V4L2Buffer>& mapped() const { return mapped_; }

private:
    std::vector<std::unique_ptr<uint8_t[]>> memory_;
    std::vector<uvc::V4L2Buffer> mapped_;
};

}  // namespace fuzz
