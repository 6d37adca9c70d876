#include "fake_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvex_test {

std::set<pid_t> task_ids() {
    std::set<pid_t> ids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        ::closedir(d);
    }
    return ids;
}

bool task_alive(pid_t tid) {
    return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

double thread_cpu_seconds(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // Fields 3..13 come first; utime and stime are fields 14 and 15 of proc(5).
    for (int i = 3; i < 14; ++i) fields >> field;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    if (!fields) return -1;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

pid_t new_task(const std::set<pid_t>& before) {
    pid_t found = 0;
    int count = 0;
    for (pid_t t : task_ids())
        if (!before.count(t)) {
            found = t;
            ++count;
        }
    return count == 1 ? found : 0;
}

size_t process_open_fds() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

void FakeKernel::SetUp() {
    fake_v4l2_reset();
    open_fds_ = process_open_fds();
}

void FakeKernel::TearDown() {
    EXPECT_EQ(fake_v4l2_state(nullptr, FAKE_V4L2_OPEN_FDS), 0) << "descriptor left open";
    EXPECT_EQ(fake_v4l2_state(nullptr, FAKE_V4L2_MAPPINGS), 0) << "buffer left mapped";
    EXPECT_EQ(fake_v4l2_state(nullptr, FAKE_V4L2_WATCHES), 0) << "inotify watch left";
    EXPECT_EQ(fake_v4l2_state(nullptr, FAKE_V4L2_ORPHAN_FDS), 0);
    EXPECT_EQ(fake_v4l2_state(nullptr, FAKE_V4L2_ORPHAN_MAPPINGS), 0);
    // The inotify instance and the wake-up descriptor are no node of the fake: a leak of either
    // shows only here.
    EXPECT_EQ(process_open_fds(), open_fds_) << "a descriptor of this process was left open";
}

namespace {

// The fake is linked, not preloaded: make sure its open() is the one this process resolves
// before any test trusts a counter. A sanitizer's interceptors may come first and pass the call
// on, so this asks whether the call arrived rather than whose symbol it was.
class FakeInFront : public ::testing::Environment {
public:
    void SetUp() override {
        fake_v4l2_reset();
        ASSERT_EQ(fake_v4l2_add_node("video0"), 0);
        const int fd = ::open("/dev/video0", O_RDWR);
        ASSERT_GE(fd, 0) << "the fake does not answer for /dev/video0";
        ::close(fd);
        ASSERT_EQ(fake_v4l2_calls("video0", FAKE_V4L2_CALL_OPEN), 1)
            << "open() of /dev/video0 did not reach the fake";
        fake_v4l2_reset();
    }
};

[[maybe_unused]] ::testing::Environment* const g_fake_in_front =
    ::testing::AddGlobalTestEnvironment(new FakeInFront);

}  // namespace

}  // namespace korvex_test

namespace uvc {

void PrintTo(Format f, std::ostream* os) {
    if (const char* name = format_name(f); name[0] != '\0') {
        *os << name;
        return;
    }
    *os << "Format(" << static_cast<int>(f) << ")";
}

void PrintTo(const FormatInfo& f, std::ostream* os) {
    *os << f.width << "x" << f.height << "@" << f.fps << " ";
    PrintTo(f.format, os);
}

void PrintTo(const DeviceInfo& d, std::ostream* os) {
    *os << "{name \"" << d.name << "\", unique_id \"" << d.unique_id << "\", index " << d.index
        << "}";
}

}  // namespace uvc
