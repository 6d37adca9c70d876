#include "uvc/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "uvc/turbojpeg_handle.h"

namespace uvc::jpeg {

namespace {

// After any failure the thread's decoder is made anew: TurboJPEG 2.1 leaves a decoder whose header
// could not be read half-way through that header, and the next JPEG would then be read as its
// continuation.
thread_local Decompressor t_decoder;

// Drops the thread's decoder unless the call it guards succeeded.
class FreshAfterFailure {
public:
    ~FreshAfterFailure() {
        if (!ok) t_decoder.drop();
    }
    bool ok = false;
};

bool header(tjhandle h, const uint8_t* data, size_t size, int& w, int& hgt, std::string& error) {
    if (size == 0) {
        error = "no bytes";
        return false;
    }
    int subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(h, data, static_cast<unsigned long>(size), &w, &hgt, &subsampling,
                            &colorspace) != 0) {
        error = tjGetErrorStr2(h);
        return false;
    }
    if (w <= 0 || hgt <= 0) {
        error = "the header states no size";
        return false;
    }
    return true;
}

}  // namespace

bool read_size(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height,
               std::string& error) {
    FreshAfterFailure guard;
    tjhandle h = t_decoder.get(error);
    if (h == nullptr) return false;
    int w = 0, hgt = 0;
    if (!header(h, data, size, w, hgt, error)) return false;
    width = static_cast<uint32_t>(w);
    height = static_cast<uint32_t>(hgt);
    guard.ok = true;
    return true;
}

const std::vector<Scale>& scales() {
    static const std::vector<Scale> offered = [] {
        std::vector<Scale> out;
        int n = 0;
        const tjscalingfactor* f = tjGetScalingFactors(&n);
        for (int i = 0; f != nullptr && i < n; ++i)
            if (f[i].num > 0 && f[i].denom > 0 && f[i].num <= f[i].denom)
                out.push_back({f[i].num, f[i].denom});
        std::sort(out.begin(), out.end(), [](Scale a, Scale b) {
            return int64_t(a.num) * b.denom > int64_t(b.num) * a.denom;
        });
        return out;
    }();
    return offered;
}

uint32_t scaled(uint32_t size, Scale scale) {
    return static_cast<uint32_t>(
        (uint64_t(size) * uint32_t(scale.num) + uint32_t(scale.denom) - 1) / uint32_t(scale.denom));
}

bool decode_rgb(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint8_t* out,
                std::string& error) {
    return decode_scaled(data, size, width, height, Scale{}, PixelOrder::RGB, out, error);
}

bool decode_scaled(const uint8_t* data, size_t size, uint32_t width, uint32_t height, Scale scale,
                   PixelOrder order, uint8_t* out, std::string& error) {
    if (width == 0 || height == 0 || width > INT_MAX / 3 || height > INT_MAX) {
        error = "the frame has no decodable size";
        return false;
    }
    const auto& offered = scales();
    if (std::none_of(offered.begin(), offered.end(),
                     [&](Scale s) { return s.num == scale.num && s.denom == scale.denom; })) {
        error = "the decoder offers no scale " + std::to_string(scale.num) + "/" +
                std::to_string(scale.denom);
        return false;
    }
    FreshAfterFailure guard;
    tjhandle h = t_decoder.get(error);
    if (h == nullptr) return false;
    int w = 0, hgt = 0;
    if (!header(h, data, size, w, hgt, error)) return false;
    // The size comes from the camera's bytes: only a picture that fills the frame exactly is
    // decoded, which also bounds the decoder's memory by the frame's.
    if (static_cast<uint32_t>(w) != width || static_cast<uint32_t>(hgt) != height) {
        error = "the picture is " + std::to_string(w) + "x" + std::to_string(hgt) + ", the frame " +
                std::to_string(width) + "x" + std::to_string(height);
        return false;
    }
    // Asked for exactly the scaled size, the decoder picks exactly this factor.
    const int sw = static_cast<int>(scaled(width, scale)),
              sh = static_cast<int>(scaled(height, scale));
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    if (tjDecompress2(h, data, static_cast<unsigned long>(size), out, sw, sw * 3, sh,
                      order == PixelOrder::RGB ? TJPF_RGB : TJPF_BGR, flags) != 0) {
        error = tjGetErrorStr2(h);
        return false;
    }
    guard.ok = true;
    return true;
}

}  // namespace uvc::jpeg
