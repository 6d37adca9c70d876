// What a USB camera's descriptors say its video streaming interfaces reserve on the bus: each
// alternate setting's isochronous IN endpoint and the bytes it may move per (micro)frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace uvc::usb {

// One alternate setting of a video streaming interface (class 0x0e, subclass 0x02) with an
// isochronous IN endpoint. Alternate setting 0 of such an interface has none: it reserves nothing.
struct StreamingAlt {
    uint8_t configuration = 0;  // bConfigurationValue of the configuration it is in
    uint8_t interface = 0;
    uint8_t alternate = 0;
    uint8_t endpoint = 0;             // bEndpointAddress
    uint16_t max_packet = 0;          // wMaxPacketSize's size bits (0..10)
    uint8_t transactions = 1;         // per (micro)frame: 1 to 3 (wMaxPacketSize bits 11..12, + 1)
    uint32_t bytes_per_interval = 0;  // what the endpoint reserves per (micro)frame
};

// Parses the bytes of a USB device's sysfs `descriptors` file: its 18-byte device descriptor, then
// each configuration descriptor with the descriptors its wTotalLength covers. False, with `out`
// left empty, for bytes that are cut short or inconsistent anywhere (a descriptor shorter than
// its kind's fields or running past its configuration, a configuration past the end, a reserved
// transaction count): a caller then says nothing rather than something wrong.
bool parse_streaming_alts(const uint8_t* data, size_t size, std::vector<StreamingAlt>& out);

// Bytes per (micro)frame the bus may give periodic (isochronous and interrupt) transfers at the
// given speed in Mbit/s as sysfs spells it: 80% of a high-speed microframe (6000 of 7500 bytes),
// 90% of a full-speed frame (1350 of 1500); 0 where the library knows no budget (SuperSpeed and
// faster schedule per endpoint, and low speed carries no isochronous endpoints).
uint32_t periodic_budget(unsigned speed_mbps);

}  // namespace uvc::usb
