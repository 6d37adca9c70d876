// The capture thread's copy taken alone: CPU per image of each way to copy it, against the C
// library's memcpy into one block (the one-copy reader's copy), natively or in the VM.
//
//   copy_routes [--rounds N] [FRAMES]
//
// A filler thread writes each image into one of four shared mappings in turn (as a driver fills
// its buffers) and a copier thread copies it once; the copier's CPU time comes from
// /proc/thread-self/schedstat. Routes: the reference (memcpy into one block that stays mapped);
// memcpy, the SSE2 streaming loop korvex used before, the AVX2 streaming loop and korvex's
// copy_image, each into two blocks in turn, as the capture thread's recycled blocks are used while
// a reader holds the last frame. Routes run in interleaved rounds, each round starting with
// another; a ratio is taken within its round; medians and min-max of the rounds are printed.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "uvc/linux/image_copy.h"

namespace {

double thread_cpu_ns() {
    std::ifstream f("/proc/thread-self/schedstat");
    double ns = 0;
    f >> ns;
    return ns;
}

#if defined(__x86_64__)
// The loop korvex copied images of 1 MiB and more with until this benchmark was written.
void stream_sse2_before(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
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
#endif

void plain_memcpy(uint8_t* dst, const uint8_t* src, size_t n) { std::memcpy(dst, src, n); }

struct Route {
    const char* name;
    void (*copy)(uint8_t*, const uint8_t*, size_t);
    int blocks;
};

const Route kRoutes[] = {
    {"memcpy, one block (reference)", plain_memcpy, 1},
    {"memcpy, two blocks", plain_memcpy, 2},
#if defined(__x86_64__)
    {"SSE2 streaming (before), two blocks", stream_sse2_before, 2},
#endif
    {"streaming (AVX2 if any), two blocks", uvc::copy_image_streaming, 2},
    {"copy_image (now), two blocks", uvc::copy_image, 2},
};
constexpr size_t kRouteCount = std::size(kRoutes);

// CPU ns of the copier per image over `frames` images after a few unmeasured ones.
double run(const Route& route, size_t bytes, int frames) {
    constexpr int kSources = 4, kWarmup = 5;
    std::vector<uint8_t*> src(kSources);
    for (auto& s : src) {
        s = static_cast<uint8_t*>(
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (s == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
    }
    std::vector<std::vector<uint8_t>> dst(route.blocks, std::vector<uint8_t>(bytes, 1));
    std::atomic<int> filled{-1}, copied{-1};
    const int total = kWarmup + frames;
    double cpu = 0;
    std::thread copier([&] {
        double t0 = 0;
        for (int i = 0; i < total; ++i) {
            if (i == kWarmup) t0 = thread_cpu_ns();
            for (int seen = filled.load(std::memory_order_acquire); seen < i;
                 seen = filled.load(std::memory_order_acquire))
                filled.wait(seen, std::memory_order_acquire);
            uint8_t* d = dst[i % route.blocks].data();
            route.copy(d, src[i % kSources], bytes);
            asm volatile("" : : "r"(d) : "memory");
            copied.store(i, std::memory_order_release);
            copied.notify_one();
        }
        cpu = thread_cpu_ns() - t0;
    });
    for (int i = 0; i < total; ++i) {
        uint8_t* s = src[i % kSources];
        for (size_t k = 0; k + 8 <= bytes; k += 8) {
            const uint64_t v = k * 0x9E3779B97F4A7C15u + static_cast<uint64_t>(i);
            std::memcpy(s + k, &v, 8);
        }
        filled.store(i, std::memory_order_release);
        filled.notify_one();
        for (int seen = copied.load(std::memory_order_acquire); seen < i;
             seen = copied.load(std::memory_order_acquire))
            copied.wait(seen, std::memory_order_acquire);
    }
    copier.join();
    for (auto s : src) munmap(s, bytes);
    return cpu / frames;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5, frames = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (!a.empty() && a[0] != '-') {
            frames = atoi(a.c_str());
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [FRAMES]\n", argv[0]);
            return 2;
        }
    }
    if (rounds < 1 || frames < 1) return 2;
    struct Size {
        const char* name;
        size_t bytes;
    } sizes[] = {{"640x480 YUY2", 640 * 480 * 2},
                 {"1920x1080 NV12", 1920 * 1080 * 3 / 2},
                 {"1920x1080 YUY2", 1920 * 1080 * 2},
                 {"3840x2160 NV12", size_t(3840) * 2160 * 3 / 2},
                 {"3840x2160 YUY2", size_t(3840) * 2160 * 2}};
    std::printf(
        "copy_image streams images of %zu bytes and more on this machine; %d rounds, %d "
        "images a route; us per image (median), x the reference: median (min-max)\n\n",
        uvc::streaming_copy_bytes(), rounds, frames);
    std::printf("| image | route | us | x reference |\n|---|---|---|---|\n");
    for (const Size& s : sizes) {
        std::vector<std::array<double, kRouteCount>> got(rounds);
        for (int r = 0; r < rounds; ++r)
            for (size_t j = 0; j < kRouteCount; ++j) {
                const size_t k = (r + j) % kRouteCount;
                got[r][k] = run(kRoutes[k], s.bytes, frames);
            }
        for (size_t k = 0; k < kRouteCount; ++k) {
            std::vector<double> us, x;
            for (int r = 0; r < rounds; ++r) {
                us.push_back(got[r][k] / 1000);
                x.push_back(got[r][k] / got[r][0]);
            }
            const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
            std::printf("| %s | %s | %.1f | %.2f (%.2f-%.2f) |\n", s.name, kRoutes[k].name,
                        median(us), median(x), *lo, *hi);
        }
        std::fflush(stdout);
    }
    return 0;
}
