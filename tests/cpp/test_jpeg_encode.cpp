// Frames compressed to JPEG from their planes: camera colours decode to BT.601's RGB (the limited
// range stretched), every format and odd or tiny size read only within the frame's own bytes (the
// AddressSanitizer build sees any byte beyond), a thread's reused buffers across sizes, threads
// compressing one frame at once (the ThreadSanitizer build), and the frames that cannot be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_samples.h"
#include "uvc/convert.h"
#include "uvc/frame.h"
#include "uvc/jpeg.h"
#include "uvc/jpeg_encode.h"

namespace korvex_test {
namespace {

using uvc::Format;

// Builds frames of known colour, compresses them with compress_frame, decodes the result and
// compares the pixels with values worked out separately. solid() lays one colour out in a camera
// format and points the frame's planes at it, compressed() and decoded() make the round trip, and
// the reference comes either from rgb_of(), which computes it by formula, or from converted(),
// which uses the library's own conversion. JPEG is lossy, so these comparisons allow a few steps
// per channel; exact equality is asked only between repeated compressions of one frame. The
// remaining tests cover frames that arrive as JPEG, several threads on one frame, and refusals.
struct Yuv {
    uint8_t y, u, v;
};

// Clamping comes before rounding, so the result stays within 0 to 255 however far the formula
// overshoots.
int clip(double x) { return int(std::lround(std::clamp(x, 0.0, 255.0))); }

// BT.601 limited range to RGB, as a camera means its samples.
void rgb_of(Yuv p, int out[3]) {
    // Luma 16 to 235 is stretched to the full range and chroma is centred on 128. The red {81, 90,
    // 240} gives 75.66 + 178.75 = 254 for R, while G comes to -0.5 and B to about -1, both clamped
    // to 0.
    const double y = 1.164 * (p.y - 16), u = p.u - 128.0, v = p.v - 128.0;
    out[0] = clip(y + 1.596 * v);
    out[1] = clip(y - 0.392 * u - 0.813 * v);
    out[2] = clip(y + 2.017 * u);
}

// A frame of one colour in the format, owning exactly its image's bytes.
std::shared_ptr<uvc::Frame> solid(Format fmt, uint32_t w, uint32_t h, Yuv c) {
    auto f = std::make_shared<uvc::Frame>(w, h, fmt);
    // Chroma sides round down, so the NV12 and I420 layouts below suit even sizes only. Widening w
    // first keeps the product out of 32-bit arithmetic.
    const size_t area = size_t(w) * h, cw = w / 2, ch = h / 2;
    switch (fmt) {
        case Format::YUY2:
        case Format::UYVY: {
            f->pixel_data.resize(area * 2);
            for (size_t i = 0; i < area; ++i) {
                uint8_t* p = f->pixel_data.data() + i * 2;
                // The choice follows the column, not the running index, so every row starts with
                // U. At width 35, pixel 35 is column 0 of the second row and gets U, although its
                // index is odd.
                const uint8_t chroma = (i % w) % 2 == 0 ? c.u : c.v;
                p[fmt == Format::YUY2 ? 0 : 1] = c.y;
                p[fmt == Format::YUY2 ? 1 : 0] = chroma;
            }
            f->set_packed_plane(f->pixel_data.data(), size_t(w) * 2);
            break;
        }
        case Format::NV12: {
            // The whole block is filled with luma first, and then the part after the first area
            // bytes is overwritten with alternating U and V.
            f->pixel_data.assign(area + 2 * cw * ch, c.y);
            uint8_t* uv = f->pixel_data.data() + area;
            for (size_t i = 0; i < 2 * cw * ch; ++i) uv[i] = i % 2 == 0 ? c.u : c.v;
            f->set_nv12_planes(f->pixel_data.data(), w, uv, 2 * cw);
            break;
        }
        case Format::I420: {
            f->pixel_data.assign(area + 2 * cw * ch, c.y);
            // U and V follow the luma as two separate planes of cw * ch bytes. A 2x2 image is 4
            // luma bytes, one U and one V.
            uint8_t* u = f->pixel_data.data() + area;
            std::fill(u, u + cw * ch, c.u);
            std::fill(u + cw * ch, u + 2 * cw * ch, c.v);
            f->set_i420_planes(f->pixel_data.data(), w, u, u + cw * ch, cw);
            break;
        }
        case Format::GREY:
            f->pixel_data.assign(area, c.y);
            f->set_packed_plane(f->pixel_data.data(), w);
            break;
        case Format::Y10:  // the 8-bit value in the top of the 10 significant bits
            f->pixel_data.resize(area * 2);
            for (size_t i = 0; i < area; ++i) {
                // 77 becomes 308, or 0x134, and is stored low byte first as 0x34, 0x01.
                const uint16_t v = uint16_t(c.y) << 2;
                f->pixel_data[2 * i] = uint8_t(v & 0xFF);
                f->pixel_data[2 * i + 1] = uint8_t(v >> 8);
            }
            f->set_packed_plane(f->pixel_data.data(), size_t(w) * 2);
            break;
        default: throw std::logic_error("no such test frame");
    }
    return f;
}

std::vector<uint8_t> compressed(uvc::Frame& f, int quality = 95) {
    // What comes back is a pointer and a size, so the bytes are copied out at once, before another
    // compression on this thread can reuse the buffer behind them.
    const uvc::jpeg::Compressed c = uvc::jpeg::compress_frame(f, quality);
    return std::vector<uint8_t>(c.data, c.data + c.size);
}

std::vector<uint8_t> decoded(const std::vector<uint8_t>& jpeg, uint32_t w, uint32_t h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    std::string error;
    // A picture that does not decode ends the test through the exception, so callers need not
    // check for an empty result.
    if (!uvc::jpeg::decode_rgb(jpeg.data(), jpeg.size(), w, h, rgb.data(), error))
        throw std::runtime_error("the JPEG does not decode: " + error);
    return rgb;
}

std::vector<uint8_t> converted(uvc::Frame& f) {
    std::vector<uint8_t> rgb(size_t(f.width) * f.height * 3);
    // The rows are written without padding, width * 3 bytes each, so the result lines up byte for
    // byte with decoded().
    uvc::convert_frame(f, uvc::ByteOrder::RGB, rgb.data(), size_t(f.width) * 3);
    return rgb;
}

int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    // EXPECT_EQ reports a size mismatch but does not stop, so the loop runs only to the shorter
    // length.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// The formats that carry chroma. GREY and Y10 have their own test, since they become
// single-channel JPEGs.
const Format kColour[] = {Format::YUY2, Format::UYVY, Format::NV12, Format::I420};

TEST(JpegEncode, CameraColoursDecodeToTheirRgb) {
    // Pure red, green, blue, white and black as a camera sends them: unstretched, white would
    // come back 235 and black 16.
    const Yuv colours[] = {
        {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}, {16, 128, 128}};
    for (Format fmt : kColour)
        for (const Yuv& c : colours) {
            auto f = solid(fmt, 32, 16, c);
            const auto rgb = decoded(compressed(*f), 32, 16);
            int want[3];
            rgb_of(c, want);
            // The image is one colour and tightly packed, so byte i belongs to channel i % 3
            // wherever it lies.
            for (size_t i = 0; i < rgb.size(); ++i)
                ASSERT_LE(std::abs(int(rgb[i]) - want[i % 3]), 4)
                    << uvc::format_name(fmt) << " colour Y" << int(c.y) << " at byte " << i;
        }
}

TEST(JpegEncode, LumaBecomesAGreyJpegOfTheSameValue) {
    for (Format fmt : {Format::GREY, Format::Y10}) {
        auto f = solid(fmt, 24, 8, {77, 128, 128});
        const auto jpeg = compressed(*f);
        int w = 0, h = 0, subsampling = -1, colourspace = -1;
        tjhandle d = tjInitDecompress();
        ASSERT_EQ(
            tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &subsampling, &colourspace),
            0);
        tjDestroy(d);
        EXPECT_EQ(subsampling, TJSAMP_GRAY) << uvc::format_name(fmt);
        // The loop passes over all three channels, so each must come back as 77. Luma-only values
        // are not stretched as the colour formats' are: the limited-range formula would turn 77
        // into 71, outside the tolerance of 1.
        for (uint8_t v : decoded(jpeg, 24, 8)) ASSERT_NEAR(v, 77, 1) << uvc::format_name(fmt);
    }
}

TEST(JpegEncode, EverySizeReadsOnlyTheFramesBytesAndMatchesItsConversion) {
    // Large, tiny, odd (through RGB) and back: each thread's reused planes and buffer grow and
    // are written anew every time.
    struct Case {
        Format fmt;
        uint32_t w, h;
    };
    // Odd sides appear only with the packed and luma formats; NV12 and I420 stay even because
    // solid() halves both sides rounding down.
    const Case cases[] = {{Format::YUY2, 640, 480}, {Format::YUY2, 2, 2},  {Format::YUY2, 6, 3},
                          {Format::YUY2, 35, 7},    {Format::NV12, 2, 2},  {Format::NV12, 640, 480},
                          {Format::I420, 2, 2},     {Format::UYVY, 34, 6}, {Format::GREY, 1, 1},
                          {Format::Y10, 3, 3},      {Format::YUY2, 64, 48}};
    for (const Case& c : cases) {
        // An odd width's packed rows end in a lone pixel's Y and U.
        auto f = solid(c.fmt, c.w, c.h, {100, 140, 110});
        const auto jpeg = compressed(*f);
        EXPECT_LE(max_difference(decoded(jpeg, c.w, c.h), converted(*f)), 4)
            << uvc::format_name(c.fmt) << " " << c.w << "x" << c.h;
    }
}

TEST(JpegEncode, AnMjpegStreamsFrameIsDecodedAndCompressedAnew) {
    const auto rgb = bars_rgb(64, 48);
    auto f = std::make_shared<uvc::Frame>(64, 48, uvc::Frame::FromJpeg{});
    f->pixel_data = encode_jpeg(rgb, 64, 48, 95);
    // The test never calls decode() itself. compress_frame has to do it, which is why rgb_data can
    // serve as the reference two lines on.
    const auto jpeg = compressed(*f);
    EXPECT_NE(jpeg, f->pixel_data);
    EXPECT_LE(max_difference(decoded(jpeg, 64, 48), f->rgb_data), 40);  // the bars' edges ring
    const auto again = decoded(jpeg, 64, 48);
    // Row 24, column 8, far enough from a bar's edge for a tolerance of 4 even after two lossy
    // encodes.
    const size_t centre = (size_t(24) * 64 + 8) * 3;  // deep in the red bar
    EXPECT_NEAR(again[centre], 255, 4);
    EXPECT_NEAR(again[centre + 1], 0, 4);
}

TEST(JpegEncode, ThreadsCompressOneFrameAtOnceToTheSameBytes) {
    auto f = solid(Format::NV12, 320, 240, {120, 100, 160});
    // Compressed alone first, at the same quality as in the threads, so that the workers have a
    // fixed result to match.
    const auto want = compressed(*f, 80);
    std::vector<std::vector<uint8_t>> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto one = compressed(*f, 80);
                if (one != want) return;  // left short: reported below
                got[t] = std::move(one);
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(JpegEncode, FramesWithoutAPictureAreRefused) {
    struct Case {
        const char* name;
        std::shared_ptr<uvc::Frame> (*make)();
        const char* message;
    };
    // The table pairs ways of building a frame with part of the message expected. The rgb_data in
    // the MJPEG case is filled on purpose: having those bytes must not make a frame of that format
    // acceptable.
    const Case cases[] = {
        {"no planes", [] { return std::make_shared<uvc::Frame>(16, 16, Format::YUY2); },
         "Frame has no pixels to compress"},
        {"empty",
         [] {
             return solid(Format::GREY, 0, 0, {0, 0, 0});
         },
         "Frame has no pixels"},
        {"another platform's MJPEG",
         [] {
             auto f = std::make_shared<uvc::Frame>(16, 16, Format::MJPEG);
             f->rgb_data.assign(16 * 16 * 3, 0);
             return f;
         },
         "Frame cannot be converted to JPEG"},
        {"a JPEG that does not decode",
         [] {
             auto f = std::make_shared<uvc::Frame>(16, 16, uvc::Frame::FromJpeg{});
             // A start marker followed directly by an end marker: correctly framed, but with no
             // picture between.
             f->pixel_data = {0xFF, 0xD8, 0xFF, 0xD9};
             return f;
         },
         "Failed to decode JPEG"},
    };
    for (const Case& c : cases) {
        // The frame is built outside the try block, so an exception from the setup is not mistaken
        // for the refusal under test.
        auto f = c.make();
        try {
            uvc::jpeg::compress_frame(*f, 85);
            ADD_FAILURE() << c.name << ": compressed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
    // The thread compresses on after a refusal.
    auto good = solid(Format::YUY2, 16, 16, {100, 128, 128});
    EXPECT_FALSE(compressed(*good).empty());
}

}  // namespace
}  // namespace korvex_test
