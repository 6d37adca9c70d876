// Colour conversion of YUY2, UYVY, NV12, I420, luma and decoded JPEG frames into RGB and BGR: channel order checked
// against known colours, every pixel against BT.601's formula, and odd sizes read only within the
// frame's own bytes (the AddressSanitizer build sees any byte beyond).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg_samples.h"
#include "uvc/convert.h"
#include "uvc/frame.h"

namespace korvex_test {
namespace {

struct Yuv {
    uint8_t y, u, v;
};
struct Rgb {
    int r, g, b;
};

// BT.601 limited range, the colours a camera sends for pure red, green, blue, white and black.
const Yuv kRed{81, 90, 240}, kGreen{145, 54, 34}, kBlue{41, 240, 110}, kWhite{235, 128, 128},
    kBlack{16, 128, 128};

// Computed in floating point straight from the formula, so it gives an expected value independent
// of the converter's own arithmetic. Luma is offset by 16 and chroma is centred on 128.
Rgb reference(Yuv p) {
    const double y = 1.164 * (p.y - 16), u = p.u - 128.0, v = p.v - 128.0;
    // Clamping comes before rounding because limited-range colours can land slightly outside
    // 0..255.
    auto clip = [](double x) { return int(std::lround(std::clamp(x, 0.0, 255.0))); };
    // kRed {81, 90, 240} gives y = 75.66, u = -38, v = 112: red 254.4, green -0.5, blue -1.0, so
    // the result is {254, 0, 0}. That near miss of 255 is one reason the tests compare with a
    // tolerance.
    return {clip(y + 1.596 * v), clip(y - 0.392 * u - 0.813 * v), clip(y + 2.017 * u)};
}

// A frame owning exactly its image's bytes, nothing after them.
std::shared_ptr<uvc::Frame> yuy2_frame(uint32_t w, uint32_t h, Yuv (*at)(uint32_t x, uint32_t y)) {
    auto f = std::make_shared<uvc::Frame>(w, h, uvc::Format::YUY2);
    // Two bytes a pixel even for an odd width, so the last pixel of an odd row has a U byte and no
    // V after it.
    f->pixel_data.resize(size_t(w) * h * 2);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = f->pixel_data.data() + (size_t(y) * w + x) * 2;
            const uint32_t pair = x & ~1u;
            // Chroma is shared by a pair: take it from the pair's first pixel.
            p[0] = at(x, y).y;
            // Even pixels carry U and odd ones V, both from the pair's first pixel: x = 5 stores
            // the V of pixel 4.
            p[1] = (x % 2 == 0) ? at(pair, y).u : at(pair, y).v;
        }
    // Set after the resize, since the plane points into the vector's storage and a later
    // reallocation would leave it dangling.
    f->set_packed_plane(f->pixel_data.data(), size_t(w) * 2);
    return f;
}

std::shared_ptr<uvc::Frame> nv12_frame(uint32_t w, uint32_t h, Yuv (*at)(uint32_t x, uint32_t y)) {
    auto f = std::make_shared<uvc::Frame>(w, h, uvc::Format::NV12);
    const size_t area = size_t(w) * h;
    // The chroma size is half the area rounded down, so an odd height leaves the last chroma row
    // incomplete: 3x3 has 9 luma bytes and 4 chroma bytes, one full row of 3 and a single byte.
    f->pixel_data.resize(area + area / 2);
    uint8_t* luma = f->pixel_data.data();
    uint8_t* chroma = luma + area;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) luma[size_t(y) * w + x] = at(x, y).y;
    // Walks the chroma bytes by flat index rather than by row and column, so it stops inside an
    // incomplete last row instead of writing past the block.
    for (size_t i = 0; i < area / 2; ++i) {
        const uint32_t row = uint32_t(i / w), col = uint32_t(i % w);
        // A chroma row serves two picture rows and is sampled from the upper one. As i stays below
        // area / 2, row * 2 is always below h.
        const Yuv c = at(col & ~1u, row * 2);
        chroma[i] = col % 2 == 0 ? c.u : c.v;
    }
    f->set_nv12_planes(luma, w, chroma, w);
    return f;
}

std::shared_ptr<uvc::Frame> uyvy_frame(uint32_t w, uint32_t h, Yuv (*at)(uint32_t x, uint32_t y)) {
    auto f = std::make_shared<uvc::Frame>(w, h, uvc::Format::UYVY);
    f->pixel_data.resize(size_t(w) * h * 2);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = f->pixel_data.data() + (size_t(y) * w + x) * 2;
            const uint32_t pair = x & ~1u;
            // The same pair rule as YUY2 with the two bytes exchanged: chroma first, luma second.
            p[0] = (x % 2 == 0) ? at(pair, y).u : at(pair, y).v;
            p[1] = at(x, y).y;
        }
    f->set_packed_plane(f->pixel_data.data(), size_t(w) * 2);
    return f;
}

// Planes in lines longer than their rows (luma 4 bytes, chroma 2 bytes of padding), as a padded
// driver gives them; the frame's block ends with the V plane's last row.
std::shared_ptr<uvc::Frame> i420_frame(uint32_t w, uint32_t h, Yuv (*at)(uint32_t x, uint32_t y)) {
    auto f = std::make_shared<uvc::Frame>(w, h, uvc::Format::I420);
    // Chroma dimensions round down, so an odd last column or row has no chroma sample of its own:
    // 33x17 gets planes of 16x8.
    const size_t ys = size_t(w) + 4, cw = w / 2, cs = cw + 2, ch = h / 2;
    // The V plane counts ch - 1 full lines plus one bare row. For 64x8 that is 68*8 + 34*4 + 34*3
    // + 32 = 814 bytes. The test for ch == 0 keeps the unsigned subtraction from wrapping. The
    // 0xEE fill makes padding taken for pixels show up as wrong colours.
    f->pixel_data.assign(ys * h + cs * ch + cs * (ch == 0 ? 0 : ch - 1) + cw, 0xEE);
    uint8_t* luma = f->pixel_data.data();
    uint8_t* u = luma + ys * h;
    uint8_t* v = u + cs * ch;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) luma[y * ys + x] = at(x, y).y;
    for (size_t y = 0; y < ch; ++y)
        for (size_t x = 0; x < cw; ++x) {
            const Yuv c = at(uint32_t(2 * x), uint32_t(2 * y));
            u[y * cs + x] = c.u;
            v[y * cs + x] = c.v;
        }
    f->set_i420_planes(luma, ys, u, v, cs);
    return f;
}

// Output rows are tightly packed at 3 bytes a pixel, which pixel() relies on. The frame is not
// const because converting a JPEG frame also fills its rgb_data.
std::vector<uint8_t> convert(uvc::Frame& f, uvc::ByteOrder order) {
    std::vector<uint8_t> out(size_t(f.width) * f.height * 3);
    uvc::convert_frame(f, order, out.data(), size_t(f.width) * 3);
    return out;
}

// Puts the channels back in r, g, b order whatever the output order, so one expected colour serves
// both RGB and BGR runs.
Rgb pixel(const std::vector<uint8_t>& img, uint32_t w, uint32_t x, uint32_t y, uvc::ByteOrder o) {
    const uint8_t* p = img.data() + (size_t(y) * w + x) * 3;
    return o == uvc::ByteOrder::RGB ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
}

::testing::AssertionResult near(Rgb got, Rgb want, int tolerance = 3) {
    // The tolerance applies to each channel separately, not to their sum.
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got (" << got.r << "," << got.g << "," << got.b << ") want (" << want.r << ","
           << want.g << "," << want.b << ")";
}

// Vertical bars 8 pixels wide, repeating every 32. The even width keeps a chroma pair from
// straddling two colours.
Yuv bars(uint32_t x, uint32_t) {
    static const Yuv c[4] = {kRed, kGreen, kBlue, kWhite};
    return c[(x / 8) % 4];
}

// Builders take a plain function pointer, so a picture lambda passed to one must not capture
// anything.
struct Layout {
    const char* name;
    std::shared_ptr<uvc::Frame> (*make)(uint32_t, uint32_t, Yuv (*)(uint32_t, uint32_t));
};
// The names do more than label the tests: OddSizesReadNothingBeyondTheFrame compares them with
// "I420" and "NV12" to choose what it expects.
const Layout kLayouts[] = {
    {"YUY2", yuy2_frame}, {"NV12", nv12_frame}, {"UYVY", uyvy_frame}, {"I420", i420_frame}};
const uvc::ByteOrder kOrders[] = {uvc::ByteOrder::RGB, uvc::ByteOrder::BGR};

class Convert : public ::testing::TestWithParam<std::tuple<Layout, uvc::ByteOrder>> {};

TEST_P(Convert, KnownColoursLandInTheRightChannels) {
    const auto [layout, order] = GetParam();
    auto f = layout.make(64, 8, bars);
    const auto out = convert(*f, order);
    const Rgb want[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    // Samples columns 3, 11, 19 and 27, inside their bars, so chroma blending at a bar's edge
    // could not affect the result.
    for (int bar = 0; bar < 4; ++bar)
        EXPECT_TRUE(near(pixel(out, 64, bar * 8 + 3, 4, order), want[bar], 4)) << "bar " << bar;
}

TEST_P(Convert, EveryPixelFollowsTheBt601Formula) {
    const auto [layout, order] = GetParam();
    // Chroma constant over each 2x2 block, so that both layouts carry the same picture.
    auto at = [](uint32_t x, uint32_t y) {
        const uint32_t bx = x / 2, by = y / 2;
        // Luma stays within 16..235 and chroma within 16..239. Pixel (5, 3) gives {90, 77, 57},
        // and its chroma equals that of (4, 2), the corner the builders sample; this is why
        // reference(at(x, y)) holds for odd coordinates too.
        return Yuv{uint8_t(16 + (x * 7 + y * 13) % 220), uint8_t(16 + (bx * 29 + by * 3) % 224),
                   uint8_t(16 + (bx * 5 + by * 31) % 224)};
    };
    auto f = layout.make(96, 20, at);
    const auto out = convert(*f, order);
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 96; ++x)
            ASSERT_TRUE(near(pixel(out, 96, x, y, order), reference(at(x, y)))) << x << "," << y;
}

// Odd widths and heights end a plane mid-pair: the last column and row must still get their
// colour, from the frame's own bytes only.
TEST_P(Convert, OddSizesReadNothingBeyondTheFrame) {
    const auto [layout, order] = GetParam();
    // Each size has at least one odd dimension, which the I420 branch depends on: an even size
    // added here would convert and fail its EXPECT_THROW.
    for (auto [w, h] : {std::pair{1u, 1u}, {3u, 3u}, {33u, 17u}, {2u, 1u}, {1u, 4u}, {641u, 5u}}) {
        auto f = layout.make(w, h, [](uint32_t, uint32_t) { return kRed; });
        if (std::string(layout.name) == "I420") {
            // No camera sends it, and libyuv would read a chroma row or column the planes lack.
            std::vector<uint8_t> out(size_t(w) * h * 3, 0xEE);
            EXPECT_THROW(uvc::convert_frame(*f, order, out.data(), size_t(w) * 3),
                         std::runtime_error);
            // The refusal has to come before any output is written.
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
            continue;
        }
        const auto out = convert(*f, order);
        // NV12 of one row carries no chroma at all, and a width of 1 no V: grey there.
        const bool no_chroma = std::string(layout.name) == "NV12" && h == 1;
        // The one-row NV12 case is decided first, since 1x1 meets both conditions. Without chroma
        // red becomes (76, 76, 76); with U but no V it becomes (76, 91, 0). Wider odd sizes must
        // still give full red, although their last pixel or chroma row is incomplete.
        const Rgb want = no_chroma
                             ? reference(Yuv{kRed.y, 128, 128})
                             : (w == 1 ? reference(Yuv{kRed.y, kRed.u, 128}) : reference(kRed));
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                ASSERT_TRUE(near(pixel(out, w, x, y, order), want))
                    << w << "x" << h << " at " << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Convert,
                         ::testing::Combine(::testing::ValuesIn(kLayouts),
                                            ::testing::ValuesIn(kOrders)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == uvc::ByteOrder::RGB ? "_RGB"
                                                                                    : "_BGR");
                         });

TEST(ConvertRgb, CopiesOrSwapsADecodedPicture) {
    const uint32_t w = 64, h = 16;
    auto f = std::make_shared<uvc::Frame>(w, h, uvc::Frame::FromJpeg{});
    f->pixel_data = encode_jpeg(bars_rgb(w, h), w, h);
    const auto rgb = convert(*f, uvc::ByteOrder::RGB);  // decodes first
    // Equality of the whole vectors also requires rgb_data to be packed without row padding.
    ASSERT_EQ(rgb, f->rgb_data);
    const auto bgr = convert(*f, uvc::ByteOrder::BGR);
    // Compared exactly, without near(): swapping channels loses nothing, and both outputs come
    // from the same picture.
    for (size_t i = 0; i < rgb.size(); i += 3) {
        ASSERT_EQ(bgr[i], rgb[i + 2]);
        ASSERT_EQ(bgr[i + 1], rgb[i + 1]);
        ASSERT_EQ(bgr[i + 2], rgb[i]);
    }
}

TEST(ConvertRgb, ABgrPictureConvertsToEitherOrder) {
    const uint32_t w = 64, h = 16;
    const auto jpeg = encode_jpeg(bars_rgb(w, h), w, h);
    auto rgb_frame = std::make_shared<uvc::Frame>(w, h, uvc::Frame::FromJpeg{});
    auto bgr_frame = std::make_shared<uvc::Frame>(
        w, h, uvc::Frame::FromJpeg{}, std::weak_ptr<uvc::PicturePool>{}, uvc::Format::BGR);
    // Both frames get the same compressed bytes, so they can differ only in the channel order
    // asked for at construction.
    rgb_frame->pixel_data = bgr_frame->pixel_data = jpeg;
    for (uvc::ByteOrder order : {uvc::ByteOrder::RGB, uvc::ByteOrder::BGR})
        EXPECT_EQ(convert(*bgr_frame, order), convert(*rgb_frame, order)) << int(order);
}

TEST(ConvertRgb, WritesIntoRowsOfTheCallersStride) {
    auto f = yuy2_frame(4, 2, [](uint32_t, uint32_t) { return kBlue; });
    // Each row is 12 bytes of pixels and 8 of padding. Were the stride ignored, the second row
    // would start at byte 12, overwriting the padding checked below and putting byte 20 in
    // mid-pixel.
    std::vector<uint8_t> out(2 * 20, 0xEE);
    uvc::convert_frame(*f, uvc::ByteOrder::RGB, out.data(), 20);
    EXPECT_TRUE(near(Rgb{out[20], out[21], out[22]}, reference(kBlue)));
    EXPECT_EQ(out[12], 0xEE);  // past the row's 12 bytes nothing is written
    EXPECT_EQ(out[39], 0xEE);
}

// Luma alone is grey of the same value; 16-bit luma keeps the top 8 of its significant bits, and
// a value beyond them (which no honest camera sends) is white rather than wrapped.
TEST(ConvertLuma, GreyAndSixteenBitLumaBecomeGreyPixels) {
    struct Case {
        uvc::Format format;
        std::vector<uint16_t> values;
        std::vector<uint8_t> want;
    };
    // Low bits are cut off, not rounded: Y12 15 gives 0 and 16 gives 1. Values are not stretched
    // from limited range, so 0 and 255 stay as they are. The Y10 value 0x400 is what tells
    // clamping from wrapping: shifted right by 2 it is 0x100, whose low byte would be black.
    const Case cases[] = {
        {uvc::Format::GREY, {0, 1, 127, 128, 254, 255}, {0, 1, 127, 128, 254, 255}},
        {uvc::Format::Y16, {0, 255, 256, 0x7FFF, 0x8000, 0xFFFF}, {0, 0, 1, 0x7F, 0x80, 0xFF}},
        {uvc::Format::Y12, {0, 15, 16, 0x800, 0xFFF, 0xFFFF}, {0, 0, 1, 0x80, 0xFF, 0xFF}},
        {uvc::Format::Y10, {0, 3, 4, 0x200, 0x3FF, 0x400}, {0, 0, 1, 0x80, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        const uint32_t w = uint32_t(c.values.size()), h = 3;
        const size_t bytes = c.format == uvc::Format::GREY ? 1 : 2;
        const size_t stride = w * bytes + 6;  // padded rows
        uvc::Frame f(w, h, c.format);
        f.pixel_data.assign(stride * h, 0xEE);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* p = f.pixel_data.data() + y * stride + x * bytes;
                // Written byte by byte, so the stored order does not depend on the host's.
                p[0] = uint8_t(c.values[x]);
                if (bytes == 2) p[1] = uint8_t(c.values[x] >> 8);  // little-endian words
            }
        f.set_packed_plane(f.pixel_data.data(), stride);
        for (uvc::ByteOrder order : kOrders) {
            const auto out = convert(f, order);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    for (int k = 0; k < 3; ++k)
                        ASSERT_EQ(out[(y * w + x) * 3 + k], c.want[x])
                            << uvc::format_name(c.format) << " value " << c.values[x];
        }
    }
}

TEST(ConvertErrors, FramesWithoutPixelsSayWhatIsMissing) {
    struct Case {
        uvc::Frame* frame;
        const char* message;
    };
    uvc::Frame nv12(4, 2, uvc::Format::NV12), yuy2(4, 2, uvc::Format::YUY2),
        rgba(4, 2, uvc::Format::RGBA), mjpeg(4, 2, uvc::Format::MJPEG),
        rgb0(0, 2, uvc::Format::RGB), bad_jpeg(4, 2, uvc::Frame::FromJpeg{}),
        grey(4, 2, uvc::Format::GREY), y16(4, 2, uvc::Format::Y16), uyvy(4, 2, uvc::Format::UYVY),
        i420(4, 2, uvc::Format::I420);
    // A JPEG start marker and the first byte of another, with nothing behind them, so decoding
    // must fail.
    bad_jpeg.pixel_data = {0xFF, 0xD8, 0xFF};
    const Case cases[] = {{&nv12, "NV12 planes not set"},
                          {&yuy2, "Packed plane not set"},
                          {&rgba, "Frame cannot be converted to RGB"},
                          {&mjpeg, "Frame cannot be converted to RGB"},
                          {&rgb0, "RGB data not set"},
                          {&grey, "Packed plane not set"},
                          {&y16, "Packed plane not set"},
                          {&uyvy, "Packed plane not set"},
                          {&i420, "I420 planes not set"},
                          {&bad_jpeg, "Failed to decode JPEG: "}};
    std::vector<uint8_t> out(64, 0xEE);
    // The table holds pointers to the local frames above, which outlive it. They share one output
    // buffer, so the check after the loop covers every case.
    for (const Case& c : cases) {
        try {
            uvc::convert_frame(*c.frame, uvc::ByteOrder::RGB, out.data(), 12);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            // rfind from position 0 is a starts-with test: the JPEG message goes on with the
            // decoder's own text, which is not compared.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
}

}  // namespace
}  // namespace korvex_test
