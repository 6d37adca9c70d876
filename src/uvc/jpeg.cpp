#include "uvc/jpeg.h"

#include <turbojpeg.h>

#include <climits>

namespace uvc::jpeg {

namespace {

// One decoder per thread: creating one costs more than a small frame's decode, and a decoder may
// not be used by two threads at once. After any failure the decoder is made anew: TurboJPEG 2.1
// leaves a decoder whose header could not be read half-way through that header, and the next
// JPEG would then be read as its continuation.
class Decoder {
public:
    Decoder() = default;
    ~Decoder() { drop(); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    tjhandle get(std::string& error) {
        if (handle_ == nullptr) handle_ = tjInitDecompress();
        if (handle_ == nullptr) error = tjGetErrorStr2(nullptr);
        return handle_;
    }
    void drop() {
        if (handle_ != nullptr) tjDestroy(handle_);
        handle_ = nullptr;
    }

private:
    tjhandle handle_ = nullptr;
};

thread_local Decoder t_decoder;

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

bool decode_rgb(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint8_t* out,
                std::string& error) {
    if (width == 0 || height == 0 || width > INT_MAX / 3 || height > INT_MAX) {
        error = "the frame has no decodable size";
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
        error = "the picture is " + std::to_string(w) + "x" + std::to_string(hgt) +
                ", the frame " + std::to_string(width) + "x" + std::to_string(height);
        return false;
    }
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    if (tjDecompress2(h, data, static_cast<unsigned long>(size), out, w, w * 3, hgt, TJPF_RGB,
                      flags) != 0) {
        error = tjGetErrorStr2(h);
        return false;
    }
    guard.ok = true;
    return true;
}

}  // namespace uvc::jpeg
