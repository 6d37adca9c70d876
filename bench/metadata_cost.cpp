// CPU time of the capture thread per frame with metadata read and without, in the same run, on
// the fake kernel: the metadata node's dequeue, parse, clock fit and pairing against the frame's
// own copy. Rounds alternate between the two so that a loaded host weighs on both alike.
#include <dirent.h>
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

// Capture-thread nanoseconds per frame over `frames` frames, and how many carried metadata.
std::pair<double, int> round_of(bool read, uint32_t w, uint32_t h, int frames) {
    fake_v4l2_reset();
    fake_v4l2_add_node("video0");
    fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT);
    fake_v4l2_set_usb("video0", 0x046D, 0x0825, "SN1", "1", 1);
    fake_v4l2_add_meta_node("video1", "video0");
    uvc::DeviceInfo info;
    info.unique_id = "/dev/video0";
    auto dev = uvc::open_device(info);
    dev->set_read_metadata(read);
    const std::set<int> before = tasks();
    dev->start(w, h, 30, uvc::Format::YUY2, std::nullopt);
    int tid = -1;
    for (int t : tasks())
        if (!before.count(t)) tid = t;
    int with = 0;
    auto one_frame = [&] {
        while (fake_v4l2_fill("video0", nullptr) == -EAGAIN) std::this_thread::yield();
        std::shared_ptr<uvc::Frame> f;
        while (!(f = dev->get_frame())) std::this_thread::yield();
        with += f->metadata.has_value();
    };
    for (int i = 0; i < 20; ++i) one_frame();  // warm-up
    with = 0;
    const double t0 = cpu_ns(tid);
    for (int i = 0; i < frames; ++i) one_frame();
    const double t1 = cpu_ns(tid);
    dev->stop();
    return {(t1 - t0) / frames, with};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? atoi(argv[1]) : 300;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    if (!fake_v4l2_preloaded()) {
        std::fprintf(stderr, "the fake kernel is not in front of libc\n");
        return 1;
    }
    std::printf("%-10s %14s %14s %10s %8s\n", "size", "without us", "with us", "extra us", "ratio");
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{640, 480}, {1920, 1080}}) {
        std::vector<double> off, on;
        for (int r = 0; r < rounds; ++r) {
            off.push_back(round_of(false, w, h, frames).first);
            const auto [ns, with] = round_of(true, w, h, frames);
            if (with != frames) {
                std::fprintf(stderr, "%d of %d frames carried metadata\n", with, frames);
                return 1;
            }
            on.push_back(ns);
        }
        const double a = median(off), b = median(on);
        std::printf("%4ux%-5u %14.1f %14.1f %10.1f %8.2f\n", w, h, a / 1000, b / 1000,
                    (b - a) / 1000, b / a);
    }
    return 0;
}
