// How much slower this machine runs a small fixed piece of work when it comes round only every so
// often: a pointer chase through 32 KiB (512 cache lines in a random order), timed when it runs
// every INTERVAL ms and spun idle in between. Nothing of korvex or Python is involved; on a machine
// of its own the chase costs the same at every interval, while on a shared virtual machine the
// host's other work evicts the core's caches in between.
//
//   cache_decay SECONDS INTERVAL_MS...     prints "INTERVAL_MS MEDIAN_US SAMPLES" per interval
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

namespace {

uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

constexpr size_t kLines = 512;
constexpr size_t kWordsPerLine = 64 / sizeof(void*);

struct alignas(64) Line {
    Line* next;
    void* pad[kWordsPerLine - 1];
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SECONDS INTERVAL_MS...\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    std::vector<Line> lines(kLines);
    std::vector<size_t> order(kLines);
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    for (size_t i = 0; i < kLines; ++i) lines[order[i]].next = &lines[order[(i + 1) % kLines]];

    for (int a = 2; a < argc; ++a) {
        const double interval_ms = std::atof(argv[a]);
        const auto interval = static_cast<uint64_t>(interval_ms * 1e6);
        std::vector<double> us;
        const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
        uint64_t next = now_ns();
        volatile uintptr_t sink = 0;
        while (now_ns() < end) {
            if (now_ns() < next) continue;
            next += interval;
            const uint64_t t0 = now_ns();
            const Line* p = &lines[order[0]];
            for (size_t i = 0; i < kLines; ++i) p = p->next;
            const uint64_t t1 = now_ns();
            sink = sink + reinterpret_cast<uintptr_t>(p);
            us.push_back(static_cast<double>(t1 - t0) / 1000.0);
        }
        std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
        std::printf("%g %.3f %zu\n", interval_ms, us[us.size() / 2], us.size());
    }
    return 0;
}
