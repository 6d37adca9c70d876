// The descriptors of a USB camera as sysfs gives them: what each alternate setting of its video
// streaming interface reserves, and nothing at all from bytes that are cut short or inconsistent.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "uvc/linux/usb_descriptors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The left operand is taken by value, so a chain of additions builds up in its own copy and the
// named pieces stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The last of the 18 bytes, at offset 17, is the number of configurations. It has to match what
// the test appends, because the parser refuses a file where the two disagree.
Bytes device(uint8_t configurations) {
    return {18,   1,    0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0x6D,
            0x04, 0x25, 0x08, 0x10, 0x00, 1,    2,    3,  configurations};
}

// The total covers this 9-byte header and the body, low byte first. A camera with one packet field
// has a body of 55 bytes, so the total is 64 and is stored as 64, 0.
Bytes configuration(const Bytes& body, uint8_t value = 1) {
    const size_t total = 9 + body.size();
    return Bytes{9, 2, uint8_t(total), uint8_t(total >> 8), 2, value, 0, 0x80, 250} + body;
}

Bytes interface(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t subclass) {
    return {9, 4, number, alternate, 1, cls, subclass, 0, 0};
}

// The packet field is split low byte first into offsets 4 and 5, so 0x0B20 becomes 0x20, 0x0B.
Bytes endpoint(uint8_t address, uint8_t attributes, uint16_t packet) {
    return {7, 5, address, attributes, uint8_t(packet), uint8_t(packet >> 8), 1};
}

// A UVC camera: control interface with its interrupt endpoint, the streaming interface's class
// header, alternate setting 0 without an endpoint and one alternate setting per packet field.
Bytes camera(const std::vector<uint16_t>& packets, uint8_t value = 1) {
    // Alternate setting 0 is spelled out in bytes because interface() always states one endpoint,
    // and this setting has none.
    Bytes body = interface(0, 0, 0x0E, 0x01) + endpoint(0x83, 0x03, 16) +
                 Bytes{9, 4, 1, 0, 0, 0x0E, 0x02, 0, 0} +
                 Bytes{14, 0x24, 1, 1, 0, 0, 0x81, 0, 0, 0, 0, 0, 0, 0};
    // Alternate settings count from 1 here, since 0 is the one without an endpoint.
    for (size_t i = 0; i < packets.size(); ++i)
        body = body + interface(1, uint8_t(i + 1), 0x0E, 0x02) + endpoint(0x81, 0x05, packets[i]);
    return configuration(body, value);
}

TEST(UsbDescriptors, EachStreamingAlternateSettingWithWhatItReserves) {
    // 128, 512, 1024, 2 x 800 and 3 x 1024 bytes per microframe.
    const Bytes file = device(1) + camera({0x0080, 0x0200, 0x0400, 0x0B20, 0x1400});
    std::vector<uvc::usb::StreamingAlt> alts;
    ASSERT_TRUE(uvc::usb::parse_streaming_alts(file.data(), file.size(), alts));
    ASSERT_EQ(alts.size(), 5u);
    // The low 11 bits of the packet field are the size and the two bits above them the additional
    // transactions. 0x0B20 is 0x320 (800) with one more, so 2 x 800 = 1600; 0x1400 is 1024 with
    // two more, so 3072.
    const uint32_t want[] = {128, 512, 1024, 1600, 3072};
    for (size_t i = 0; i < alts.size(); ++i) {
        EXPECT_EQ(alts[i].configuration, 1);
        EXPECT_EQ(alts[i].interface, 1);
        EXPECT_EQ(alts[i].alternate, i + 1);
        EXPECT_EQ(alts[i].endpoint, 0x81);
        EXPECT_EQ(alts[i].bytes_per_interval, want[i]) << i;
    }
    EXPECT_EQ(alts[3].max_packet, 0x320);
    EXPECT_EQ(alts[3].transactions, 2);
}

TEST(UsbDescriptors, OnlyIsochronousInEndpointsOfStreamingInterfacesCount) {
    // The first four interfaces each miss the match by one property, named beside them. Only the
    // last passes, and its 0x0C00 means 2 x 1024 = 2048 bytes.
    const Bytes body = interface(0, 0, 0x0E, 0x01) + endpoint(0x82, 0x05, 0x400) +  // control
                       interface(1, 1, 0x0E, 0x02) + endpoint(0x81, 0x02, 0x200) +  // bulk
                       interface(2, 1, 0x0E, 0x02) + endpoint(0x01, 0x05, 0x400) +  // OUT
                       interface(3, 1, 0x01, 0x02) + endpoint(0x84, 0x05, 0x400) +  // audio
                       interface(4, 1, 0x0E, 0x02) + endpoint(0x85, 0x05, 0x0C00);
    const Bytes file = device(1) + configuration(body);
    std::vector<uvc::usb::StreamingAlt> alts;
    ASSERT_TRUE(uvc::usb::parse_streaming_alts(file.data(), file.size(), alts));
    ASSERT_EQ(alts.size(), 1u);
    EXPECT_EQ(alts[0].interface, 4);
    EXPECT_EQ(alts[0].bytes_per_interval, 2048u);
}

TEST(UsbDescriptors, ASuperSpeedCompanionSaysWhatItsEndpointReserves) {
    // The companion's last two bytes are 0xC000, low byte first. That equals 1024 bytes x 16
    // packets per burst x 3 bursts = 49152, whereas the endpoint's own field alone would give
    // 1024.
    const Bytes body = interface(1, 1, 0x0E, 0x02) + endpoint(0x81, 0x05, 0x400) +
                       Bytes{6, 0x30, 15, 2, 0x00, 0xC0};  // 48 KiB per interval
    const Bytes file = device(1) + configuration(body);
    std::vector<uvc::usb::StreamingAlt> alts;
    ASSERT_TRUE(uvc::usb::parse_streaming_alts(file.data(), file.size(), alts));
    ASSERT_EQ(alts.size(), 1u);
    EXPECT_EQ(alts[0].bytes_per_interval, 0xC000u);
}

TEST(UsbDescriptors, EveryConfigurationIsRead) {
    const Bytes file = device(2) + camera({0x0200}, 1) + camera({0x1400}, 2);
    std::vector<uvc::usb::StreamingAlt> alts;
    ASSERT_TRUE(uvc::usb::parse_streaming_alts(file.data(), file.size(), alts));
    ASSERT_EQ(alts.size(), 2u);
    EXPECT_EQ(alts[0].configuration, 1);
    EXPECT_EQ(alts[1].configuration, 2);
    EXPECT_EQ(alts[1].bytes_per_interval, 3072u);
}

TEST(UsbDescriptors, BytesCutShortAnywhereGiveNothing) {
    const Bytes file = device(1) + camera({0x0080, 0x1400});
    // Every prefix is cut short somewhere: the device, a descriptor, or the configuration.
    for (size_t n = 0; n < file.size(); ++n) {
        // The list starts with one entry, so finding it empty shows that a failed parse clears
        // what the caller passed in.
        std::vector<uvc::usb::StreamingAlt> alts{uvc::usb::StreamingAlt{}};
        EXPECT_FALSE(uvc::usb::parse_streaming_alts(file.data(), n, alts)) << n;
        EXPECT_TRUE(alts.empty()) << n;
    }
}

TEST(UsbDescriptors, InconsistentBytesGiveNothing) {
    const Bytes good = device(1) + camera({0x0400});
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
    };
    // The device descriptor takes 18 bytes and the configuration header 9. The endpoint changed
    // below is the final 7 bytes of the file.
    const size_t config = 18, first = config + 9;  // the control interface descriptor
    const size_t last_ep = good.size() - 7;
    // Each case changes a single byte of a good file. The file is 82 bytes, so the total past the
    // end is 82 - 18 + 1 = 65 where 64 remain. The value 0x18 lands in the high byte of the packet
    // field and makes it 0x1800, whose transaction bits are both set.
    const Case cases[] = {
        {"device descriptor length", 0, 17},
        {"not a device descriptor", 1, 2},
        {"more configurations than there are", 17, 2},
        {"no configurations where one follows", 17, 0},
        {"configuration total past the end", config + 2, uint8_t(good.size() - config + 1)},
        {"configuration total short of its header", config + 2, 8},
        {"descriptor of length 0", first, 0},
        {"descriptor of length 1", first, 1},
        {"interface shorter than its fields", first, 8},
        {"descriptor running past the configuration", last_ep, 8},
        {"endpoint shorter than its fields", last_ep, 6},
        {"reserved transaction count", last_ep + 5, 0x18},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        bad[c.offset] = c.value;
        std::vector<uvc::usb::StreamingAlt> alts;
        EXPECT_FALSE(uvc::usb::parse_streaming_alts(bad.data(), bad.size(), alts)) << c.what;
        EXPECT_TRUE(alts.empty()) << c.what;
    }
    // Even one byte left over after the last configuration makes the whole file invalid.
    Bytes trailing = good;
    trailing.push_back(0);
    std::vector<uvc::usb::StreamingAlt> alts;
    EXPECT_FALSE(uvc::usb::parse_streaming_alts(trailing.data(), trailing.size(), alts));
}

TEST(UsbDescriptors, PeriodicBudgetsOfTheSpeedsWithOne) {
    // These are the shares USB 2.0 leaves to periodic transfers: 80% of the 7500 bytes in a
    // high-speed microframe, and 90% of the 1500 bytes in a full-speed frame. Other speeds give 0.
    EXPECT_EQ(uvc::usb::periodic_budget(480), 6000u);
    EXPECT_EQ(uvc::usb::periodic_budget(12), 1350u);
    for (unsigned speed : {0u, 1u, 5000u, 10000u, 20000u})
        EXPECT_EQ(uvc::usb::periodic_budget(speed), 0u) << speed;
}

}  // namespace
