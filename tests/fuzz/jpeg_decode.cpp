// JPEG decoding, fed whatever a camera could send as one MJPEG frame: truncated or corrupt entropy
// data, missing or bogus tables, headers stating any size, any length.
//
// Input: the frame's bytes. Each input is decoded twice: as a frame of the size its header states
// (when that is small enough to decode quickly), through Frame::decode, and as a frame of a fixed
// size, which a picture of any other size must never be written into, also at reduced scales.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "uvc/frame.h"
#include "uvc/jpeg.h"

namespace {

// Bounds one input's work: a frame's size comes from its own header.
constexpr uint64_t kMaxPixels = 1u << 20;
constexpr uint32_t kFixedWidth = 64, kFixedHeight = 48;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t w = 0, h = 0;
    std::string error;
    if (uvc::jpeg::read_size(data, size, w, h, error) && uint64_t(w) * h <= kMaxPixels) {
        auto frame = std::make_shared<uvc::Frame>(w, h, uvc::Frame::FromJpeg{});
        frame->pixel_data.assign(data, data + size);
        bool decoded = false;
        try {
            frame->decode();
            decoded = true;
        } catch (const std::runtime_error& e) {
            // A failure is told with the decoder's reason, and leaves no picture behind.
            if (std::string(e.what()).rfind("Failed to decode JPEG: ", 0) != 0) std::abort();
            if (!frame->rgb_data.empty()) std::abort();
        }
        if (decoded && frame->rgb_data.size() != size_t(w) * h * 3) std::abort();
    }

    // Exactly the fixed frame's bytes: the sanitizer sees any byte written past them.
    std::vector<uint8_t> out(size_t(kFixedWidth) * kFixedHeight * 3);
    const bool ok = uvc::jpeg::decode_rgb(data, size, kFixedWidth, kFixedHeight, out.data(), error);
    if (!ok && error.empty()) std::abort();

    // The same at a reduced scale, in B, G, R order, into exactly the scaled picture's bytes.
    for (uvc::jpeg::Scale s : {uvc::jpeg::Scale{3, 8}, uvc::jpeg::Scale{1, 8}}) {
        std::vector<uint8_t> small(size_t(uvc::jpeg::scaled(kFixedWidth, s)) *
                                   uvc::jpeg::scaled(kFixedHeight, s) * 3);
        error.clear();
        if (!uvc::jpeg::decode_scaled(data, size, kFixedWidth, kFixedHeight, s,
                                      uvc::jpeg::PixelOrder::BGR, small.data(), error) &&
            error.empty())
            std::abort();
    }
    return 0;
}
