// JPEGs for the tests, made by libjpeg-turbo's own encoder: a known picture, and the ways a
// camera's frames go wrong (truncated, without Huffman tables, garbage).
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace korvex_test {

// Four vertical bars, red, green, blue and white, over the whole height: any swap of channels
// or a shifted row shows at once.
inline std::vector<uint8_t> bars_rgb(uint32_t w, uint32_t h) {
    static const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) rgb[(size_t(y) * w + x) * 3 + c] = colours[x * 4 / w][c];
    return rgb;
}

inline std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h,
                                        int quality = 90, int subsampling = TJSAMP_422) {
    tjhandle enc = tjInitCompress();
    if (enc == nullptr) throw std::runtime_error("tjInitCompress failed");
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int r = tjCompress2(enc, rgb.data(), int(w), int(w) * 3, int(h), TJPF_RGB, &out, &size,
                              subsampling, quality, 0);
    std::vector<uint8_t> jpeg;
    if (r == 0) jpeg.assign(out, out + size);
    tjFree(out);
    tjDestroy(enc);
    if (r != 0) throw std::runtime_error("tjCompress2 failed");
    return jpeg;
}

// The same JPEG without its DHT segments, as many UVC cameras send their frames: the decoder
// must use the standard tables (which libjpeg-turbo's encoder also uses by default).
inline std::vector<uint8_t> without_huffman_tables(const std::vector<uint8_t>& jpeg) {
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);  // SOI
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const uint8_t marker = jpeg[i + 1];
        const size_t len = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (marker == 0xDA) break;  // start of scan: the rest is entropy-coded data
        if (marker != 0xC4) out.insert(out.end(), jpeg.begin() + i, jpeg.begin() + i + 2 + len);
        i += 2 + len;
    }
    out.insert(out.end(), jpeg.begin() + i, jpeg.end());
    return out;
}

// Cut half-way through the entropy-coded data, as a frame that lost its last USB packets.
inline std::vector<uint8_t> truncated_in_scan(const std::vector<uint8_t>& jpeg) {
    size_t sos = 0;
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            sos = i;
            break;
        }
    return std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + (sos + jpeg.size()) / 2);
}

inline bool has_huffman_tables(const std::vector<uint8_t>& jpeg) {
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC4) return true;
    return false;
}

}  // namespace korvex_test
