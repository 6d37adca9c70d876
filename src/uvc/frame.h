// Pixel formats and captured frames: the record every backend produces and the bindings read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "uvc/metadata.h"

namespace uvc {

enum class Format : int32_t {
    MJPEG = 0,
    YUY2 = 1,  // packed 4:2:2, bytes Y0 U Y1 V (V4L2 "YUYV")
    NV12 = 2,  // full-size luma plane, then interleaved U,V at half width and half height
    RGB = 3,
    RGBA = 4,
    BGR = 5,    // packed 3-byte pixels B, G, R: MJPEG decoded for OpenCV's order
    GREY = 6,   // one byte of luma per pixel (V4L2 "GREY"): infrared and monochrome cameras
    Y16 = 7,    // 16-bit little-endian luma per pixel, all 16 bits significant (V4L2 "Y16 ")
    Y10 = 8,    // as Y16, the low 10 bits significant (V4L2 "Y10 ")
    Y12 = 9,    // as Y16, the low 12 bits significant (V4L2 "Y12 ")
    UYVY = 10,  // packed 4:2:2, bytes U Y0 V Y1 (V4L2 "UYVY")
    I420 = 11,  // planar 4:2:0: luma, then U and V at half width and half height (V4L2 "YU12")
};

// Significant bits of one sample of the format's picture: 16, 12 or 10 for the 16-bit luma
// formats (the value sits in the low bits of each little-endian word), 8 for every other format.
int significant_bits(Format f);

// The format's name as the enumeration spells it ("YUY2"); empty for a value outside it.
const char* format_name(Format f);

// Where the pictures decoded from a stream's JPEGs come from and go back to, so that each decode
// writes into pages that are already mapped instead of faulting in fresh ones.
//
// Threading: take and give may be called from any thread at any time.
class PicturePool {
public:
    // A block of exactly `bytes` bytes, or an empty vector when none is kept.
    virtual std::vector<uint8_t> take(size_t bytes) = 0;
    virtual void give(std::vector<uint8_t>&& block) noexcept = 0;

protected:
    ~PicturePool() = default;
};

// Pixels a frame shows without owning them: a buffer lent by whoever filled it (the kernel's own
// mapped buffer, for a device streaming without a copy). Destroying the lease gives the buffer
// back; the frame holds it for its whole life, so its planes stay valid as long as the frame does.
//
// Threading: a lease is destroyed once, on whatever thread lets go of the frame last.
class PixelLease {
public:
    virtual ~PixelLease() = default;
};

// What a frame whose picture is still the camera's JPEG needs to decode it once.
struct JpegState {
    std::once_flag decoded;
    std::string error;  // set by a failed decode, which is never tried again
    std::weak_ptr<PicturePool> pool;
};

// One captured image. Created only through std::make_shared and shared from then on; never copied.
//
// Threading: the producer fills a frame completely before publishing it (through a device's frame
// queue); afterwards it is only read, so any number of threads may read it at once without a lock.
// The one exception is a frame built from a JPEG: decode() writes rgb_data once, whichever thread
// calls it first, and every other caller waits for that; read rgb_data of such a frame only after
// decode() has returned. Every plane pointer a backend sets points into the frame's own pixel_data
// or rgb_data, or into the pixels its `lease` keeps lent, so a frame stays readable for as long as
// anyone holds it, whatever happens to the device it came from.
struct Frame {
    Frame(uint32_t width, uint32_t height, Format format);

    struct FromJpeg {};
    // An RGB (or, with `picture` BGR, a BGR) frame whose picture is the JPEG that the producer
    // puts into pixel_data, decoded into rgb_data only when decode() is first called; until then
    // rgb_data stays empty. Decoded pictures are taken from `pool` and given back to it, while it
    // exists.
    Frame(uint32_t width, uint32_t height, FromJpeg, std::weak_ptr<PicturePool> pool = {},
          Format picture = Format::RGB);
    ~Frame();

    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    Frame(Frame&&) = delete;
    Frame& operator=(Frame&&) = delete;

    // Store plane pointers and strides as given: no validation, no copy.
    void set_nv12_planes(uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride);
    void set_packed_plane(uint8_t* data, size_t stride);
    void set_i420_planes(uint8_t* y, size_t y_stride, uint8_t* u, uint8_t* v, size_t chroma_stride);

    uint32_t get_width() const { return width; }
    uint32_t get_height() const { return height; }
    Format get_format() const { return format; }
    uint64_t get_timestamp() const { return timestamp; }

    // Whether the picture is (or was) a JPEG that decode() turns into rgb_data.
    bool from_jpeg() const { return jpeg != nullptr; }
    // Decodes a JPEG frame's picture into rgb_data, once however many threads ask; does nothing
    // for other frames. Throws std::runtime_error "Failed to decode JPEG: " and the decoder's
    // message when the bytes are not a JPEG of exactly the frame's size that decodes without a
    // single warning (a warning means part of the picture may be made up), on every call.
    void decode();

    uint32_t width;
    uint32_t height;
    Format format;
    uint64_t timestamp;  // capture time in microseconds; 0 until the producer sets it
    // width * height * 3 bytes for MJPEG and RGB frames (and BGR ones, in that order), else empty
    std::vector<uint8_t> rgb_data;
    uint8_t* y_plane;
    size_t y_stride;
    uint8_t* uv_plane;
    size_t uv_stride;
    uint8_t* packed_data;  // YUY2, UYVY, RGBA, GREY and the 16-bit luma formats
    size_t packed_stride;
    // I420's chroma planes, (height / 2) rows of width / 2 bytes each (the luma plane is y_plane)
    uint8_t* u_plane = nullptr;
    uint8_t* v_plane = nullptr;
    size_t chroma_stride = 0;
    std::vector<uint8_t> pixel_data;  // owned copy of a captured image; the planes point into it
    std::unique_ptr<JpegState> jpeg;  // set for frames built FromJpeg, else null

    // What the driver said about the buffer this frame came from, and what the reader missed.
    uint32_t sequence = 0;  // the driver's frame counter (32 bits; it wraps)
    // Frames lost since the previous frame this device handed out: numbers the driver skipped
    // and frames replaced in the waiting slot before anyone took them.
    uint64_t dropped = 0;

    // With metadata read (Device::read_metadata): the first payload header that came with this
    // frame on the camera's metadata node, paired by sequence number; none when the camera sent
    // none, the node is not read, or its buffer for this frame was unusable or never came.
    std::optional<UvcHeader> metadata;
    // The start of the frame's exposure in the clock and unit of `timestamp` (microseconds of
    // CLOCK_MONOTONIC), recovered from the header's PTS through the device clock's fit
    // (DeviceClock); none without a PTS or before the fit has samples enough.
    std::optional<uint64_t> exposure_time;
    // Set when the planes point into a buffer lent to this frame rather than into pixel_data; its
    // destruction, after the frame's last holder let go, gives the buffer back.
    std::unique_ptr<PixelLease> lease;

    // True when the pixels are there: the planes (or RGB data) of the frame's format are set, or,
    // for a frame built from a JPEG, the JPEG's bytes (whether they decode is decode()'s answer).
    // A buffer shorter than the image gives a frame without them.
    bool has_planes() const;
};

}  // namespace uvc
