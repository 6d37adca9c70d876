// Conversions split into bands over the pool's threads: the same bytes as on one thread for every
// format, byte order and awkward size; every band run once; many callers and a resize at once.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_samples.h"
#include "uvc/band_pool.h"
#include "uvc/convert.h"
#include "uvc/frame.h"

namespace korvex_test {
namespace {

// Bytes that differ from pixel to pixel and row to row, so that a band written to the wrong rows,
// or from the wrong chroma row, shows.
uint8_t noise(size_t i) { return uint8_t((i * 2654435761u) >> 13); }

// Source rows `pad` bytes longer than the image, as drivers with aligned strides hand out.
std::shared_ptr<uvc::Frame> noisy(uvc::Format format, uint32_t w, uint32_t h, size_t pad) {
    if (format == uvc::Format::RGB) {
        auto f = std::make_shared<uvc::Frame>(w, h, uvc::Format::RGB);
        for (size_t i = 0; i < f->rgb_data.size(); ++i) f->rgb_data[i] = noise(i);
        return f;
    }
    auto f = std::make_shared<uvc::Frame>(w, h, format);
    if (format == uvc::Format::I420) {
        // Chroma lines of half the luma line, as a padded driver gives them.
        const size_t stride = size_t(w) + pad, cs = stride / 2;
        f->pixel_data.resize(stride * h + 2 * cs * (h / 2));
        for (size_t i = 0; i < f->pixel_data.size(); ++i) f->pixel_data[i] = noise(i);
        uint8_t* base = f->pixel_data.data();
        f->set_i420_planes(base, stride, base + stride * h, base + stride * h + cs * (h / 2), cs);
    } else if (format != uvc::Format::NV12) {
        const size_t stride = size_t(w) * (format == uvc::Format::GREY ? 1 : 2) + pad;
        f->pixel_data.resize(stride * h);
        for (size_t i = 0; i < f->pixel_data.size(); ++i) f->pixel_data[i] = noise(i);
        f->set_packed_plane(f->pixel_data.data(), stride);
    } else {
        const size_t stride = size_t(w) + pad;
        f->pixel_data.resize(stride * h + stride * (h / 2));
        for (size_t i = 0; i < f->pixel_data.size(); ++i) f->pixel_data[i] = noise(i);
        f->set_nv12_planes(f->pixel_data.data(), stride, f->pixel_data.data() + stride * h, stride);
    }
    return f;
}

std::shared_ptr<uvc::Frame> from_jpeg(uint32_t w, uint32_t h) {
    auto f = std::make_shared<uvc::Frame>(w, h, uvc::Frame::FromJpeg{});
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = noise(i);
    f->pixel_data = encode_jpeg(rgb, w, h);
    return f;
}

// Rows 5 bytes longer than the picture, filled with a mark that must survive.
constexpr uint8_t kMark = 0xA5;
std::vector<uint8_t> convert(uvc::Frame& f, uvc::ByteOrder order, uvc::Banding banding) {
    const size_t stride = size_t(f.width) * 3 + 5;
    std::vector<uint8_t> out(stride * f.height, kMark);
    uvc::convert_frame(f, order, out.data(), stride, banding);
    return out;
}

bool marks_intact(const std::vector<uint8_t>& out, const uvc::Frame& f) {
    const size_t row = size_t(f.width) * 3, stride = row + 5;
    for (size_t y = 0; y < f.height; ++y)
        for (size_t i = row; i < stride; ++i)
            if (out[y * stride + i] != kMark) return false;
    return true;
}

struct Size {
    uint32_t w, h;
};
// Odd widths and heights (the padded last chroma pair, the three-row last NV12 group), a single
// row or column, and sizes whose bands do not fall on the YUY2 path's 16-row strips.
const Size kSizes[] = {{1, 1},   {2, 1},   {1, 9},     {3, 3},     {33, 17}, {7, 37},
                       {641, 5}, {64, 48}, {322, 241}, {322, 242}, {6, 38}};
const uvc::Format kFormats[] = {uvc::Format::YUY2, uvc::Format::NV12, uvc::Format::RGB,
                                uvc::Format::UYVY, uvc::Format::GREY, uvc::Format::Y16,
                                uvc::Format::Y10,  uvc::Format::I420};
const uvc::ByteOrder kOrders[] = {uvc::ByteOrder::RGB, uvc::ByteOrder::BGR};

class BandPool : public ::testing::Test {
protected:
    void SetUp() override { saved_ = uvc::band_threads(); }
    void TearDown() override { uvc::set_band_threads(saved_); }
    size_t saved_ = 1;
};

TEST_F(BandPool, BandedConversionIsByteForByteTheOneThreadOne) {
    uvc::set_band_threads(4);
    for (uvc::Format format : kFormats)
        for (Size s : kSizes)
            for (size_t pad : {size_t(0), size_t(6)})
                for (uvc::ByteOrder order : kOrders) {
                    // I420 has even sizes only (the backend refuses any other).
                    if (format == uvc::Format::I420 && (s.w % 2 != 0 || s.h % 2 != 0)) continue;
                    auto f = noisy(format, s.w, s.h, pad);
                    const auto one = convert(*f, order, uvc::Banding{1});
                    ASSERT_TRUE(marks_intact(one, *f));
                    // A band as small as one row (or NV12 row group), on 2 to 7 threads.
                    for (size_t threads : {2, 3, 4, 7}) {
                        const auto banded = convert(*f, order, uvc::Banding{threads, 1, 1});
                        ASSERT_EQ(banded, one)
                            << int(format) << " " << s.w << "x" << s.h << " pad " << pad
                            << " order " << int(order) << " threads " << threads;
                    }
                }
}

TEST_F(BandPool, BandedDecodedJpegIsTheOneThreadOne) {
    uvc::set_band_threads(3);
    for (Size s : {Size{64, 48}, Size{33, 17}, Size{322, 241}})
        for (uvc::ByteOrder order : kOrders) {
            auto f = from_jpeg(s.w, s.h);
            const auto one = convert(*f, order, uvc::Banding{1});
            EXPECT_EQ(convert(*f, order, uvc::Banding{3, 1, 1}), one) << s.w << "x" << s.h;
        }
}

TEST_F(BandPool, LargeFramesAreBandedAtTheDefaultThreshold) {
    // 1280x720 is seven bands of the default 2^17 pixels; the result must not depend on it.
    uvc::set_band_threads(4);
    for (uvc::Format format : kFormats) {
        auto f = noisy(format, 1280, 720, 0);
        EXPECT_EQ(convert(*f, uvc::ByteOrder::BGR, uvc::Banding{4}),
                  convert(*f, uvc::ByteOrder::BGR, uvc::Banding{1}))
            << int(format);
    }
}

TEST_F(BandPool, EveryBandRunsOnceWhateverThePoolSize) {
    struct Case {
        size_t threads, bands;
    };
    const Case cases[] = {{1, 0}, {1, 5}, {3, 1}, {3, 2}, {3, 100}, {8, 7}, {8, 64}};
    for (const Case& c : cases) {
        uvc::set_band_threads(c.threads);
        std::vector<std::atomic<int>> runs(c.bands);
        uvc::run_bands(
            c.bands,
            [](void* context, size_t band) {
                (*static_cast<std::vector<std::atomic<int>>*>(context))[band].fetch_add(1);
            },
            &runs);
        for (size_t b = 0; b < c.bands; ++b)
            ASSERT_EQ(runs[b].load(), 1)
                << c.threads << " threads, band " << b << " of " << c.bands;
    }
}

// Callers on many threads share the pool while another thread changes its size under them: every
// result is still the one-thread one and every call returns.
TEST_F(BandPool, ManyCallersAndAResizeAtOnce) {
    std::vector<std::shared_ptr<uvc::Frame>> frames;
    std::vector<std::vector<uint8_t>> want;
    for (uvc::Format format : kFormats) {
        frames.push_back(noisy(format, 322, format == uvc::Format::I420 ? 242 : 241, 2));
        want.push_back(convert(*frames.back(), uvc::ByteOrder::BGR, uvc::Banding{1}));
    }
    uvc::set_band_threads(4);
    std::atomic<bool> done{false};
    std::thread resizer([&] {
        for (size_t n = 0; !done.load(); ++n) {
            uvc::set_band_threads(1 + n % 5);
            std::this_thread::yield();
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                const size_t k = size_t(t + i) % frames.size();
                if (convert(*frames[k], uvc::ByteOrder::BGR, uvc::Banding{4, 1, 1}) != want[k])
                    wrong.fetch_add(1);
            }
        });
    for (auto& c : callers) c.join();
    done.store(true);
    resizer.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(BandPool, SizeRefusesZeroAndTooManyAndKeepsItsValue) {
    uvc::set_band_threads(3);
    for (size_t bad : {size_t(0), uvc::max_band_threads() + 1, size_t(-1)}) {
        EXPECT_THROW(uvc::set_band_threads(bad), std::invalid_argument) << bad;
        EXPECT_EQ(uvc::band_threads(), 3u);
    }
    uvc::set_band_threads(1);
    EXPECT_EQ(uvc::band_threads(), 1u);
}

TEST_F(BandPool, DefaultIsTheProcessesCoresUpToEight) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(uvc::default_band_threads(), std::min<size_t>(size_t(CPU_COUNT(&set)), 8));
}

}  // namespace
}  // namespace korvex_test
