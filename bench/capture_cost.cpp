// CPU time of the capture thread per frame on the fake kernel, against a C reader that copies each
// dequeued image once (as the VM's reference does) and against a bare memcpy of each image.
//
//   capture_cost [--rounds N] [--json FILE] [FRAMES]
//
// Prints one line per case (medians over the rounds; the ratio to the reader with its min-max
// across rounds beside it, then the ratios to the same reader copying into two blocks in turn and
// to the bare memcpy), each round's figures on stderr, and with --json the rounds' ratios to the
// reader per case.
//
// The fake fills a buffer on demand; the capture thread dequeues it, copies it into a new frame and
// hands the buffer back. Its CPU time is read from /proc/self/task/<tid>/schedstat (nanoseconds)
// and its page faults from .../stat, so nothing in the library is instrumented.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// The bare copy: a thread that does nothing but one memcpy of each image into memory that stays
// mapped, from one shared mapping that another thread has just filled the way the driver fills its
// buffers, woken by a futex rather than a poll. Returns that thread's CPU time per image. It leaves
// out what any reader pays the driver per frame, which at 640x480 on the fake is as much as the
// copy; the reader below does not.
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

struct Case {
    uint32_t w, h;
    uvc::Format format;
    const char* name;
    size_t bytes() const {
        return format == uvc::Format::NV12 ? size_t(w) * h * 3 / 2 : size_t(w) * h * 2;
    }
};

struct Sample {
    double capture_ns = 0, reader_ns = 0, reader2_ns = 0, memcpy_ns = 0, faults = 0;
};

// The capture thread's CPU per frame and minor faults per frame over `frames` frames of one case.
Sample korvex_run(const Case& c, int frames) {
    fake_v4l2_reset();
    fake_v4l2_add_node("video0");
    fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT);
    auto dev = uvc::open_device(0);
    const std::set<int> before = tasks();
    dev->start(c.w, c.h, 30, c.format, std::nullopt);
    int tid = -1;
    for (int t : tasks())
        if (!before.count(t)) tid = t;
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
    Sample s;
    s.capture_ns = (u1.cpu_ns - u0.cpu_ns) / frames;
    s.faults = double(u1.minflt - u0.minflt) / frames;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void usage_exit(const char* prog) {
    std::fprintf(stderr, "usage: %s [--rounds N] [--json FILE] [FRAMES]\n", prog);
    std::exit(2);
}

// The one-copy reader of the VM's benchmarks (bench/peers/v4l2_memcpy.c), on the fake: a thread
// that waits in poll, dequeues each filled buffer, copies the image once into one block that stays
// mapped and queues the buffer again, through the same four mmap buffers korvex asks for. What the
// fake costs per frame (its poll, DQBUF and QBUF) is then in both figures, as the driver's is in
// the VM. With `blocks` 2 it copies into two blocks in turn, as korvex's capture thread does while
// its reader holds the last frame (the reference copies into one). Returns that thread's CPU time
// per frame.
double reader_ns(const Case& c, int frames, int blocks) {
    fake_v4l2_reset();
    fake_v4l2_add_node("video0");
    fake_v4l2_set_fmt_mode("video0", FAKE_V4L2_FMT_ACCEPT);
    const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open /dev/video0");
        std::exit(1);
    }
    auto check = [](int r, const char* what) {
        if (r < 0) {
            std::perror(what);
            std::exit(1);
        }
    };
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = c.w;
    fmt.fmt.pix.height = c.h;
    fmt.fmt.pix.pixelformat = c.format == uvc::Format::NV12 ? V4L2_PIX_FMT_NV12 : V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    check(ioctl(fd, VIDIOC_S_FMT, &fmt), "VIDIOC_S_FMT");
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    check(ioctl(fd, VIDIOC_REQBUFS, &req), "VIDIOC_REQBUFS");
    std::vector<std::pair<void*, size_t>> maps;
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        check(ioctl(fd, VIDIOC_QUERYBUF, &b), "VIDIOC_QUERYBUF");
        void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        if (p == MAP_FAILED || b.length < c.bytes()) {
            std::fprintf(stderr, "buffer %u: mapping failed or too small\n", i);
            std::exit(1);
        }
        maps.emplace_back(p, b.length);
        check(ioctl(fd, VIDIOC_QBUF, &b), "VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    check(ioctl(fd, VIDIOC_STREAMON, &type), "VIDIOC_STREAMON");
    std::vector<std::vector<uint8_t>> dst(blocks, std::vector<uint8_t>(c.bytes(), 1));
    std::atomic<int> copied{0};
    double cpu_ns = 0;
    const int total = 20 + frames;
    std::thread reader([&] {
        const int tid = static_cast<int>(gettid());
        double t0 = 0;
        for (int i = 0; i < total; ++i) {
            if (i == 20) t0 = usage(tid).cpu_ns;
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 3000) <= 0) {
                    std::fprintf(stderr, "the fake sent no frame\n");
                    std::exit(1);
                }
                if (ioctl(fd, VIDIOC_DQBUF, &b) == 0) break;
                if (errno != EAGAIN) check(-1, "VIDIOC_DQBUF");
            }
            if (b.index >= maps.size() || b.bytesused > maps[b.index].second) {
                std::fprintf(stderr, "bad buffer record\n");
                std::exit(1);
            }
            std::vector<uint8_t>& d = dst[i % blocks];
            std::memcpy(d.data(), maps[b.index].first, std::min<size_t>(b.bytesused, d.size()));
            asm volatile("" : : "r"(d.data()) : "memory");
            check(ioctl(fd, VIDIOC_QBUF, &b), "VIDIOC_QBUF");
            copied.store(i + 1, std::memory_order_release);
        }
        cpu_ns = usage(tid).cpu_ns - t0;
    });
    // As korvex's run is fed: one fill at a time, the next once the last is copied.
    for (int i = 0; i < total; ++i) {
        while (fake_v4l2_fill("video0", nullptr) == -EAGAIN) std::this_thread::yield();
        while (copied.load(std::memory_order_acquire) <= i) std::this_thread::yield();
    }
    reader.join();
    check(ioctl(fd, VIDIOC_STREAMOFF, &type), "VIDIOC_STREAMOFF");
    for (auto [p, n] : maps) munmap(p, n);
    close(fd);
    return cpu_ns / frames;
}

}  // namespace

// Rounds interleave the two readers case by case, each round starting with the other one, so
// that a neighbour's burst of load hits both alike; a ratio is taken within its round, and the
// spread of the rounds' ratios shows how noisy this host was.
int main(int argc, char** argv) {
    int frames = 200, rounds = 1;
    const char* json_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (a == "--json" && i + 1 < argc)
            json_path = argv[++i];
        else if (!a.empty() && a[0] != '-')
            frames = atoi(a.c_str());
        else
            usage_exit(argv[0]);
    }
    if (frames < 1 || rounds < 1) usage_exit(argv[0]);
    if (!fake_v4l2_preloaded()) {
        std::fprintf(stderr, "the fake kernel is not in front of libc\n");
        return 1;
    }
    const Case cases[] = {
        {640, 480, uvc::Format::YUY2, "YUY2"},   {640, 480, uvc::Format::NV12, "NV12"},
        {1920, 1080, uvc::Format::YUY2, "YUY2"}, {1920, 1080, uvc::Format::NV12, "NV12"},
        {3840, 2160, uvc::Format::YUY2, "YUY2"}, {3840, 2160, uvc::Format::NV12, "NV12"}};
    constexpr size_t kCases = std::size(cases);
    std::vector<std::array<Sample, kCases>> got(rounds);
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < kCases; ++k) {
            const Case& c = cases[k];
            const uint32_t fourcc =
                c.format == uvc::Format::NV12 ? V4L2_PIX_FMT_NV12 : V4L2_PIX_FMT_YUYV;
            Sample& s = got[r][k];
            // Each round starts with another of the four, so that none always follows the same.
            for (int j = 0; j < 4; ++j) {
                switch ((r + j) % 4) {
                    case 0: {
                        const Sample k_run = korvex_run(c, frames);
                        s.capture_ns = k_run.capture_ns;
                        s.faults = k_run.faults;
                        break;
                    }
                    case 1: s.reader_ns = reader_ns(c, frames, 1); break;
                    case 2: s.reader2_ns = reader_ns(c, frames, 2); break;
                    default: s.memcpy_ns = memcpy_ns(c.bytes(), fourcc, frames); break;
                }
            }
            std::fprintf(stderr,
                         "round %d/%d %ux%u %s: capture %.1f us, reader %.1f us, reader with two "
                         "blocks %.1f us, memcpy %.1f us, %.2fx\n",
                         r + 1, rounds, c.w, c.h, c.name, s.capture_ns / 1000, s.reader_ns / 1000,
                         s.reader2_ns / 1000, s.memcpy_ns / 1000, s.capture_ns / s.reader_ns);
        }
    }
    std::printf("%-12s %-5s %10s %11s %10s %8s %11s %10s %9s %12s\n", "size", "fmt", "bytes",
                "capture us", "reader us", "x reader", "(min-max)", "x reader2", "x memcpy",
                "faults/frame");
    FILE* json = json_path ? std::fopen(json_path, "w") : nullptr;
    if (json_path && !json) {
        std::perror(json_path);
        return 1;
    }
    if (json) std::fprintf(json, "{\"rounds\": %d, \"frames\": %d, \"ratios\": {", rounds, frames);
    for (size_t k = 0; k < kCases; ++k) {
        const Case& c = cases[k];
        std::vector<double> cap, rdr, ratio, two, bare, faults;
        for (int r = 0; r < rounds; ++r) {
            const Sample& s = got[r][k];
            cap.push_back(s.capture_ns);
            rdr.push_back(s.reader_ns);
            ratio.push_back(s.capture_ns / s.reader_ns);
            two.push_back(s.capture_ns / s.reader2_ns);
            bare.push_back(s.capture_ns / s.memcpy_ns);
            faults.push_back(s.faults);
        }
        const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
        char spread[32];
        std::snprintf(spread, sizeof spread, "(%.2f-%.2f)", *lo, *hi);
        std::printf("%4ux%-7u %-5s %10zu %11.1f %10.1f %8.2f %11s %10.2f %9.2f %12.1f\n", c.w, c.h,
                    c.name, c.bytes(), median(cap) / 1000, median(rdr) / 1000, median(ratio),
                    spread, median(two), median(bare), median(faults));
        if (json) {
            std::fprintf(json, "%s\"%ux%u %s\": [", k ? ", " : "", c.w, c.h, c.name);
            for (int r = 0; r < rounds; ++r) std::fprintf(json, "%s%.4f", r ? ", " : "", ratio[r]);
            std::fprintf(json, "]");
        }
    }
    if (json) {
        std::fprintf(json, "}}\n");
        std::fclose(json);
    }
    return 0;
}
