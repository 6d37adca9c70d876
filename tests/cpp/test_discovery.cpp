// Finding capture nodes under /dev and creating devices for them: which entries are tried, which
// are listed, in what order and under what name, and that opening a device touches no node.
#include <dirent.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake_fixture.h"

namespace korvex_test {
namespace {

constexpr uint32_t kCaptureNode = 0x05230005;   // vivid's capture node, measured
constexpr uint32_t kMetadataNode = 0x05a30000;  // vivid's metadata capture node, measured
constexpr uint32_t kDeviceCapsFlag = V4L2_CAP_DEVICE_CAPS;

std::vector<std::string> ids(const std::vector<uvc::DeviceInfo>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.unique_id);
    return out;
}

// The index is what open_device takes, so it must count listed devices only, without gaps for
// nodes that were skipped.
void expect_indexes_are_positions(const std::vector<uvc::DeviceInfo>& list) {
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].index, i) << list[i].unique_id;
}

using Discovery = FakeKernel;

TEST_F(Discovery, ListsOnlyNodesWhoseOwnCapabilitiesIncludeCapture) {
    struct Node {
        const char* name;
        uint32_t capabilities, device_caps;
        bool listed;
        bool multi_planar = false;  // listed after every single-planar node
    };
    const Node nodes[] = {
        {"video0", kCaptureNode | kDeviceCapsFlag, kCaptureNode, true},
        // The camera's metadata node shares the device-wide set, capture bit included.
        {"video1", kCaptureNode | kMetadataNode | kDeviceCapsFlag, kMetadataNode, false},
        // A driver that leaves device_caps zero is not trusted on its device-wide bits.
        {"video2", kCaptureNode, 0, false},
        // A multi-planar queue streams as well (SoC pipelines, HDMI capture cards).
        {"video3", V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING | kDeviceCapsFlag,
         V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING, true, true},
        {"video4", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING | kDeviceCapsFlag,
         V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, false},
        // The node's own set decides even when the device-wide one says otherwise.
        {"video5", V4L2_CAP_VIDEO_OUTPUT | kDeviceCapsFlag, V4L2_CAP_VIDEO_CAPTURE, true},
        // Both queues: used single-planar, in its place.
        {"video6", kCaptureNode | V4L2_CAP_VIDEO_CAPTURE_MPLANE | kDeviceCapsFlag,
         kCaptureNode | V4L2_CAP_VIDEO_CAPTURE_MPLANE, true},
    };
    std::vector<std::string> expected, after;
    for (const Node& n : nodes) {
        ASSERT_EQ(fake_v4l2_add_node(n.name), 0);
        ASSERT_EQ(fake_v4l2_set_caps(n.name, n.capabilities, n.device_caps), 0);
        if (n.listed) (n.multi_planar ? after : expected).push_back(std::string("/dev/") + n.name);
    }
    expected.insert(expected.end(), after.begin(), after.end());

    const auto list = uvc::list_devices();
    EXPECT_EQ(ids(list), expected);
    expect_indexes_are_positions(list);
    for (const Node& n : nodes) {
        EXPECT_EQ(calls(FAKE_V4L2_CALL_QUERYCAP, n.name), 1) << n.name;
        EXPECT_EQ(calls(FAKE_V4L2_CALL_CLOSE, n.name), 1) << n.name << " not closed";
    }
}

// One way for a node to fail: the call that goes wrong and the errno it reports. The first field
// becomes the test's name, so it may hold only letters, digits and underscores.
struct SkipCase {
    const char* what;
    int call;
    int error;
};

class DiscoverySkips : public FakeKernel, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(DiscoverySkips, NodeIsLeftOutAndTheFollowingIndexesCloseUp) {
    for (const char* n : {"video0", "video1", "video2"}) ASSERT_EQ(fake_v4l2_add_node(n), 0);
    // The distinct card shows that the entry moved up to index 1 carries video2's own data, not
    // only its path.
    ASSERT_EQ(fake_v4l2_set_card("video2", "Third", 5), 0);
    ASSERT_EQ(fake_v4l2_fail("video1", GetParam().call, 0, GetParam().error), 0);

    const auto list = uvc::list_devices();
    ASSERT_EQ(ids(list), (std::vector<std::string>{"/dev/video0", "/dev/video2"}));
    expect_indexes_are_positions(list);
    EXPECT_EQ(list[1].name, "Third");
    // Exactly one open also means that a busy node is not tried again.
    EXPECT_EQ(calls(FAKE_V4L2_CALL_OPEN, "video1"), 1) << "the node was never tried";
    // This matters most in the QUERYCAP cases, where the open succeeded and the descriptor has to
    // be closed on the error path.
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS, "video1"), 0);

    // open_device sees the same list.
    EXPECT_EQ(uvc::open_device(1)->info().unique_id, "/dev/video2");
    // Three nodes exist but only two are listed, so 2 is already past the end.
    EXPECT_THROW(uvc::open_device(2), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Failures, DiscoverySkips,
                         ::testing::Values(SkipCase{"open_eacces", FAKE_V4L2_CALL_OPEN, EACCES},
                                           SkipCase{"open_ebusy", FAKE_V4L2_CALL_OPEN, EBUSY},
                                           SkipCase{"querycap_enotty", FAKE_V4L2_CALL_QUERYCAP,
                                                    ENOTTY},
                                           SkipCase{"querycap_eio", FAKE_V4L2_CALL_QUERYCAP, EIO}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Discovery, OrderFollowsTheDirectoryListingNotTheNumbers) {
    // This order tells sorting apart from no sorting: by text it would become 0, 1, 10, 2, and by
    // number 0, 1, 2, 10.
    for (const char* n : {"video2", "video10", "video0", "video1"})
        ASSERT_EQ(fake_v4l2_add_node(n), 0);
    const auto list = uvc::list_devices();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"/dev/video2", "/dev/video10", "/dev/video0",
                                                   "/dev/video1"}));
    expect_indexes_are_positions(list);
    EXPECT_EQ(uvc::open_device(0)->info().unique_id, "/dev/video2");
}

TEST_F(Discovery, CardBecomesTheNameUpToItsFirstNul) {
    struct Case {
        std::string card;  // the 32-byte field's bytes as the driver sets them
        std::string name;
    };
    const std::string full32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    // Guards the test's own data: a shorter string would leave room for a NUL, and the
    // unterminated case would no longer be tested.
    ASSERT_EQ(full32.size(), 32u);
    // Strings with a NUL inside are built with an explicit length, since construction from a plain
    // literal would stop at the NUL and lose the bytes behind it.
    const Case cases[] = {
        {"Fake Camera", "Fake Camera"},
        {std::string("Cam\0junk after", 14), "Cam"},
        {full32, full32},  // no NUL at all: kept whole, nothing read beyond the field
        {"\xff\xfe\x80 caf\xc3\xa9", "\xff\xfe\x80 caf\xc3\xa9"},  // bytes, not text
        {std::string("\0hidden", 7), ""},
        {"", ""},
    };
    int i = 0;
    for (const Case& c : cases) {
        // One node per case, added in case order, so that list entry k belongs to case k.
        const std::string node = "video" + std::to_string(i++);
        ASSERT_EQ(fake_v4l2_add_node(node.c_str()), 0);
        // The size is passed separately because the card may contain NUL bytes.
        ASSERT_EQ(fake_v4l2_set_card(node.c_str(), c.card.data(), c.card.size()), 0);
    }
    const auto list = uvc::list_devices();
    // Must stop the test on a mismatch, since the loop below uses one index for both the list and
    // the cases.
    ASSERT_EQ(list.size(), std::size(cases));
    for (size_t k = 0; k < list.size(); ++k) EXPECT_EQ(list[k].name, cases[k].name) << k;
}

TEST_F(Discovery, OnlyEntriesNamedVideoSomethingAreTried) {
    struct Entry {
        const char* name;
        bool tried;
    };
    // Every one of these is a working capture node: only its name decides.
    const Entry nodes[] = {
        {"video0", true},  {"videodev-notes", true}, {"video", true},    {"video-x", true},
        {"Video1", false}, {"vid0", false},          {"xvideo0", false}, {"v4l-subdev0", false},
        {"media0", false}, {"vide0", false},
    };
    ASSERT_EQ(fake_v4l2_add_entry("null", DT_CHR), 0);
    std::vector<std::string> expected;
    for (const Entry& e : nodes) {
        ASSERT_EQ(fake_v4l2_add_node(e.name), 0);
        if (e.tried) expected.push_back(std::string("/dev/") + e.name);
    }
    // Listed names that are no node of the fake fail to open and are skipped quietly.
    ASSERT_EQ(fake_v4l2_add_entry("videoGone", DT_CHR), 0);

    EXPECT_EQ(ids(uvc::list_devices()), expected);
    for (const Entry& e : nodes)
        EXPECT_EQ(calls(FAKE_V4L2_CALL_OPEN, e.name), e.tried ? 1 : 0) << e.name;
}

TEST_F(Discovery, EmptyDevListsNothing) {
    EXPECT_TRUE(uvc::list_devices().empty());
    ASSERT_EQ(fake_v4l2_add_entry("null", DT_CHR), 0);
    // A node the fake can open, but its name does not begin with "video", so the list stays empty.
    ASSERT_EQ(fake_v4l2_add_node("camera0"), 0);
    EXPECT_TRUE(uvc::list_devices().empty());
}

// ---- open_device -------------------------------------------------------------------------------

using OpenDevice = FakeKernel;

TEST_F(OpenDevice, ByIndexScansAfreshEveryTime) {
    ASSERT_EQ(fake_v4l2_add_node("video0"), 0);
    // The call throws, yet its scan has already queried video0. Together with the successful call
    // below, that makes the two queries counted later.
    EXPECT_THROW(uvc::open_device(1), std::runtime_error);
    ASSERT_EQ(fake_v4l2_add_node("video1"), 0);
    auto second = uvc::open_device(1);
    EXPECT_EQ(second->info().unique_id, "/dev/video1");
    EXPECT_EQ(calls(FAKE_V4L2_CALL_QUERYCAP, "video0"), 2) << "one scan per open_device";

    // The descriptor is the snapshot of its own scan, whatever the listing does later.
    ASSERT_EQ(fake_v4l2_unplug("video0", 0), 0);
    EXPECT_EQ(second->info().index, 1u);
    // With video0 gone, video1 moves up to index 0, while the device opened earlier still reports
    // index 1. An index is therefore valid only for the scan it came from.
    auto now_first = uvc::open_device(0);
    EXPECT_EQ(now_first->info().unique_id, "/dev/video1");
    EXPECT_EQ(now_first->info().index, 0u);
    EXPECT_THROW(uvc::open_device(1), std::runtime_error);
}

// A number of nodes and an index that is too large for it. The cases include an empty list, the
// first index past the end, and the largest uint32_t, which a conversion to a signed type could
// turn negative.
struct RangeCase {
    int nodes;
    uint32_t index;
};

class OpenDeviceRange : public FakeKernel, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(OpenDeviceRange, IndexNotBelowTheCountThrowsOutOfRange) {
    for (int i = 0; i < GetParam().nodes; ++i)
        ASSERT_EQ(fake_v4l2_add_node(("video" + std::to_string(i)).c_str()), 0);
    try {
        // If this returned, FAIL would leave the test at once, so the descriptor check after the
        // handler runs only once the exception was caught.
        uvc::open_device(GetParam().index);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Device index out of range");
    }
    EXPECT_EQ(fake_v4l2_state(nullptr, FAKE_V4L2_OPEN_FDS), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenDeviceRange,
                         ::testing::Values(RangeCase{0, 0}, RangeCase{0, 7}, RangeCase{3, 3},
                                           RangeCase{3, 4}, RangeCase{3, UINT32_MAX}),
                         [](const auto& info) {
                             return std::to_string(info.param.nodes) + "_nodes_index_" +
                                    std::to_string(info.param.index);
                         });

TEST_F(OpenDevice, IndexSelectsTheListEntryAndInfoEqualsIt) {
    // Names out of numeric order, with a non-capture node among them, and distinct cards so that
    // a wrong entry cannot pass for the right one.
    const char* nodes[] = {"video7", "video3", "video8", "video5"};
    for (const char* n : nodes) {
        ASSERT_EQ(fake_v4l2_add_node(n), 0);
        const std::string card = std::string("Card of ") + n;
        ASSERT_EQ(fake_v4l2_set_card(n, card.data(), card.size()), 0);
    }
    // Turning the second node into a metadata node shifts the ones after it: video8 gets index 1
    // and video5 index 2. An index counted over directory entries would pick the wrong device.
    ASSERT_EQ(fake_v4l2_set_caps("video3", kMetadataNode | kDeviceCapsFlag, kMetadataNode), 0);

    const auto list = uvc::list_devices();
    ASSERT_EQ(ids(list), (std::vector<std::string>{"/dev/video7", "/dev/video8", "/dev/video5"}));
    for (uint32_t i = 0; i < list.size(); ++i) {
        auto dev = uvc::open_device(i);
        // Compares the complete descriptor with the one from a separate scan, which holds because
        // the directory does not change between the two.
        EXPECT_EQ(dev->info(), list[i]);
        EXPECT_EQ(&dev->info(), &dev->info()) << "info() must refer to the device's own copy";
        EXPECT_FALSE(dev->is_running());
    }
    EXPECT_EQ(uvc::open_device(2)->info().name, "Card of video5");
    EXPECT_EQ(fake_v4l2_state(nullptr, FAKE_V4L2_OPEN_FDS), 0) << "scan left a descriptor";
}

TEST_F(OpenDevice, ByDescriptorOpensNothingAndKeepsTheDescriptorAsGiven) {
    ASSERT_EQ(fake_v4l2_add_node("video0"), 0);
    const size_t before = process_open_fds();
    {
        std::vector<std::shared_ptr<uvc::Device>> devices;
        for (int i = 0; i < 50; ++i) {
            devices.push_back(open_path("/dev/video0", "Cam", 42));
            devices.push_back(open_path("/dev/video9", "Gone", 3));  // no such node
            devices.push_back(open_path("", "", 0));
        }
        EXPECT_EQ(process_open_fds(), before) << "opening a device must not open anything";
        EXPECT_EQ(devices[0]->info(), described("/dev/video0", "Cam", 42));
        EXPECT_EQ(devices[1]->info(), described("/dev/video9", "Gone", 3));
        for (const auto& d : devices) {
            EXPECT_FALSE(d->is_running());
            EXPECT_EQ(d->get_frame(), nullptr);
        }
    }
    EXPECT_EQ(all_calls(), (std::array<int64_t, FAKE_V4L2_CALL_COUNT>{}))
        << "the node was touched:\n"
        << fake_log();

    // By index: the scan opens and closes every candidate, and the device keeps nothing open.
    auto dev = uvc::open_device(0);
    EXPECT_EQ(state(FAKE_V4L2_OPEN_FDS), 0);
    EXPECT_EQ(calls(FAKE_V4L2_CALL_OPEN), calls(FAKE_V4L2_CALL_CLOSE));
}

}  // namespace
}  // namespace korvex_test
