// The capture thread's image copy: every byte lands where it belongs, whichever route it takes and
// however the two blocks are aligned.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "uvc/linux/image_copy.h"

namespace {

struct CopyCase {
    const char* what;
    size_t bytes;
    size_t dst_offset, src_offset;  // from 64-byte aligned bases
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.what; }

class ImageCopy : public ::testing::TestWithParam<CopyCase> {};

// Guard bytes either side of the destination show a store outside it; a pattern whose period
// shares no factor with the vector widths shows a block landing at the wrong offset.
TEST_P(ImageCopy, CopiesEveryByteAndNothingElse) {
    const CopyCase& c = GetParam();
    constexpr size_t kGuard = 128;
    constexpr uint8_t kGuardByte = 0xA5;
    std::vector<uint8_t> src_block(c.bytes + c.src_offset + 64);
    std::vector<uint8_t> dst_block(c.bytes + c.dst_offset + 2 * kGuard + 64);
    const auto align = [](uint8_t* p) {
        return p + (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64;
    };
    uint8_t* src = align(src_block.data()) + c.src_offset;
    for (size_t i = 0; i < c.bytes; ++i) src[i] = static_cast<uint8_t>(i % 251 + 1);
    using CopyFn = void (*)(uint8_t*, const uint8_t*, size_t);
    for (const CopyFn copy : {CopyFn(uvc::copy_image), CopyFn(uvc::copy_image_streaming)}) {
        std::memset(dst_block.data(), kGuardByte, dst_block.size());
        uint8_t* dst = align(dst_block.data() + kGuard) + c.dst_offset;
        copy(dst, src, c.bytes);
        EXPECT_EQ(std::memcmp(dst, src, c.bytes), 0);
        for (uint8_t* p = dst_block.data(); p < dst; ++p) ASSERT_EQ(*p, kGuardByte) << "before";
        for (uint8_t* p = dst + c.bytes; p < dst_block.data() + dst_block.size(); ++p)
            ASSERT_EQ(*p, kGuardByte) << "after";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageCopy,
    ::testing::Values(CopyCase{"nothing", 0, 0, 0}, CopyCase{"one byte", 1, 3, 0},
                      CopyCase{"shorter than the alignment head", 20, 1, 5},
                      CopyCase{"one vector block, aligned", 64, 0, 0},
                      CopyCase{"blocks and a tail, aligned", 64 * 9 + 17, 0, 0},
                      CopyCase{"destination off by one", 64 * 9 + 17, 1, 0},
                      CopyCase{"destination off by half a vector", 4096 + 3, 16, 7},
                      CopyCase{"source unaligned only", 4096, 0, 13},
                      CopyCase{"a 640x480 YUY2 image", 640 * 480 * 2, 0, 0},
                      CopyCase{"a 1080p NV12 image, odd offsets", 1920 * 1080 * 3 / 2, 31, 9}),
    [](const ::testing::TestParamInfo<CopyCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

}  // namespace
