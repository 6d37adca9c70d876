// The State's lifetime and the helpers every part of the fake uses.
#include "model.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace fv {

// Holds the call-name table, the single State and the small helpers built on it. The first call to
// state() allocates the State, registers the fork handlers and then stores the pointer in g_state,
// which those handlers read instead of calling state(). The collections inside State are the
// truth; publish() copies their sizes into atomics, so a change to them needs a publish() after
// it. Lookups return plain pointers into State, and injected() changes the rules it reads, so both
// belong under State::mu.
const char* const kCallNames[FAKE_V4L2_CALL_COUNT] = {"OPEN",
                                                      "QUERYCAP",
                                                      "ENUM_FMT",
                                                      "G_FMT",
                                                      "S_FMT",
                                                      "TRY_FMT",
                                                      "G_PARM",
                                                      "S_PARM",
                                                      "REQBUFS",
                                                      "QUERYBUF",
                                                      "QBUF",
                                                      "DQBUF",
                                                      "STREAMON",
                                                      "STREAMOFF",
                                                      "ENUM_FRAMESIZES",
                                                      "ENUM_FRAMEINTERVALS",
                                                      "MMAP",
                                                      "MUNMAP",
                                                      "CLOSE",
                                                      "QUERY_EXT_CTRL",
                                                      "QUERYMENU",
                                                      "G_EXT_CTRLS",
                                                      "S_EXT_CTRLS",
                                                      "OTHER_IOCTL"};

std::atomic<State*> g_state{nullptr};
std::atomic<size_t> g_fds{0};
std::atomic<size_t> g_descs{0};
std::atomic<size_t> g_maps{0};
std::atomic<size_t> g_dirs{0};
std::atomic<size_t> g_dirfds{0};
std::atomic<bool> g_dead_fd[kDeadFdTable];

// Descriptors outside the table, negative ones included, are ignored without an error.
void mark_dead_fd(int fd, bool dead) {
    if (fd >= 0 && fd < kDeadFdTable) g_dead_fd[fd].store(dead);
}

// Each count is stored on its own, so a reader without the lock can see a new g_fds beside an old
// g_descs.
void publish(State& s) {
    g_fds = s.descs.size() + s.dev_dir_fds.size() + s.watches.size();
    g_descs = s.descs.size();
    g_maps = s.maps.size();
    g_dirs = s.dirs.size();
    g_dirfds = s.dev_dir_fds.size();
}

namespace {

void atfork_prepare() {
    // The pointer is null until state() has run once; then there is no mutex to take.
    if (State* s = g_state.load()) s->mu.lock();
}

void atfork_parent() {
    if (State* s = g_state.load()) s->mu.unlock();
}

void atfork_child() {
    if (State* s = g_state.load()) {
        s->driver_running = false;  // threads do not survive fork
        // Nor do the threads that waited on these in the parent; glibc's broadcast on a copy
        // that still counts them can wait for them for good. No thread of the child waits yet.
        new (&s->cv) std::condition_variable;
        new (&s->driver_cv) std::condition_variable;
        new (&s->hold_cv) std::condition_variable;
        // The child's one thread is the copy of the thread that took the lock in atfork_prepare,
        // so it may release it here.
        s->mu.unlock();
    }
}

}  // namespace

State& state() {
    static State* s = [] {
        // Never destroyed: a capture thread may still call in while the process exits.
        auto* p = new State;
        pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
        g_state.store(p);
        return p;
    }();
    return *s;
}

size_t page_size() {
    static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return p;
}

// Rounds up to whole pages: with 4096-byte pages, 1 gives 4096, 4096 stays 4096, 4097 gives 8192
// and 0 stays 0.
uint64_t page_align(uint64_t n) { return (n + page_size() - 1) / page_size() * page_size(); }

timeval monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return timeval{t.tv_sec, t.tv_nsec / 1000};
}

const char* err_name(int e) {
    if (e == 0) return "0";
    const char* n = strerrorname_np(e);
    return n ? n : "E?";
}

std::string fourcc_str(uint32_t f) {
    char s[5];
    for (int i = 0; i < 4; ++i) {
        // The first character sits in the lowest byte, so 0x56595559 reads "YUYV"; unprintable
        // bytes become '?'.
        char c = static_cast<char>((f >> (8 * i)) & 0xff);
        s[i] = (c >= 32 && c < 127) ? c : '?';
    }
    s[4] = 0;
    return s;
}

void logf(State& s, const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 511 characters plus the terminator.
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    try {
        s.log.emplace_back(line);
        if (s.log.size() > kLogLimit) s.log.pop_front();
    } catch (const std::bad_alloc&) {
        // A lost log line must not fail the call it describes.
    }
}

uint32_t buffer_type(const Node& n) {
    if (n.meta) return kMetaCapture;
    // A node with both capture flags counts as single-planar.
    const bool mplane = (n.device_caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) != 0 &&
                        (n.device_caps & V4L2_CAP_VIDEO_CAPTURE) == 0;
    return mplane ? uint32_t(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) : kCapture;
}

uint32_t format_planes(uint32_t fourcc) {
    if (fourcc == V4L2_PIX_FMT_NV12M) return 2;
    if (fourcc == V4L2_PIX_FMT_YUV420M) return 3;
    return 1;
}

Node* find_node(State& s, const char* name) {
    if (!name) return nullptr;
    for (Entry& e : s.entries)
        if (e.node && e.name == name) return e.node.get();
    return nullptr;
}

Desc* find_desc(State& s, int fd) {
    auto it = s.descs.find(fd);
    return it == s.descs.end() ? nullptr : it->second.get();
}

// A rule with remaining 3 lets two matching calls pass, fails the third and is erased; one that
// starts at 0 fails each matching call it is reached by and stays. One call counts down the
// matching rules in order until one fires, and later rules are then untouched. With 2 and 3 armed
// for the same call, the second call fires the first rule while the other still holds 2, so that
// one fires on the fourth call.
int injected(Node& n, int call) {
    for (size_t i = 0; i < n.rules.size(); ++i) {
        FailRule& r = n.rules[i];
        if (r.call != call) continue;
        // Copied out because the erase below leaves r dangling.
        int e = r.error;
        if (r.remaining == 0) {
            ++n.failures;
            return e;
        }
        if (--r.remaining == 0) {
            n.rules.erase(n.rules.begin() + static_cast<long>(i));
            ++n.failures;
            return e;
        }
    }
    return 0;
}

}  // namespace fv
