// The parsing of a metadata buffer and the device clock fed with what it finds: records cut
// short, header lengths past the end, flags without their bytes, clocks and frame numbers of
// any value in any order.
//
// Input: the bytes of one metadata buffer, as a camera's metadata node could fill it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "uvc/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the buffer is the sanitizer's to see.
    auto buffer = std::make_unique<uint8_t[]>(size);
    for (size_t i = 0; i < size; ++i) buffer[i] = data[i];
    std::vector<uvc::UvcHeader> headers;
    const uvc::MetadataFault fault = uvc::parse_metadata(buffer.get(), size, headers);
    if (fault != uvc::MetadataFault::None && !headers.empty()) std::abort();
    // Each record holds its host part and its header's two bytes at the least.
    if (headers.size() > size / 12) std::abort();
    uvc::DeviceClock clock;
    for (const uvc::UvcHeader& h : headers) {
        if (h.sof && *h.sof > 0x7ff) std::abort();
        clock.add(h);
        if (h.pts) (void)clock.host_time(*h.pts);
    }
    if (clock.samples() > uvc::DeviceClock::kWindow) std::abort();
    return 0;
}
