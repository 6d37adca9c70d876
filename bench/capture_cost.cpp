// CPU time of the capture thread per frame, against one memcpy of the image, on the fake kernel.
//
// The fake fills a buffer on demand; the capture thread dequeues it, copies it into a new frame and
// hands the buffer back. Its CPU time is read from /proc/self/task/<tid>/schedstat (nanoseconds)
// and its page faults from .../stat, so nothing in the library is instrumented.
#include <dirent.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_v4l2.h"
#include "uvc/device.h"

namespace {

std::set<int> tasks() {
    std::set<int> ids;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ids.insert(atoi(e->d_name));
    closedir(d);
    return ids;
}

struct ThreadUsage {
    double cpu_ns = 0;
    long minflt = 0;
};

ThreadUsage usage(int tid) {
    ThreadUsage u;
    std::ifstream sched("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    sched >> u.cpu_ns;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name, which is in parentheses and may hold spaces.
    const size_t close = line.rfind(')');
    std::vector<std::string> f;
    size_t pos = close + 2;
    while (pos < line.size()) {
        size_t sp = line.find(' ', pos);
        if (sp == std::string::npos) sp = line.size();
        f.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
    }
    u.minflt = std::stol(f[7]);  // field 10 of stat
    return u;
}

// The limit: a thread that does nothing but one memcpy of each image into memory that stays
// mapped, from a shared mapping that another thread has just filled the way the driver fills its
// buffers. Returns that thread's CPU time per image.
double memcpy_ns(size_t bytes, uint32_t fourcc, int rounds) {
    void* src = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    std::vector<uint8_t> dst(bytes, 1);
    std::atomic<int> filled{-1}, copied{-1};
    double cpu_ns = 0;
    std::thread consumer([&] {
        const int tid = static_cast<int>(gettid());
        const double t0 = usage(tid).cpu_ns;
        for (int i = 0; i < rounds; ++i) {
            // Blocks in the kernel, as the capture thread does in poll: waiting costs no CPU.
            for (int seen = filled.load(std::memory_order_acquire); seen < i;
                 seen = filled.load(std::memory_order_acquire))
                filled.wait(seen, std::memory_order_acquire);
            std::memcpy(dst.data(), src, bytes);
            asm volatile("" : : "r"(dst.data()) : "memory");
            copied.store(i, std::memory_order_release);
            copied.notify_one();
        }
        cpu_ns = usage(tid).cpu_ns - t0;
    });
    for (int i = 0; i < rounds; ++i) {
        fake_v4l2_pattern_fill(src, bytes, static_cast<uint32_t>(i), fourcc);
        filled.store(i, std::memory_order_release);
        filled.notify_one();
        for (int seen = copied.load(std::memory_order_acquire); seen < i;
             seen = copied.load(std::memory_order_acquire))
            copied.wait(seen, std::memory_order_acquire);
    }
    consumer.join();
    munmap(src, bytes);
    return cpu_ns / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? atoi(argv[1]) : 200;
    if (!fake_v4l2_preloaded()) {
        std::fprintf(stderr, "the fake kernel is not in front of libc\n");
        return 1;
    }
    struct Case {
        uint32_t w, h;
        uvc::Format format;
        const char* name;
    } cases[] = {{640, 480, uvc::Format::YUY2, "YUY2"},   {640, 480, uvc::Format::NV12, "NV12"},
                 {1920, 1080, uvc::Format::YUY2, "YUY2"}, {1920, 1080, uvc::Format::NV12, "NV12"},
                 {3840, 2160, uvc::Format::YUY2, "YUY2"}, {3840, 2160, uvc::Format::NV12, "NV12"}};
    std::printf("%-12s %-5s %10s %12s %12s %8s %12s\n", "size", "fmt", "bytes", "capture us",
                "memcpy us", "ratio", "faults/frame");
    for (const Case& c : cases) {
        fake_v4l2_reset();
        fake_v4l2_add_node("video0");
        fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT);
        auto dev = uvc::open_device(0);
        const std::set<int> before = tasks();
        dev->start(c.w, c.h, 30, c.format, std::nullopt);
        int tid = -1;
        for (int t : tasks())
            if (!before.count(t)) tid = t;
        const size_t bytes = c.format == uvc::Format::NV12 ? size_t(c.w) * c.h * 3 / 2
                                                           : size_t(c.w) * c.h * 2;
        std::vector<std::shared_ptr<uvc::Frame>> held;
        auto one_frame = [&] {
            while (fake_v4l2_fill("video0", nullptr) == -EAGAIN) std::this_thread::yield();
            std::shared_ptr<uvc::Frame> f;
            while (!(f = dev->get_frame())) std::this_thread::yield();
            // A reader keeps the previous frame a while, as a real one does.
            held.push_back(std::move(f));
            if (held.size() > 1) held.erase(held.begin());
        };
        for (int i = 0; i < 20; ++i) one_frame();  // warm-up
        const ThreadUsage u0 = usage(tid);
        for (int i = 0; i < frames; ++i) one_frame();
        const ThreadUsage u1 = usage(tid);
        held.clear();
        dev->stop();
        const double per_frame = (u1.cpu_ns - u0.cpu_ns) / frames;
        const double copy = memcpy_ns(
            bytes, c.format == uvc::Format::NV12 ? V4L2_PIX_FMT_NV12 : V4L2_PIX_FMT_YUYV, frames);
        std::printf("%4ux%-7u %-5s %10zu %12.1f %12.1f %8.2f %12.1f\n", c.w, c.h, c.name, bytes,
                    per_frame / 1000, copy / 1000, per_frame / copy,
                    double(u1.minflt - u0.minflt) / frames);
    }
    return 0;
}
