// The capture thread's one copy of each image, out of the kernel's buffer into the frame's block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uvc {

// Images at least this large are copied with streaming stores, smaller ones by the C library's
// memcpy: a quarter of the last-level cache (this machine's, read once; at least 1 MiB), or 8 MiB
// when neither the kernel nor the C library tells its size.
size_t streaming_copy_bytes();

// One copy of n bytes from src into dst; the two must not overlap. Any alignment.
// Threading: none of its own; any thread.
void copy_image(uint8_t* dst, const uint8_t* src, size_t n);
// The same through the streaming stores whatever the size, for the tests to reach.
void copy_image_streaming(uint8_t* dst, const uint8_t* src, size_t n);

}  // namespace uvc
