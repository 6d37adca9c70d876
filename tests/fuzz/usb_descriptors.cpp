// Fuzzes the parser of a USB device's sysfs descriptors with whatever bytes a camera (or a file
// that is not what it should be) may put there: it must never read past them, and what it finds
// must be what the descriptors can mean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "uvc/linux/usb_descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that AddressSanitizer sees a read one byte past them.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(bytes.get(), data, size);
    std::vector<uvc::usb::StreamingAlt> alts;
    const bool ok = uvc::usb::parse_streaming_alts(bytes.get(), size, alts);
    if (!ok && !alts.empty()) std::abort();
    for (const uvc::usb::StreamingAlt& a : alts) {
        if ((a.endpoint & 0x80) == 0) std::abort();  // IN endpoints only
        if (a.transactions < 1 || a.transactions > 3 || a.max_packet > 0x7ff) std::abort();
    }
    // The same bytes give the same answer.
    std::vector<uvc::usb::StreamingAlt> again;
    if (uvc::usb::parse_streaming_alts(bytes.get(), size, again) != ok ||
        again.size() != alts.size())
        std::abort();
    return 0;
}
