#include "uvc/linux/usb_descriptors.h"

namespace uvc::usb {

namespace {

constexpr uint8_t kDevice = 1, kConfiguration = 2, kInterface = 4, kEndpoint = 5;
constexpr uint8_t kSuperSpeedCompanion = 0x30;
constexpr uint8_t kVideoClass = 0x0e, kVideoStreaming = 0x02;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The descriptors of one configuration, `p` at its configuration descriptor, `n` its
// wTotalLength bytes (checked by the caller to lie within the file).
bool parse_configuration(const uint8_t* p, size_t n, std::vector<StreamingAlt>& out) {
    const uint8_t configuration = p[5];
    bool streaming = false;  // the current interface is a video streaming one
    uint8_t interface = 0, alternate = 0;
    // The entry of the endpoint a SuperSpeed companion would complete, or none.
    constexpr size_t kNone = ~size_t(0);
    size_t last = kNone;
    size_t at = p[0];
    while (at < n) {
        if (n - at < 2) return false;
        const uint8_t length = p[at], type = p[at + 1];
        if (length < 2 || length > n - at) return false;
        const uint8_t* d = p + at;
        if (type == kConfiguration || type == kDevice) return false;  // inside a configuration
        if (type == kInterface) {
            if (length < 9) return false;
            interface = d[2];
            alternate = d[3];
            streaming = d[5] == kVideoClass && d[6] == kVideoStreaming;
            last = kNone;
        } else if (type == kEndpoint) {
            if (length < 7) return false;
            last = kNone;
            const uint8_t address = d[2], attributes = d[3];
            const uint16_t packet = le16(d + 4);
            const bool iso_in = (attributes & 0x3) == 1 && (address & 0x80) != 0;
            if (streaming && iso_in) {
                const unsigned extra = (packet >> 11) & 0x3;
                if (extra == 3) return false;  // reserved
                StreamingAlt alt;
                alt.configuration = configuration;
                alt.interface = interface;
                alt.alternate = alternate;
                alt.endpoint = address;
                alt.max_packet = packet & 0x7ff;
                alt.transactions = static_cast<uint8_t>(extra + 1);
                alt.bytes_per_interval = uint32_t(alt.max_packet) * alt.transactions;
                last = out.size();
                out.push_back(alt);
            }
        } else if (type == kSuperSpeedCompanion) {
            if (length < 6) return false;
            // At SuperSpeed the companion, not wMaxPacketSize, says what the endpoint reserves.
            if (last != kNone) out[last].bytes_per_interval = le16(d + 4);
            last = kNone;
        }
        at += length;
    }
    return true;
}

}  // namespace

bool parse_streaming_alts(const uint8_t* data, size_t size, std::vector<StreamingAlt>& out) {
    out.clear();
    if (data == nullptr || size < 18 || data[0] != 18 || data[1] != kDevice) return false;
    const uint8_t configurations = data[17];
    size_t at = 18;
    std::vector<StreamingAlt> found;
    for (uint8_t c = 0; c < configurations; ++c) {
        if (size - at < 9) return false;
        const uint8_t* p = data + at;
        if (p[0] < 9 || p[1] != kConfiguration) return false;
        const size_t total = le16(p + 2);
        if (total < p[0] || total > size - at) return false;
        if (!parse_configuration(p, total, found)) return false;
        at += total;
    }
    // Bytes after the last configuration the device descriptor names are not its.
    if (at != size) return false;
    out = std::move(found);
    return true;
}

uint32_t periodic_budget(unsigned speed_mbps) {
    if (speed_mbps == 480) return 6000;
    if (speed_mbps == 12) return 1350;
    return 0;
}

}  // namespace uvc::usb
