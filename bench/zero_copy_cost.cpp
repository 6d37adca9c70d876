// CPU time of the capture thread per frame with zero_copy on, against the same device copying
// each image once, on the fake kernel, measured in interleaved rounds of one run.
//
// The fake fills a buffer on demand; the capture thread dequeues it and makes a frame of it (a
// copy, or a lease on the buffer), and queues the buffer again (at once, or when the reader lets
// the frame go). The reader keeps the previous frame a while, as a real one does. The capture
// thread's CPU time is read from /proc/self/task/<tid>/schedstat, so nothing in the library is
// instrumented.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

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

double cpu_ns(int tid) {
    double ns = 0;
    std::ifstream sched("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    sched >> ns;
    return ns;
}

// The capture thread's CPU per frame over `frames` frames, after a warm-up.
double capture_ns(uint32_t w, uint32_t h, uvc::Format format, bool zero_copy, int frames) {
    fake_v4l2_reset();
    fake_v4l2_add_node("video0");
    fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT);
    auto dev = uvc::open_device(0);
    dev->set_zero_copy(zero_copy);
    const std::set<int> before = tasks();
    dev->start(w, h, 30, format, std::nullopt);
    int tid = -1;
    for (int t : tasks())
        if (!before.count(t)) tid = t;
    std::vector<std::shared_ptr<uvc::Frame>> held;
    auto one_frame = [&] {
        while (fake_v4l2_fill("video0", nullptr) == -EAGAIN) std::this_thread::yield();
        std::shared_ptr<uvc::Frame> f;
        while (!(f = dev->get_frame())) std::this_thread::yield();
        held.push_back(std::move(f));
        if (held.size() > 1) held.erase(held.begin());
    };
    for (int i = 0; i < 20; ++i) one_frame();
    const double t0 = cpu_ns(tid);
    for (int i = 0; i < frames; ++i) one_frame();
    // The last frame let go is queued again by the capture thread: counted as well.
    held.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double t1 = cpu_ns(tid);
    dev->stop();
    return (t1 - t0) / frames;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? atoi(argv[2]) : 3;
    if (!fake_v4l2_preloaded()) {
        std::fprintf(stderr, "the fake kernel is not in front of libc\n");
        return 1;
    }
    struct Case {
        uint32_t w, h;
        uvc::Format format;
        const char* name;
    } cases[] = {{1920, 1080, uvc::Format::YUY2, "YUY2"},
                 {3840, 2160, uvc::Format::YUY2, "YUY2"},
                 {3840, 2160, uvc::Format::NV12, "NV12"}};
    std::printf("%-12s %-5s %12s %14s %8s  %s\n", "size", "fmt", "copy us", "zero-copy us", "ratio",
                "per-round ratios");
    for (const Case& c : cases) {
        std::vector<double> ratios, copies, zeros;
        for (int r = 0; r < rounds; ++r) {
            const double copy = capture_ns(c.w, c.h, c.format, false, frames);
            const double zero = capture_ns(c.w, c.h, c.format, true, frames);
            copies.push_back(copy);
            zeros.push_back(zero);
            ratios.push_back(zero / copy);
        }
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        std::sort(copies.begin(), copies.end());
        std::sort(zeros.begin(), zeros.end());
        std::string each;
        for (double x : ratios) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%s%.3f", each.empty() ? "" : "/", x);
            each += buf;
        }
        std::printf("%4ux%-7u %-5s %12.1f %14.1f %8.3f  %s\n", c.w, c.h, c.name,
                    copies[copies.size() / 2] / 1000, zeros[zeros.size() / 2] / 1000,
                    sorted[sorted.size() / 2], each.c_str());
    }
    return 0;
}
