#include "uvc/linux/image_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace uvc {

namespace {

// An image that fits in the shared cache with room to spare is copied through it, by the C
// library's memcpy (the one-copy reader's own routine): the reader converting the frame next finds
// it there. A larger one would push everything else out of the cache (the reader's interpreter
// included) and come back from memory anyway, so it goes around it. Measured with
// bench/copy_routes (bench/results.md, section 1c): natively on a 32 MiB cache, at 4K memcpy into
// two blocks in turn cost 1.08-1.17x memcpy into one and the streaming stores 0.9-1.0x, at 1080p
// every route was within the host's noise of the others. A quarter of the cache is where recent C
// libraries put the same switch in their own memcpy.
constexpr size_t kUnknownCacheStreamingBytes = size_t(8) << 20;

// Below this the copy fits in a core's own cache, where a streaming store never paid.
constexpr size_t kMinStreamingBytes = size_t(1) << 20;
// Beyond any cache made: a larger figure is a misreading.
constexpr size_t kMaxCacheBytes = size_t(1) << 34;

// A small sysfs file's first line, or "" when it cannot be read.
std::string read_line(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return {};
    std::string line(buf, static_cast<size_t>(n));
    return line.substr(0, line.find('\n'));
}

// The kernel's word for the largest cache of the first CPU ("32768K"), in bytes; 0 if unknown.
// The kernel's rather than the C library's (sysconf): under some hypervisors the latter reads the
// CPU's cache descriptors as a cache many times the size of the one the kernel reports
// (384 MiB against 32 MiB on the benchmarks' host).
size_t last_level_cache_bytes() {
    size_t best = 0;
    for (int index = 0; index < 8; ++index) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index);
        const std::string size = read_line(dir + "/size");
        if (size.empty()) break;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(size.c_str(), &end, 10);
        size_t scale = 1;
        if (*end == 'K')
            scale = size_t(1) << 10;
        else if (*end == 'M')
            scale = size_t(1) << 20;
        else if (*end != '\0')
            continue;
        if (end == size.c_str() || value == 0 || value > kMaxCacheBytes / scale) continue;
        best = std::max(best, static_cast<size_t>(value) * scale);
    }
    return best;
}

size_t find_streaming_copy_bytes() {
    size_t cache = last_level_cache_bytes();
    if (cache == 0) {
        const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
        if (l3 > 0 && static_cast<unsigned long>(l3) <= kMaxCacheBytes)
            cache = static_cast<size_t>(l3);
    }
    return cache ? std::max(cache / 4, kMinStreamingBytes) : kUnknownCacheStreamingBytes;
}

#if defined(__x86_64__)
// Both copy 64 bytes at a time with aligned streaming stores after a head that aligns dst, and the
// tail by memcpy. Streaming stores are weakly ordered: the fence makes them visible before the
// frame is published.
void stream_sse2(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
    if (i > n) i = n;
    std::memcpy(dst, src, i);
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
    }
    std::memcpy(dst + i, src + i, n - i);
    _mm_sfence();
}

// Half the instructions of the SSE2 loop for the same bytes, which is what an emulated CPU (qemu
// without KVM, where the benchmarks' VM runs) charges for: there the SSE2 loop cost 1.28-1.75x
// memcpy into one block from 1080p to 4K, this one 0.95-1.09x (section 1c).
__attribute__((target("avx2"))) void stream_avx2(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = (32 - reinterpret_cast<uintptr_t>(dst) % 32) % 32;
    if (i > n) i = n;
    std::memcpy(dst, src, i);
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
    }
    std::memcpy(dst + i, src + i, n - i);
    _mm_sfence();
}

using StreamFn = void (*)(uint8_t*, const uint8_t*, size_t);

StreamFn pick_stream() { return __builtin_cpu_supports("avx2") ? stream_avx2 : stream_sse2; }
#endif

}  // namespace

size_t streaming_copy_bytes() {
    static const size_t bytes = find_streaming_copy_bytes();
    return bytes;
}

void copy_image_streaming(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__)
    static const StreamFn stream = pick_stream();
    stream(dst, src, n);
#else
    std::memcpy(dst, src, n);
#endif
}

void copy_image(uint8_t* dst, const uint8_t* src, size_t n) {
    if (n >= streaming_copy_bytes())
        copy_image_streaming(dst, src, n);
    else
        std::memcpy(dst, src, n);
}

}  // namespace uvc
