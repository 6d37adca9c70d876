// JPEG frames: the decoder's verdict on good and bad camera bytes, and a frame's decode on first
// use — once however many threads ask, into a recycled picture, never a made-up one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jpeg_samples.h"
#include "uvc/frame.h"
#include "uvc/jpeg.h"

namespace korvex_test {
namespace {

// Runs generated colour bars through the JPEG decoder at two levels. The direct tests reach it
// through decoded() and decoded_at(), which allocate the output themselves and turn a refusal into
// an empty vector plus a message. The frame tests wrap compressed bytes in a Frame and call
// decode(), after which rgb_data must hold the picture; CountingPool sits behind some of them to
// show where that memory came from and where it went. The shared 64x48 size divides evenly by 16
// both ways, and the tests about rounding pick their own odd sides.
constexpr uint32_t kW = 64, kH = 48;

// Largest difference of any channel of any pixel.
int max_difference(const uint8_t* a, const uint8_t* b, size_t n) {
    // The bytes are widened to int before subtracting, so the difference keeps its sign until abs:
    // 3 against 250 counts as 247.
    int worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// The result is empty on refusal and w * h * 3 bytes otherwise, so callers test empty() for
// failure. The caller's error string is written only on failure; after a success it still holds
// whatever it held before.
std::vector<uint8_t> decoded(const std::vector<uint8_t>& jpeg, uint32_t w, uint32_t h,
                             std::string* error = nullptr) {
    std::vector<uint8_t> out(size_t(w) * h * 3);
    std::string e;
    if (!uvc::jpeg::decode_rgb(jpeg.data(), jpeg.size(), w, h, out.data(), e)) {
        if (error) *error = e;
        return {};
    }
    return out;
}

TEST(JpegDecode, GivesThePictureWithAndWithoutHuffmanTables) {
    const auto rgb = bars_rgb(kW, kH);
    const auto full = encode_jpeg(rgb, kW, kH);
    const auto stripped = without_huffman_tables(full);
    ASSERT_TRUE(has_huffman_tables(full));
    ASSERT_FALSE(has_huffman_tables(stripped));
    ASSERT_LT(stripped.size(), full.size());

    // Both streams come from one encode, so the two decodes can be compared for exact equality;
    // only the comparison with the original bars needs a tolerance.
    const auto a = decoded(full, kW, kH), b = decoded(stripped, kW, kH);
    ASSERT_EQ(a.size(), rgb.size());
    ASSERT_EQ(b, a);  // the standard tables are the ones the encoder used
    // Lossy, but the bars stay what they are: R, G, B in that order.
    EXPECT_LE(max_difference(a.data() + 3 * 4, rgb.data() + 3 * 4, 3), 8);  // deep in the red bar
    // Row 24, column 64 * 5 / 8 = 40, which is byte (24 * 64 + 40) * 3 = 4728.
    const size_t blue = (size_t(kH / 2) * kW + kW * 5 / 8) * 3;
    EXPECT_LE(max_difference(a.data() + blue, rgb.data() + blue, 3), 8);
}

// One way of spoiling a good JPEG. make is a plain function pointer, so the lambdas in the table
// must not capture; they work from the good bytes they are handed.
struct BadCase {
    const char* name;
    std::vector<uint8_t> (*make)(const std::vector<uint8_t>& good);
    const char* message;  // part of the decoder's message
};

const BadCase kBad[] = {
    {"truncated", truncated_in_scan, "Premature end of JPEG file"},
    {"truncated_before_the_scan",
     [](const std::vector<uint8_t>& g) { return std::vector<uint8_t>(g.begin(), g.begin() + 300); },
     "missing SOS marker"},
    {"no_end_marker",
     [](const std::vector<uint8_t>& g) { return std::vector<uint8_t>(g.begin(), g.end() - 2); },
     "Premature end of JPEG file"},
    {"header_only",
     [](const std::vector<uint8_t>& g) { return std::vector<uint8_t>(g.begin(), g.begin() + 20); },
     ""},
    {"garbage",
     [](const std::vector<uint8_t>& g) {
         std::vector<uint8_t> v(g.size());
         // The values wrap at 256 and begin 7, 138, so the block does not open with the FF D8 a
         // JPEG starts with.
         for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 131 + 7);
         return v;
     },
     "Not a JPEG file"},
    {"empty", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(); }, "no bytes"},
    {"zeros_after_start",
     [](const std::vector<uint8_t>& g) {
         std::vector<uint8_t> v(g.size(), 0);
         // A valid start marker with nothing but zeros behind it, at the good picture's full
         // length: the stream gets past the first check and has to be refused later on.
         v[0] = 0xFF;
         v[1] = 0xD8;
         return v;
     },
     ""},
};

class JpegBad : public ::testing::TestWithParam<BadCase> {};

// The good picture is encoded afresh for each case and spoiled by that case's make. The message is
// searched for as a substring, so the decoder may put other text around it.
TEST_P(JpegBad, IsRefusedWithTheDecodersMessage) {
    const auto good = encode_jpeg(bars_rgb(kW, kH), kW, kH);
    const auto bad = GetParam().make(good);
    std::string error;
    EXPECT_TRUE(decoded(bad, kW, kH, &error).empty());
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegBad, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegDecode, APictureOfAnotherSizeIsRefusedBeforeDecoding) {
    const auto jpeg = encode_jpeg(bars_rgb(kW, kH), kW, kH);
    uint32_t w = 0, h = 0;
    std::string error;
    // The size is read from the header alone, with no output buffer involved, and must be the one
    // given to the encoder.
    ASSERT_TRUE(uvc::jpeg::read_size(jpeg.data(), jpeg.size(), w, h, error)) << error;
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    // Into a buffer of the frame's (smaller) size: a decode would write past it.
    std::vector<uint8_t> small(size_t(32) * 24 * 3);
    // The buffer holds 32 * 24 * 3 = 2304 bytes and the picture needs 64 * 48 * 3 = 9216, so the
    // size comparison has to come before the first row is written.
    EXPECT_FALSE(uvc::jpeg::decode_rgb(jpeg.data(), jpeg.size(), 32, 24, small.data(), error));
    EXPECT_EQ(error, "the picture is 64x48, the frame 32x24");
}

// A pool that counts what passes through it.
struct CountingPool final : uvc::PicturePool {
    // Hands out the kept block only on an exact size match; otherwise the empty vector tells the
    // frame to make its own. The request is counted either way. Moving from kept leaves it empty,
    // so a second request before the next give() finds nothing.
    std::vector<uint8_t> take(size_t bytes) override {
        ++taken;
        if (kept.size() != bytes) return {};
        return std::move(kept);
    }
    // Holds one block at a time: a newly given one replaces, and so frees, the one kept before.
    // The move keeps the block's address, which lets a test recognise it.
    void give(std::vector<uint8_t>&& block) noexcept override {
        ++given;
        kept = std::move(block);
    }
    // The counters are atomic but kept has no lock, so take() and give() must not run at the same
    // time on one pool.
    std::atomic<int> taken{0}, given{0};
    std::vector<uint8_t> kept;
};

// The frame gets a copy of the JPEG bytes and nothing is decoded here. It is given only a weak
// reference to the pool, so the test's shared_ptr decides how long the pool lives; without one,
// the frame has no pool to ask.
std::shared_ptr<uvc::Frame> jpeg_frame(const std::vector<uint8_t>& bytes,
                                       std::weak_ptr<uvc::PicturePool> pool = {}) {
    auto f = std::make_shared<uvc::Frame>(kW, kH, uvc::Frame::FromJpeg{}, std::move(pool));
    f->pixel_data = bytes;
    return f;
}

TEST(JpegFrame, IsAnRgbFrameWithoutAPictureUntilDecoded) {
    auto f = jpeg_frame(encode_jpeg(bars_rgb(kW, kH), kW, kH));
    EXPECT_EQ(f->format, uvc::Format::RGB);
    EXPECT_TRUE(f->from_jpeg());
    EXPECT_TRUE(f->rgb_data.empty());  // no RGB-sized block for a frame nobody reads
    f->decode();
    EXPECT_EQ(f->rgb_data.size(), size_t(kW) * kH * 3);
    // The address is kept because equal contents would not reveal a second decode; a changed
    // address would show that the picture had been replaced.
    const uint8_t* first = f->rgb_data.data();
    f->decode();  // a second call changes nothing
    EXPECT_EQ(f->rgb_data.data(), first);
    auto plain = std::make_shared<uvc::Frame>(kW, kH, uvc::Format::RGB);
    EXPECT_FALSE(plain->from_jpeg());
    plain->decode();  // nothing to decode
    EXPECT_EQ(plain->rgb_data.size(), size_t(kW) * kH * 3);
}

TEST(JpegFrame, ManyThreadsDecodeOnceAndSeeOnePicture) {
    auto f = jpeg_frame(encode_jpeg(bars_rgb(kW, kH), kW, kH));
    constexpr int kThreads = 8;
    // One slot per thread, sized before the threads start, so they write without a lock; the slots
    // are read only after the joins.
    std::vector<const uint8_t*> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread counts itself in and spins until all eight have arrived, so the decode()
            // calls start as close together as possible. Without this the first thread could
            // finish before the last one exists.
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            f->decode();
            seen[t] = f->rgb_data.data();
        });
    for (auto& t : threads) t.join();
    // A thread that had decoded for itself, or returned before the picture was in place, would
    // show a different or null address.
    for (const uint8_t* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

TEST(JpegFrame, AFailedDecodeThrowsEveryTimeAndLeavesNoPicture) {
    const auto good = encode_jpeg(bars_rgb(kW, kH), kW, kH);
    auto pool = std::make_shared<CountingPool>();
    auto f = jpeg_frame(truncated_in_scan(good), pool);
    // The second pass checks that the failure is remembered: it must throw the same message, while
    // the counters below still stand at one take and one give.
    for (int i = 0; i < 2; ++i) {
        try {
            f->decode();
            // ADD_FAILURE records the failure without throwing, so the handler below does not
            // swallow it.
            ADD_FAILURE() << "a truncated frame decoded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to decode JPEG: Premature end of JPEG file");
        }
    }
    EXPECT_TRUE(f->rgb_data.empty());
    EXPECT_EQ(pool->taken, 1);  // tried once
    EXPECT_EQ(pool->given, 1);  // and the block it wrote into went back
}

TEST(JpegFrame, PicturesComeFromThePoolAndGoBackWhileItLives) {
    const auto jpeg = encode_jpeg(bars_rgb(kW, kH), kW, kH);
    auto pool = std::make_shared<CountingPool>();
    const uint8_t* block = nullptr;
    {
        auto f = jpeg_frame(jpeg, pool);
        f->decode();
        // Only the address is kept. The frame dies at the end of this scope and its block should
        // then be in the pool, which makes the pointer valid to compare with kept.data().
        block = f->rgb_data.data();
    }
    EXPECT_EQ(pool->given, 1);
    ASSERT_EQ(pool->kept.data(), block);
    // Taking the block for g empties the pool again, so h further down finds nothing kept and gets
    // a block of its own.
    auto g = jpeg_frame(jpeg, pool);
    g->decode();
    EXPECT_EQ(g->rgb_data.data(), block);  // the same pages, already mapped
    // A frame whose pool is gone frees its picture itself.
    auto h = jpeg_frame(jpeg, pool);
    h->decode();
    // The test holds the pool's shared_ptr, so this ends the pool while g and h still carry
    // pictures. Their destructors then run with a weak reference that can no longer be locked.
    pool.reset();
    h.reset();
}

}  // namespace
}  // namespace korvex_test

namespace korvex_test {
namespace {

std::vector<uint8_t> decoded_at(const std::vector<uint8_t>& jpeg, uint32_t w, uint32_t h,
                                uvc::jpeg::Scale s, uvc::jpeg::PixelOrder order,
                                std::string* error = nullptr) {
    // The buffer is sized from the rounded-up sides, not from the scaled area: 67x45 at 1/4 gives
    // 17 * 12 * 3 = 612 bytes. Rounding down would leave it a column and a row short.
    std::vector<uint8_t> out(size_t(uvc::jpeg::scaled(w, s)) * uvc::jpeg::scaled(h, s) * 3);
    std::string e;
    if (!uvc::jpeg::decode_scaled(jpeg.data(), jpeg.size(), w, h, s, order, out.data(), e)) {
        if (error) *error = e;
        return {};
    }
    return out;
}

TEST(JpegScales, AreTheDecodersFactorsOfAtMostOneLargestFirst) {
    const auto& s = uvc::jpeg::scales();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.front().num, s.front().denom) << "1 first";
    // Strictly falling ratios also rule out duplicates, including the same factor written with
    // other numbers, such as 2/4 beside 1/2.
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_LE(s[i].num, s[i].denom);
        if (i > 0) {
            EXPECT_LT(double(s[i].num) / s[i].denom, double(s[i - 1].num) / s[i - 1].denom);
        }
    }
    for (auto [num, denom] : {std::pair{1, 2}, {1, 4}, {1, 8}})
        EXPECT_TRUE(std::any_of(s.begin(), s.end(),
                                [&](auto f) { return f.num == num && f.denom == denom; }))
            << num << "/" << denom;
    // Rounded up, as the decoder sizes its output.
    EXPECT_EQ(uvc::jpeg::scaled(1920, {1, 8}), 240u);
    // 1081 / 8 is 135.125 and becomes 136; by the same rule a side of 1 stays 1 and does not
    // vanish.
    EXPECT_EQ(uvc::jpeg::scaled(1081, {1, 8}), 136u);
    EXPECT_EQ(uvc::jpeg::scaled(1, {1, 8}), 1u);
}

TEST(JpegScales, BgrIsRgbSwappedAtEveryScale) {
    const uint32_t w = 67, h = 45;  // odd sizes: the scaled sides round up
    const auto jpeg = encode_jpeg(bars_rgb(w, h), w, h);
    for (const auto& s : uvc::jpeg::scales()) {
        const auto rgb = decoded_at(jpeg, w, h, s, uvc::jpeg::PixelOrder::RGB);
        const auto bgr = decoded_at(jpeg, w, h, s, uvc::jpeg::PixelOrder::BGR);
        ASSERT_FALSE(rgb.empty()) << s.num << "/" << s.denom;
        ASSERT_EQ(rgb.size(), bgr.size());
        for (size_t i = 0; i < rgb.size(); i += 3)
            ASSERT_TRUE(rgb[i] == bgr[i + 2] && rgb[i + 1] == bgr[i + 1] && rgb[i + 2] == bgr[i])
                << s.num << "/" << s.denom << " at " << i;
        // At full size decode_scaled has to agree byte for byte with decode_rgb, which ties the
        // two entry points together.
        if (s.num == s.denom) {
            EXPECT_EQ(rgb, decoded(jpeg, w, h));
        }
    }
}

TEST(JpegScales, AQuarterIsTheWholePictureAveraged) {
    const uint32_t w = 64, h = 48;
    const auto rgb = bars_rgb(w, h);
    const auto jpeg = encode_jpeg(rgb, w, h);
    const auto full = decoded(jpeg, w, h);
    const auto quarter = decoded_at(jpeg, w, h, {1, 4}, uvc::jpeg::PixelOrder::RGB);
    ASSERT_EQ(quarter.size(), size_t(16) * 12 * 3);
    // Inside each bar (away from its edges), a quarter-size pixel is its 4x4 block's colour.
    for (uint32_t y = 1; y < 11; ++y)
        for (uint32_t x : {1u, 6u, 9u, 14u}) {
            const uint8_t* q = quarter.data() + (size_t(y) * 16 + x) * 3;
            // Small pixel (x, y) covers the full picture's columns 4x to 4x + 3 and rows 4y to 4y
            // + 3. The sample is taken at offset 2 in both: (6, 1) is compared with column 26, row
            // 6.
            const uint8_t* f = full.data() + (size_t(y * 4 + 2) * w + x * 4 + 2) * 3;
            EXPECT_LE(max_difference(q, f, 3), 12) << x << "," << y;
        }
}

TEST(JpegScales, BadBytesAndUnofferedScalesAreRefused) {
    const auto jpeg = encode_jpeg(bars_rgb(kW, kH), kW, kH);
    std::string error;
    EXPECT_TRUE(decoded_at(jpeg, kW, kH, {1, 3}, uvc::jpeg::PixelOrder::RGB, &error).empty());
    EXPECT_EQ(error, "the decoder offers no scale 1/3");
    // A factor above one is refused as well, so a scaled picture cannot outgrow the frame.
    EXPECT_TRUE(decoded_at(jpeg, kW, kH, {2, 1}, uvc::jpeg::PixelOrder::RGB, &error).empty());
    EXPECT_EQ(error, "the decoder offers no scale 2/1");
    EXPECT_TRUE(
        decoded_at(truncated_in_scan(jpeg), kW, kH, {1, 4}, uvc::jpeg::PixelOrder::BGR, &error)
            .empty());
    EXPECT_FALSE(error.empty());
    // The sides passed in are the unscaled ones: the header's 64x48 is checked against 64x96, and
    // the message names those sizes and not the halved ones.
    EXPECT_TRUE(decoded_at(jpeg, kW, kH * 2, {1, 2}, uvc::jpeg::PixelOrder::RGB, &error).empty());
    EXPECT_EQ(error, "the picture is 64x48, the frame 64x96");
    // The decoder is still good for the next frame.
    EXPECT_FALSE(decoded_at(jpeg, kW, kH, {1, 2}, uvc::jpeg::PixelOrder::RGB).empty());
}

TEST(JpegFrame, ABgrFrameDecodesStraightToBgr) {
    auto f = std::make_shared<uvc::Frame>(kW, kH, uvc::Frame::FromJpeg{},
                                          std::weak_ptr<uvc::PicturePool>{}, uvc::Format::BGR);
    f->pixel_data = encode_jpeg(bars_rgb(kW, kH), kW, kH);
    EXPECT_EQ(f->format, uvc::Format::BGR);
    EXPECT_TRUE(f->rgb_data.empty());
    // The frame reports planes before there is a picture, so has_planes() does not tell whether
    // decode() has run.
    EXPECT_TRUE(f->has_planes());
    f->decode();
    // The expected picture is made from pixel_data after decode(), so the frame must still hold
    // its compressed bytes by then.
    EXPECT_EQ(f->rgb_data, decoded_at(f->pixel_data, kW, kH, {}, uvc::jpeg::PixelOrder::BGR));
}

}  // namespace
}  // namespace korvex_test
