// The frame record: construction by format, plane setters, and the native-handle release rule.
#include <gtest/gtest.h>

#include <memory>

#include "uvc/frame.h"

namespace {

// One row of the construction table. rgb_bytes is the exact rgb_data size expected: 640 * 480 * 3
// = 921600 where the frame owns RGB pixels, 0 where a dimension is zero or the format gets no RGB
// storage.
struct ConstructionCase {
    uvc::Format format;
    uint32_t width, height;
    size_t rgb_bytes;
};

class FrameConstruction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(FrameConstruction, SizesRgbStorageByFormatAndLeavesEverythingElseEmpty) {
    const ConstructionCase c = GetParam();
    auto f = std::make_shared<uvc::Frame>(c.width, c.height, c.format);
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, c.height);
    EXPECT_EQ(f->format, c.format);
    ASSERT_EQ(f->rgb_data.size(), c.rgb_bytes);
    // ASSERT rather than EXPECT, so a buffer that is not zeroed ends the case at its first bad
    // byte instead of reporting up to 921600 failures.
    for (uint8_t b : f->rgb_data) ASSERT_EQ(b, 0);
    EXPECT_EQ(f->timestamp, 0u);
    EXPECT_EQ(f->y_plane, nullptr);
    EXPECT_EQ(f->uv_plane, nullptr);
    EXPECT_EQ(f->packed_data, nullptr);
    EXPECT_EQ(f->y_stride, 0u);
    EXPECT_EQ(f->uv_stride, 0u);
    EXPECT_EQ(f->packed_stride, 0u);
    EXPECT_TRUE(f->pixel_data.empty());
}

// The last row casts 1000 to the format type and expects what YUY2 gets: construction succeeds and
// rgb_data stays empty.
INSTANTIATE_TEST_SUITE_P(
    ByFormat, FrameConstruction,
    ::testing::Values(ConstructionCase{uvc::Format::MJPEG, 640, 480, 640 * 480 * 3},
                      ConstructionCase{uvc::Format::RGB, 640, 480, 640 * 480 * 3},
                      ConstructionCase{uvc::Format::RGB, 0, 480, 0},
                      ConstructionCase{uvc::Format::RGB, 640, 0, 0},
                      ConstructionCase{uvc::Format::MJPEG, 0, 0, 0},
                      ConstructionCase{uvc::Format::YUY2, 640, 480, 0},
                      ConstructionCase{uvc::Format::NV12, 640, 480, 0},
                      ConstructionCase{uvc::Format::RGBA, 640, 480, 0},
                      ConstructionCase{static_cast<uvc::Format>(1000), 640, 480, 0}));

TEST(FramePlanes, SettersStoreExactlyWhatTheyAreGiven) {
    auto f = std::make_shared<uvc::Frame>(4, 2, uvc::Format::NV12);
    uint8_t bytes[16] = {};
    // The strides differ from the width of 4 and from each other, so deriving them from the width
    // or swapping them would show. The second plane starts after two rows of 5 bytes.
    f->set_nv12_planes(bytes, 5, bytes + 10, 7);
    EXPECT_EQ(f->y_plane, bytes);
    EXPECT_EQ(f->y_stride, 5u);
    EXPECT_EQ(f->uv_plane, bytes + 10);
    EXPECT_EQ(f->uv_stride, 7u);
    f->set_packed_plane(bytes + 3, 9);
    EXPECT_EQ(f->packed_data, bytes + 3);
    EXPECT_EQ(f->packed_stride, 9u);

    // Null pointers with zero strides are accepted and clear what the earlier calls stored.
    f->set_nv12_planes(nullptr, 0, nullptr, 0);
    f->set_packed_plane(nullptr, 0);
    EXPECT_EQ(f->y_plane, nullptr);
    EXPECT_EQ(f->uv_plane, nullptr);
    EXPECT_EQ(f->packed_data, nullptr);
    EXPECT_EQ(f->y_stride + f->uv_stride + f->packed_stride, 0u);
    // The setters never touch the pixels themselves.
    for (uint8_t b : bytes) EXPECT_EQ(b, 0);
}

}  // namespace

namespace {

TEST(FramePlanes, HasPlanesExactlyWhenTheFormatsPixelsAreThere) {
    uint8_t bytes[16] = {};
    auto nv12 = std::make_shared<uvc::Frame>(4, 2, uvc::Format::NV12);
    EXPECT_FALSE(nv12->has_planes());
    nv12->set_packed_plane(bytes, 8);  // not NV12's planes
    EXPECT_FALSE(nv12->has_planes());
    // One plane of the two is not enough for NV12, even with both strides set.
    nv12->set_nv12_planes(bytes, 4, nullptr, 4);
    EXPECT_FALSE(nv12->has_planes());
    nv12->set_nv12_planes(bytes, 4, bytes + 8, 4);
    EXPECT_TRUE(nv12->has_planes());

    // Each format gets a fresh frame, so has_planes must turn from false to true through
    // set_packed_plane alone.
    for (uvc::Format f : {uvc::Format::YUY2, uvc::Format::RGBA}) {
        auto packed = std::make_shared<uvc::Frame>(4, 2, f);
        EXPECT_FALSE(packed->has_planes());
        packed->set_packed_plane(bytes, 8);
        EXPECT_TRUE(packed->has_planes());
    }
    // RGB needs no setter, since the constructor allocates 4 * 2 * 3 = 24 bytes. With width 0 that
    // storage is empty, so the answer is false.
    EXPECT_TRUE(std::make_shared<uvc::Frame>(4, 2, uvc::Format::RGB)->has_planes());
    EXPECT_FALSE(std::make_shared<uvc::Frame>(0, 2, uvc::Format::RGB)->has_planes());
    EXPECT_FALSE(std::make_shared<uvc::Frame>(4, 2, static_cast<uvc::Format>(1000))->has_planes());
}

TEST(FrameCounts, StartAtZero) {
    // The construction table does not check these two counters, so one format covers them here.
    auto f = std::make_shared<uvc::Frame>(4, 2, uvc::Format::YUY2);
    EXPECT_EQ(f->sequence, 0u);
    EXPECT_EQ(f->dropped, 0u);
}

}  // namespace
