// Where a granted format puts an image's rows, and which dequeued records may be copied: pure
// functions, tested without a kernel.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "uvc/linux/buffer_record.h"
#include "uvc/linux/image_layout.h"

namespace {

using uvc::Format;
using uvc::ImageLayout;

// Checks the arithmetic that turns a driver's bytesperline and sizeimage into an ImageLayout, and
// the functions that then rely on it. The table of LayoutCase rows feeds make_layout and compares
// stride, span and frame_bytes; where ok is false these are left at zero and not compared. The
// next tests pass a computed layout to copy_padded_rows to show that padding is dropped, and the
// last hands one to check_dequeued, which judges a record by the span. The span runs to the last
// image byte in the driver's buffer, while frame_bytes is the size once packed.
struct LayoutCase {
    const char* what;
    Format format;
    uint32_t width, height, bytesperline, sizeimage;
    bool ok;
    size_t stride, span, frame_bytes;
};

// The table's tests run as the suite Cases/Layout, so the plain TEST(Layout, ...) cases below,
// which do not use this fixture, form a separate suite.
class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, FollowsTheDriversLineAndImageSize) {
    const LayoutCase& c = GetParam();
    ImageLayout l;
    ASSERT_EQ(uvc::make_layout(c.format, c.width, c.height, c.bytesperline, c.sizeimage, l), c.ok);
    // A refused format promises nothing about the layout's fields, so they are not looked at.
    if (!c.ok) return;
    EXPECT_EQ(l.stride, c.stride);
    EXPECT_EQ(l.span, c.span);
    EXPECT_EQ(l.frame_bytes, c.frame_bytes);
}

// A bytesperline of 0 means packed rows, and a sizeimage of 0 is not held against the span.
// Otherwise the image must reach the last row's last pixel: padded YUY2 needs 1344 * 479 + 1280 =
// 645056 bytes, not the full 1344 * 480. Several refusals sit one byte under the limit, such as
// 614399 for 614400. The huge line needs 64-bit products, since its span goes far beyond 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layout,
    ::testing::Values(
        LayoutCase{"yuyv_packed", Format::YUY2, 640, 480, 1280, 614400, true, 1280, 614400, 614400},
        LayoutCase{"yuyv_no_bytesperline", Format::YUY2, 640, 480, 0, 0, true, 1280, 614400,
                   614400},
        // The last row's padding need not be there.
        LayoutCase{"yuyv_padded", Format::YUY2, 640, 480, 1344, 1344 * 480, true, 1344,
                   1344 * 479 + 1280, 614400},
        LayoutCase{"nv12_packed", Format::NV12, 640, 480, 640, 460800, true, 640, 460800, 460800},
        LayoutCase{"nv12_padded", Format::NV12, 640, 480, 704, 704 * 720, true, 704,
                   704 * 719 + 640, 460800},
        // Odd height: half a chroma row past the ones frames show, as the packed copy takes it.
        LayoutCase{"nv12_odd_padded", Format::NV12, 640, 481, 704, 704 * 722, true, 704,
                   704 * 721 + 320, 640 * 481 + 640 * 481 / 2},
        LayoutCase{"line_shorter_than_a_row", Format::YUY2, 640, 480, 1279, 0, false, 0, 0, 0},
        LayoutCase{"image_size_short_of_the_rows", Format::YUY2, 640, 480, 1280, 614399, false, 0,
                   0, 0},
        LayoutCase{"padded_image_size_short", Format::NV12, 640, 480, 704, 704 * 719 + 639, false,
                   0, 0, 0},
        LayoutCase{"grey_packed", Format::GREY, 640, 480, 640, 307200, true, 640, 307200, 307200},
        LayoutCase{"grey_padded", Format::GREY, 639, 3, 704, 0, true, 704, 704 * 2 + 639, 639 * 3},
        LayoutCase{"y16_padded", Format::Y16, 640, 480, 1344, 1344 * 480, true, 1344,
                   1344 * 479 + 1280, 614400},
        LayoutCase{"y10_line_of_bytes_not_words", Format::Y10, 640, 480, 640, 0, false, 0, 0, 0},
        LayoutCase{"uyvy_packed", Format::UYVY, 33, 17, 66, 66 * 17, true, 66, 66 * 17, 66 * 17},
        LayoutCase{"i420_packed", Format::I420, 640, 480, 640, 460800, true, 640, 460800, 460800},
        // Chroma lines of half the luma line: U at 704 * 480, V a further 352 * 240 on.
        LayoutCase{"i420_padded", Format::I420, 640, 480, 704, 704 * 720, true, 704,
                   704 * 480 + 352 * 240 + 352 * 239 + 320, 460800},
        LayoutCase{"i420_image_size_short", Format::I420, 640, 480, 640, 460799, false, 0, 0, 0},
        LayoutCase{"i420_odd_width", Format::I420, 641, 480, 642, 0, false, 0, 0, 0},
        LayoutCase{"i420_odd_height", Format::I420, 640, 481, 640, 0, false, 0, 0, 0},
        LayoutCase{"i420_odd_line", Format::I420, 640, 480, 641, 0, false, 0, 0, 0},
        LayoutCase{"rgb_has_no_rows", Format::RGB, 640, 480, 1920, 0, false, 0, 0, 0},
        LayoutCase{"no_pixels", Format::YUY2, 0, 480, 0, 0, false, 0, 0, 0},
        LayoutCase{"no_rows", Format::NV12, 640, 0, 640, 0, false, 0, 0, 0},
        LayoutCase{"huge_line", Format::YUY2, 4, 0xffffffffu, 0xffffffffu, 0, true, 0xffffffffu,
                   size_t(0xffffffffu) * 0xfffffffeu + 8, size_t(8) * 0xffffffffu},
        LayoutCase{"mjpeg", Format::MJPEG, 640, 480, 0, 0, false, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Layout, PaddedRowsCopyIntoPackedOnes) {
    ImageLayout l;
    ASSERT_TRUE(uvc::make_layout(Format::NV12, 4, 3, 6, 0, l));  // rows of 4 bytes in lines of 6
    // Luma lines 0..2 then chroma line 3 (the one frames show) and line 4 (the tail's half row).
    std::vector<uint8_t> src(6 * 5, 0xEE);
    // Image bytes are numbered in the order they should have once packed, with 0xEE left in the
    // two padding bytes of each line. A copied padding byte or a skipped row therefore breaks
    // dst[i] == i.
    for (size_t line = 0; line < 5; ++line)
        for (size_t i = 0; i < 4; ++i) src[line * 6 + i] = static_cast<uint8_t>(line * 4 + i);
    // Four whole lines and then 2 bytes: the odd height leaves half a chroma row. Packed, that
    // makes 12 luma and 6 chroma bytes, 18 in all, so values 18 and 19 in the last line must not
    // be copied.
    ASSERT_EQ(l.span, 6u * 4 + 2);
    std::vector<uint8_t> dst(l.frame_bytes, 0);
    uvc::copy_padded_rows(dst.data(), src.data(), l);
    ASSERT_EQ(dst.size(), 18u);
    for (size_t i = 0; i < dst.size(); ++i) EXPECT_EQ(dst[i], i) << i;
}

TEST(Layout, PaddedI420PlanesCopyIntoPackedOnes) {
    ImageLayout l;
    // Luma rows of 4 bytes in lines of 6, chroma rows of 2 bytes in lines of 3.
    ASSERT_TRUE(uvc::make_layout(Format::I420, 4, 2, 6, 0, l));
    // Two luma lines of 6, one U line of 3 and one V line of 3 put U at byte 12 and V at byte 15.
    // The image ends at byte 17, one short of the block, because the padding after V is not part
    // of the span.
    std::vector<uint8_t> src(6 * 2 + 3 + 3, 0xEE);
    const uint8_t image[] = {1, 2, 3, 4, 5, 6, 7, 8, 20, 21, 30, 31};
    std::memcpy(&src[0], image, 4);
    std::memcpy(&src[6], image + 4, 4);
    std::memcpy(&src[12], image + 8, 2);   // U
    std::memcpy(&src[15], image + 10, 2);  // V
    ASSERT_EQ(l.span, 17u);
    std::vector<uint8_t> dst(l.frame_bytes, 0);
    ASSERT_EQ(dst.size(), sizeof image);
    uvc::copy_padded_rows(dst.data(), src.data(), l);
    EXPECT_EQ(std::vector<uint8_t>(image, image + sizeof image), dst);
}

TEST(DequeuedRecord, IsUsableOnlyForAMappedBufferItFitsAndCompleteOnlyWhenItCoversTheImage) {
    ImageLayout l;
    // Rows of 8 bytes in lines of 10 end at 10 + 8 = 18.
    ASSERT_TRUE(uvc::make_layout(Format::YUY2, 4, 2, 10, 0, l));  // span 18
    uint8_t memory[2][20];
    // The second buffer is one byte shorter than the span, so even when filled it cannot hold a
    // complete image.
    const std::vector<uvc::V4L2Buffer> mapped = {{memory[0], 20}, {memory[1], 17}};
    struct Case {
        uint32_t index, bytesused, flags;
        bool usable, complete;
    };
    // Buffer 0 holds 20 bytes: 18 and 20 used are complete, 17 is usable but incomplete, and 21
    // claims more than is mapped and is refused. Index 2 is the first one past the two buffers.
    // The error flag rules a record out although its byte count would do.
    const Case cases[] = {
        {0, 18, 0, true, true},
        {0, 20, 0, true, true},
        {0, 17, 0, true, false},
        {0, 21, 0, false, false},
        {1, 17, 0, true, false},
        {2, 18, 0, false, false},
        {0xffffffffu, 18, 0, false, false},
        {0, 18, V4L2_BUF_FLAG_ERROR, false, false},
    };
    for (const Case& c : cases) {
        v4l2_buffer rec;
        // Cleared as a whole so that the fields not set below have a fixed value.
        std::memset(&rec, 0, sizeof rec);
        rec.index = c.index;
        rec.bytesused = c.bytesused;
        rec.flags = c.flags;
        // The sequence number and the time are expected back from refused records too, so
        // check_dequeued must fill them in whatever its verdict.
        rec.sequence = 0xffffffffu;
        rec.timestamp.tv_sec = -1;
        rec.timestamp.tv_usec = 999999;
        const uvc::DequeuedBuffer got = uvc::check_dequeued(rec, mapped, l);
        EXPECT_EQ(got.usable, c.usable) << c.index << " " << c.bytesused;
        EXPECT_EQ(got.complete, c.complete) << c.index << " " << c.bytesused;
        EXPECT_EQ(got.sequence, 0xffffffffu);
        // One microsecond before zero, modulo 2^64: the next second's frames follow it in order.
        EXPECT_EQ(got.timestamp_us, ~uint64_t(0));
    }
}

}  // namespace
