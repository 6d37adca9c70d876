#include "uvc/frame.h"

namespace uvc {

Frame::Frame(uint32_t w, uint32_t h, Format f)
    : width(w),
      height(h),
      format(f),
      timestamp(0),
      native_handle(nullptr),
      native_handle_release(nullptr),
      y_plane(nullptr),
      y_stride(0),
      uv_plane(nullptr),
      uv_stride(0),
      packed_data(nullptr),
      packed_stride(0) {
    // The emptiness test uses the 32-bit product, as callers of this record expect; the size
    // itself is computed in size_t so that it cannot wrap.
    const uint32_t area = w * h;
    if ((f == Format::MJPEG || f == Format::RGB) && area != 0)
        rgb_data.resize(static_cast<size_t>(w) * h * 3);
}

Frame::~Frame() {
    if (native_handle && native_handle_release)
        native_handle_release(native_handle);
}

void Frame::set_nv12_planes(uint8_t* y, size_t ys, uint8_t* uv, size_t uvs) {
    y_plane = y;
    y_stride = ys;
    uv_plane = uv;
    uv_stride = uvs;
}

void Frame::set_packed_plane(uint8_t* data, size_t stride) {
    packed_data = data;
    packed_stride = stride;
}

}  // namespace uvc
