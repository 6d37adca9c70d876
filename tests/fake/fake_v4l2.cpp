// The fake V4L2 device model: nodes, their vb2-like buffer queues, the driver thread, the
// descriptors handed out for them, and the C API that configures and observes it all.
//
// Locking: one mutex (State::mu) guards everything here. Hooks take it only after deciding a
// call is (possibly) the fake's; it is never held across a blocking call: a blocking DQBUF waits
// on State::cv, which releases it. pthread_atfork handlers hold it across fork() so a child
// never inherits it locked.
//
// Descriptors: every open of a node returns a real descriptor whose readiness the kernel itself
// computes, so callers poll/select it as any descriptor (poll and ppoll only take back the POLLIN
// a dead one's socket adds). Which object stands behind the
// number changes with the stream's state (the number never does; dup3 swaps the object):
//   idle    the write end of a pipe whose reader is gone: poll reports POLLERR alone, which is
//           what vb2 reports for a queue that is not streaming;
//   stream  one end S of a unix socket pair; the fake keeps the other end P and keeps exactly one
//           byte readable on S while a filled buffer waits for DQBUF, none otherwise;
//   dead    a unix socket whose peer closed with unread data (sk_err = ECONNRESET, both
//           directions shut) and with an out-of-band byte pending: the socket reports
//           POLLIN|POLLERR|POLLHUP and POLLPRI, and poll()/ppoll() drop the POLLIN (poll_hook),
//           so poll sees POLLPRI|POLLERR|POLLHUP and select readable and exceptional, as the
//           real kernel reports an unregistered node.
// Leaving "stream" closes P first, so a thread blocked in poll() on S wakes (POLLERR|POLLHUP),
// as vb2 wakes its pollers at STREAMOFF and at unplug.
#include "fake_v4l2.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fake_v4l2_internal.h"

// readdir can hand out a DirStream's dirent64 entries as dirent only while both layouts agree; a
// platform where they differ must fail to build.
static_assert(sizeof(struct dirent) == sizeof(struct dirent64), "readdir shares readdir64's entries");
static_assert(offsetof(struct dirent, d_name) == offsetof(struct dirent64, d_name), "same layout");

namespace fv {
namespace {

constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t kDefaultDeviceCaps = 0x05230005;  // vivid's capture node, measured
constexpr uint32_t kVb2MaxFrame = 32;                // VB2_MAX_FRAME in Linux 6.1
// The most fake_v4l2_set_reqbufs_grant accepts. It is above kVb2MaxFrame, since a configured grant
// replaces the 2 to 32 clamp of REQBUFS.
constexpr uint32_t kMaxGrant = 256;
// do_fmt clamps a request to this before computing sizes: 16384 x 16384 at 3 bytes is 805306368,
// which still fits 32 bits. Sizes taken from a node's table are not bound by it, so set_geometry
// saturates as well.
constexpr uint32_t kMaxDimension = 16384;
// Lines kept in State::log; logf drops the oldest beyond this.
constexpr size_t kLogLimit = 4096;
constexpr size_t kPatternHeader = 16;
constexpr uint32_t kPatternPeriod = 251;  // prime: no row length of a real format is a multiple

// Indexed by the FAKE_V4L2_CALL_ number, so the order must follow those constants. A call added
// without a name here would leave a null pointer for logf's %s.
const char* const kCallNames[FAKE_V4L2_CALL_COUNT] = {
    "OPEN",     "QUERYCAP", "ENUM_FMT",  "G_FMT",           "S_FMT",
    "TRY_FMT",  "G_PARM",   "S_PARM",    "REQBUFS",         "QUERYBUF",
    "QBUF",     "DQBUF",    "STREAMON",  "STREAMOFF",       "ENUM_FRAMESIZES",
    "ENUM_FRAMEINTERVALS",  "MMAP",      "MUNMAP",          "CLOSE",
    "OTHER_IOCTL"};

struct SizeEntry {
    uint32_t type;
    uint32_t v[6];  // discrete: w, h; else min_w, max_w, step_w, min_h, max_h, step_h
};

struct IvalEntry {
    uint32_t type;
    v4l2_fract f[3];  // discrete: f[0]; else min, max, step
};

// Key of the interval tables. Width and height 0 stand for every size of the format that has no
// list of its own.
struct IvalKey {
    uint32_t fourcc, width, height;
    bool operator<(const IvalKey& o) const {
        return std::tie(fourcc, width, height) < std::tie(o.fourcc, o.width, o.height);
    }
};

// Makes one entry of an enumeration fail, for as long as it is configured. A fourcc of 0 matches
// every format, and width and height both 0 match every size; the index must match exactly. The
// size is compared only for ENUM_FRAMEINTERVALS.
struct EnumFail {
    int call;
    uint32_t fourcc, width, height, index;
    int error;
};

// An injected failure for one kind of call, counted down by injected(). With remaining 3 two calls
// pass, the third fails and the rule is gone; 0 is a rule that stays and fails each call it meets.
struct FailRule {
    int call;
    uint32_t remaining;  // 0: every call
    int error;
};

// Moves from Dequeued to Queued at QBUF, to Done in fill(), and back to Dequeued at DQBUF or
// cancel(). The index is in Device::queued exactly while Queued and in Device::done while Done, so
// state and list must change together.
struct Buffer {
    enum class St { Dequeued, Queued, Done };
    St st = St::Dequeued;
    uint32_t offset = 0;
    uint32_t bytesused = 0;
    uint32_t flags = 0;  // extra flags of the last fill (e.g. V4L2_BUF_FLAG_ERROR)
    timeval ts{};
    uint32_t sequence = 0;
    // From 0 up, DQBUF reports this index instead of the real one, so a test can hand the caller a
    // wrong number; the buffer that changes state is still the real one.
    int64_t report_index = -1;
    uint32_t mapped = 0;  // live user mappings
};

struct Desc;

// One plugged instance of a node: what a driver keeps per device. A replug makes a fresh one, so
// descriptors of the old instance keep talking to the old, dead state.
struct Device {
    uint32_t pixelformat = V4L2_PIX_FMT_YUYV;
    // bytesperline and sizeimage are derived by set_geometry, which must run on a new Device
    // before it is used.
    uint32_t width = 640, height = 480, bytesperline = 0, sizeimage = 0;
    v4l2_fract tpf{1, 5};  // vivid's default rate, measured
    std::vector<Buffer> bufs;
    // Bytes each buffer reports and the driver writes. Buffers lie page_align(length) apart in the
    // memory, so offsets are not multiples of it in general.
    uint32_t length = 0;
    uint64_t alloc_id = 0;  // tells a mapping of freed buffers from one of their successors
    // Indices into bufs, oldest at the front: fill() moves the front of queued to the back of
    // done, and DQBUF takes the front of done.
    std::deque<uint32_t> queued, done;
    // One memfd holds all the buffers. The driver writes through mem and mmap_hook maps the same
    // file for the caller, so both see the same pages.
    int memfd = -1;
    uint8_t* mem = nullptr;
    size_t mem_len = 0;
    bool streaming = false;
    uint32_t sequence = 0;
    // A plain pointer, so it must be cleared before the descriptor's record is destroyed;
    // forget_desc does that through release_queue. Null means nobody holds the queue.
    Desc* owner = nullptr;  // the file that allocated the buffers, as vb2's queue owner
    std::chrono::steady_clock::time_point next_due{};
    // False makes the driver thread restart the schedule, with the next frame a full period away;
    // next_due means nothing until then.
    bool due_set = false;
};

// One fake camera: its configuration, counters and current Device. Configuration and counters
// outlive an unplug, while the format, interval and buffers belong to the Device and start afresh
// at replug.
struct Node {
    std::string name;
    bool plugged = true;
    bool listed = true;   // in "/dev"; a disconnected node stays listed while unplugged
    bool orphan = false;  // forgotten by a reset; its descriptors are dead
    // As many as 32 bytes with no terminator required, hence the separate length.
    uint8_t card[32] = {};
    size_t card_len = 0;
    uint32_t capabilities = kDefaultDeviceCaps | V4L2_CAP_DEVICE_CAPS;
    uint32_t device_caps = kDefaultDeviceCaps;
    int fmt_mode = FAKE_V4L2_FMT_NEAREST;
    int parm_mode = FAKE_V4L2_PARM_NEAREST;
    int zero_rate_error = 0;
    // 0 lets REQBUFS clamp what was asked to 2..32; another value is granted as it stands,
    // whatever the caller asked.
    uint32_t grant = 0;
    // Added to sizeimage when buffers are allocated, so a buffer can be longer or, if negative,
    // shorter than the image.
    int64_t buffer_extra = 0;
    std::vector<uint32_t> formats{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12};
    std::map<uint32_t, std::vector<SizeEntry>> sizes;
    std::map<IvalKey, std::vector<IvalEntry>> intervals;
    std::vector<EnumFail> enum_fails;
    std::vector<FailRule> rules;
    // 0 leaves filling to fake_v4l2_fill, a positive value is the driver thread's rate, and a
    // negative one follows the interval set by S_PARM.
    double fps = 0;
    fake_v4l2_frame frame{};
    std::vector<uint8_t> frame_data;
    std::shared_ptr<Device> dev;  // null while unplugged
    uint64_t calls[FAKE_V4L2_CALL_COUNT] = {};
    uint64_t frames_filled = 0, frames_dropped = 0, failures = 0;
    // The interval and count as the caller asked for them, recorded before an injected failure or
    // an adjustment can hide them.
    v4l2_fract last_parm{0, 0};
    uint32_t last_reqbufs = 0;
};

enum class Backing { Idle, Stream, Dead };

// What the fake knows about one open descriptor. It holds its own reference to the Device, so
// after an unplug and replug it still talks to the old instance.
struct Desc {
    int fd = -1;
    // Tells this open from a later one that got the same number, which a DQBUF waking from its
    // wait has to find out.
    uint64_t serial = 0;
    std::shared_ptr<Node> node;
    std::shared_ptr<Device> dev;  // the instance this descriptor was opened on
    Backing backing = Backing::Idle;
    int peer = -1;  // P of the stream backing
    // True while the one readable byte is in S; set_readable uses it to send at most one.
    bool token = false;
    bool dead = false;
    // The node is unplugged but filled buffers remain: DQBUF still works, other ioctls give
    // ENODEV, and the descriptor turns dead with the last buffer.
    bool draining = false;
};

// One live mapping of a buffer by the caller. The Device is held weakly so that a forgotten
// mapping does not keep it; alloc_id and index find the buffer again only if it was not freed and
// replaced meanwhile.
struct Mapping {
    uintptr_t addr;
    size_t len;
    std::shared_ptr<Node> node;
    std::weak_ptr<Device> dev;
    uint64_t alloc_id;
    uint32_t index;
};

// A listing of the fake "/dev", taken at opendir, fdopendir or rewinddir. Nodes added or removed
// later do not disturb a walk in progress.
struct DirStream {
    std::vector<dirent64> entries;
    size_t pos = 0;
};

struct Entry {
    std::string name;
    unsigned char type;
    std::shared_ptr<Node> node;  // null for a listed name that is not a fake node
};

// The one shared state, guarded by mu. Code that changes descs, dev_dir_fds, watches, maps or dirs
// calls publish() before unlocking, or the hooks' lock-free checks go by stale counts.
struct State {
    std::mutex mu;
    std::condition_variable cv;         // blocking DQBUF waiters
    std::condition_variable driver_cv;  // the driver thread
    std::vector<Entry> entries;
    // The records sit behind unique_ptr so that their addresses stay put when the table grows;
    // Device::owner points at them.
    std::unordered_map<int, std::unique_ptr<Desc>> descs;
    std::vector<Mapping> maps;
    std::unordered_map<DIR*, DirStream> dirs;
    // Open descriptors of the fake "/dev" folder itself, which openat and fdopendir accept as
    // such.
    std::set<int> dev_dir_fds;
    // Pairs of inotify descriptor and watch number for watches on the fake folders.
    std::set<std::pair<int, int>> watches;
    std::deque<std::string> log;
    char base[PATH_MAX - 64] = {};  // room for the subfolder names
    char dev_dir[PATH_MAX] = {};
    char sys_dir[PATH_MAX] = {};
    bool folders = false;
    // The process that made the folders. A forked child inherits the state but must not delete the
    // folders when it exits.
    pid_t folders_pid = 0;
    bool driver_running = false;
    uint64_t next_serial = 1;
    uint64_t next_alloc = 1;
    uint64_t inode = 1000;
};

// Counts mirrored outside the lock so that the many close()/munmap()/readdir() calls of a
// process that concern no fake object never touch the mutex.
std::atomic<State*> g_state{nullptr};
// A zero lets close_hook and watch_removed return without the lock; the counts below do the same
// for the other hooks.
std::atomic<size_t> g_fds{0};   // descs + dev_dir_fds + watches
std::atomic<size_t> g_descs{0};
std::atomic<size_t> g_maps{0};
std::atomic<size_t> g_dirs{0};
std::atomic<size_t> g_dirfds{0};

// Which descriptors stand for an unplugged node, readable without the mutex: poll_hook runs
// inside the caller's poll(), where ThreadSanitizer does not see locks taken (it ignores
// interceptors during blocking calls) and where a report it prints would need the mutex for the
// mmap of its symbolizer. Descriptors above the table are left as the socket reports them.
constexpr int kDeadFdTable = 1 << 16;
std::atomic<bool> g_dead_fd[kDeadFdTable];

// Numbers outside the table are ignored, and poll_hook applies the same bound, so the two must
// change together.
void mark_dead_fd(int fd, bool dead) {
    if (fd >= 0 && fd < kDeadFdTable) g_dead_fd[fd].store(dead);
}

// Copies the table sizes into the lock-free counts. Call it with the lock held, after the tables
// have changed.
void publish(State& s) {
    g_fds = s.descs.size() + s.dev_dir_fds.size() + s.watches.size();
    g_descs = s.descs.size();
    g_maps = s.maps.size();
    g_dirs = s.dirs.size();
    g_dirfds = s.dev_dir_fds.size();
}

// Taking the lock before fork means no other thread is halfway through a change when the child's
// copy of the state is made. Without a State yet there is nothing to lock.
void atfork_prepare() {
    if (State* s = g_state.load()) s->mu.lock();
}
void atfork_parent() {
    if (State* s = g_state.load()) s->mu.unlock();
}
void atfork_child() {
    if (State* s = g_state.load()) {
        // Cleared while the lock is still held, so that the next fake_v4l2_set_rate in the child
        // starts a driver thread of its own.
        s->driver_running = false;  // threads do not survive fork
        s->mu.unlock();
    }
}

// Builds the State on first use; C++ makes that initialisation happen once even if several threads
// arrive together. Code that must not create it reads g_state instead.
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

// ---- small helpers ---------------------------------------------------------------------------

size_t page_size() {
    static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return p;
}

// Rounds up to whole pages: with 4096-byte pages 614400 stays 614400 and 614401 becomes 618496.
uint64_t page_align(uint64_t n) {
    return (n + page_size() - 1) / page_size() * page_size();
}

// The monotonic clock, to agree with the V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC that buffer_flags
// reports.
timeval monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return timeval{t.tv_sec, t.tv_nsec / 1000};
}

// Takes a positive errno. Callers pass -r, so a call that returned 0 is logged as "0".
const char* err_name(int e) {
    if (e == 0) return "0";
    const char* n = strerrorname_np(e);
    return n ? n : "E?";
}

// A fourcc stores its first character in the lowest byte. Unprintable bytes become '?', so
// whatever a caller asks for cannot garble the log.
std::string fourcc_str(uint32_t f) {
    char s[5];
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((f >> (8 * i)) & 0xff);
        s[i] = (c >= 32 && c < 127) ? c : '?';
    }
    s[4] = 0;
    return s;
}

void logf(State& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A line longer than 511 characters is cut. The caller holds the lock, since the log is shared.
void logf(State& s, const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    try {
        s.log.emplace_back(line);
        if (s.log.size() > kLogLimit) s.log.pop_front();
    } catch (const std::bad_alloc&) {
        // A lost log line must not fail the call it describes.
    }
}

// Returns 0 whatever remove() did, because another value would stop nftw and leave the rest of the
// tree.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// FTW_DEPTH visits a folder's contents before the folder, which must be empty to be removed, and
// FTW_PHYS does not follow symbolic links out of the tree.
void remove_folders(State& s) {
    if (!s.folders) return;
    // nftw walks with glibc's internal opendir, not the interposed one.
    nftw(s.base, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    s.folders = false;
}

std::string node_file(const State& s, const std::string& name) {
    return std::string(s.dev_dir) + "/" + name;
}

// Creating then chmod-ing gives IN_CREATE then IN_ATTRIB, the order devtmpfs shows (measured).
void create_file(State& s, const std::string& name, bool chmod_after) {
    std::string path = node_file(s, name);
    int fd = real().open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // real() goes past the fake's own close hook, which would try to take the lock the caller
    // already holds.
    if (fd >= 0) real().close(fd);
    if (chmod_after) chmod(path.c_str(), 0660);
}

// chmod then unlink gives IN_ATTRIB then IN_DELETE, as devtmpfs does at unplug (measured).
void remove_file(State& s, const std::string& name) {
    std::string path = node_file(s, name);
    chmod(path.c_str(), 0600);
    unlink(path.c_str());
}

// A process killed before its exit handler ran leaves its folders behind; they carry its pid,
// so the next process to make folders in the same place removes those of dead processes.
void sweep_stale(const char* tmp) {
    // Collects the paths first and deletes after closing the listing, so the folder is not changed
    // while it is being read.
    DIR* d = real().opendir(tmp);
    if (!d) return;
    const pid_t self = getpid();
    std::vector<std::string> stale;
    while (dirent64* e = real().readdir64(d)) {
        long pid = 0;
        char rest[32];
        // For "fake_v4l2.1234.abcdef" this reads pid 1234 and the suffix; a name that does not
        // yield both is someone else's and stays.
        if (sscanf(e->d_name, "fake_v4l2.%ld.%31s", &pid, rest) != 2 || pid <= 0 || pid == self)
            continue;
        // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH counts as
        // dead, since EPERM means it is alive under another user.
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(std::string(tmp) + "/" + e->d_name);
    }
    real().closedir(d);
    for (const std::string& path : stale) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Makes <base>/dev and <base>/sys/class/video4linux on first need and does nothing once they
// exist. If neither place allows a folder, s.folders stays false and the next call tries again.
void ensure_folders(State& s) {
    if (s.folders) return;
    const char* env = getenv("TMPDIR");
    const char* tmp = (env && *env) ? env : "/tmp";
    sweep_stale(tmp);
    // The pid in the name is what sweep_stale reads in a later process.
    snprintf(s.base, sizeof s.base, "%s/fake_v4l2.%ld.XXXXXX", tmp, static_cast<long>(getpid()));
    // A TMPDIR that cannot be written to is not fatal: /tmp is tried before giving up.
    if (!mkdtemp(s.base)) {
        snprintf(s.base, sizeof s.base, "/tmp/fake_v4l2.%ld.XXXXXX", static_cast<long>(getpid()));
        if (!mkdtemp(s.base)) return;
    }
    snprintf(s.dev_dir, sizeof s.dev_dir, "%s/dev", s.base);
    char sys[PATH_MAX];
    snprintf(sys, sizeof sys, "%s/sys", s.base);
    mkdir(s.dev_dir, 0755);
    mkdir(sys, 0755);
    snprintf(sys, sizeof sys, "%s/sys/class", s.base);
    mkdir(sys, 0755);
    snprintf(s.sys_dir, sizeof s.sys_dir, "%s/sys/class/video4linux", s.base);
    mkdir(s.sys_dir, 0755);
    s.folders = true;
    s.folders_pid = getpid();
    // Entries can already exist here, if an earlier attempt to make the folders failed; their
    // files are made up for now.
    for (const Entry& e : s.entries)
        if (!e.node || e.node->listed) create_file(s, e.name, e.node != nullptr);
}

// An entry added as a plain name has no node and is not found here, so the configuration calls
// answer -ENOENT for it. The pointer is valid only while the lock is held.
Node* find_node(State& s, const char* name) {
    if (!name) return nullptr;
    for (Entry& e : s.entries)
        if (e.node && e.name == name) return e.node.get();
    return nullptr;
}

// ---- formats and tables ----------------------------------------------------------------------

void set_geometry(Device& d, uint32_t fourcc, uint32_t w, uint32_t h) {
    d.pixelformat = fourcc;
    d.width = w;
    d.height = h;
    uint64_t bpl, size;
    switch (fourcc) {
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_NV21:
            bpl = w;
            // The chroma planes round odd dimensions up. 640 x 480 gives 307200 + 2 * 320 * 240 =
            // 460800 bytes, and 3 x 3 gives 9 + 2 * 2 * 2 = 17.
            size = uint64_t(w) * h + 2 * ((uint64_t(w) + 1) / 2) * ((uint64_t(h) + 1) / 2);
            break;
        case V4L2_PIX_FMT_GREY:
            bpl = w;
            size = uint64_t(w) * h;
            break;
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24:
            bpl = uint64_t(w) * 3;
            size = bpl * h;
            break;
        default:  // YUYV and the other packed 16-bit formats; MJPEG's worst case as well
            bpl = uint64_t(w) * 2;
            size = bpl * h;
            break;
    }
    // The 64-bit products are capped rather than wrapped, so a huge table size cannot turn into a
    // small buffer.
    d.bytesperline = static_cast<uint32_t>(std::min<uint64_t>(bpl, UINT32_MAX));
    d.sizeimage = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

// vivid's webcam input, as measured: six discrete sizes, each offering the first 2 * (6 - i)
// of twelve intervals listed slowest first (so 640x480 goes up to 25 fps).
void default_tables(Node& n) {
    static const uint32_t sizes[6][2] = {{320, 180},  {640, 360},   {640, 480},
                                         {1280, 720}, {1920, 1080}, {3840, 2160}};
    static const v4l2_fract ivals[12] = {{1, 1},  {1, 2},  {1, 4},  {1, 5},  {1, 10}, {2, 25},
                                         {1, 15}, {1, 25}, {1, 30}, {1, 40}, {1, 50}, {1, 60}};
    n.sizes.clear();
    n.intervals.clear();
    for (uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12}) {
        for (int i = 0; i < 6; ++i) {
            n.sizes[fourcc].push_back(SizeEntry{V4L2_FRMSIZE_TYPE_DISCRETE,
                                                {sizes[i][0], sizes[i][1], 0, 0, 0, 0}});
            auto& list = n.intervals[IvalKey{fourcc, sizes[i][0], sizes[i][1]}];
            // The larger the size, the fewer the rates: 320x180 (i = 0) takes all twelve, 640x480
            // (i = 2) the first eight, 3840x2160 (i = 5) only 1/1 and 1/2.
            for (int k = 0; k < 2 * (6 - i); ++k)
                list.push_back(IvalEntry{V4L2_FRMIVAL_TYPE_DISCRETE, {ivals[k], {}, {}}});
        }
    }
}

// Clamps, then rounds to the nearest step counted from lo, not from 0. With lo 320, hi 640 and
// step 16, 330 gives (10 + 8) / 16 = 1 step, so 336.
uint32_t snap(uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
    if (hi < lo) std::swap(lo, hi);
    v = std::clamp(v, lo, hi);
    if (step == 0) step = 1;
    uint64_t k = (uint64_t(v - lo) + step / 2) / step;
    uint64_t r = lo + k * step;
    // Rounding up can pass hi when the range is not a whole number of steps. With lo 0, hi 10,
    // step 4, asking for 10 first gives 12 and then falls back to 8, the last step inside.
    if (r > hi) r = lo + (uint64_t(hi - lo) / step) * step;
    return static_cast<uint32_t>(r);
}

// The nearest size on offer, by |dw| + |dh| as v4l2_find_nearest_size does; ties keep the
// earlier entry. An empty table accepts the size as asked.
void nearest_size(const Node& n, uint32_t fourcc, uint32_t* w, uint32_t* h) {
    auto it = n.sizes.find(fourcc);
    if (it == n.sizes.end() || it->second.empty()) return;
    uint64_t best = UINT64_MAX;
    uint32_t bw = *w, bh = *h;
    for (const SizeEntry& e : it->second) {
        uint32_t cw, ch;
        if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            cw = e.v[0];
            ch = e.v[1];
        } else {
            // A continuous range moves by 1, whatever step its table entry holds.
            uint32_t step_w = e.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : e.v[2];
            uint32_t step_h = e.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : e.v[5];
            cw = snap(*w, e.v[0], e.v[1], step_w);
            ch = snap(*h, e.v[3], e.v[4], step_h);
        }
        // For 800x600 on the default table, 640x480 scores 160 + 120 = 280 against 400 for 640x360
        // and 600 for 1280x720, so 640x480 is chosen.
        uint64_t d = uint64_t(std::abs(int64_t(cw) - int64_t(*w))) +
                     uint64_t(std::abs(int64_t(ch) - int64_t(*h)));
        if (d < best) {
            best = d;
            bw = cw;
            bh = ch;
        }
    }
    *w = bw;
    *h = bh;
}

// The size's own list if there is one, else the format's list under 0x0, else null. The pointer
// goes into the node's table and lasts until that is changed.
const std::vector<IvalEntry>* interval_table(const Node& n, uint32_t fourcc, uint32_t w,
                                             uint32_t h) {
    auto it = n.intervals.find(IvalKey{fourcc, w, h});
    if (it == n.intervals.end()) it = n.intervals.find(IvalKey{fourcc, 0, 0});
    return it == n.intervals.end() ? nullptr : &it->second;
}

// a/b <= c/d for fractions with non-zero denominators.
bool fract_le(v4l2_fract a, v4l2_fract b) {
    // Cross-multiplied in 64 bits, so there is neither rounding nor overflow: 1/30 <= 1/25 becomes
    // 25 <= 30.
    return uint64_t(a.numerator) * b.denominator <= uint64_t(b.numerator) * a.denominator;
}

// vivid's rule: the longest interval not longer than the one asked; failing that (asked faster
// than offered) the shortest; a denominator of 0 asks for the shortest.
v4l2_fract nearest_interval(const Node& n, const Device& d, v4l2_fract want) {
    const auto* table = interval_table(n, d.pixelformat, d.width, d.height);
    // With no table the driver takes the interval as asked, except that a denominator of 0 names
    // none and keeps the current one.
    if (!table || table->empty()) return want.denominator ? want : d.tpf;
    const IvalEntry& first = table->front();
    // A range is a single entry holding the shortest and longest interval, so the first entry
    // decides how the table is read. The request is held between those two ends.
    if (first.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
        v4l2_fract lo = first.f[0], hi = first.f[1];
        if (lo.denominator == 0 || hi.denominator == 0) return d.tpf;
        if (want.denominator == 0) return lo;
        if (!fract_le(lo, want)) return lo;
        if (!fract_le(want, hi)) return hi;
        return want;
    }
    bool have_best = false, have_min = false;
    v4l2_fract best{}, shortest{};
    for (const IvalEntry& e : *table) {
        // fract_le needs non-zero denominators, so an entry without one is passed over.
        if (e.type != V4L2_FRMIVAL_TYPE_DISCRETE || e.f[0].denominator == 0) continue;
        v4l2_fract f = e.f[0];
        if (!have_min || fract_le(f, shortest)) {
            shortest = f;
            have_min = true;
        }
        // On the default 640x480 list a request for 1/20 finds 1/25, since 1/15 is too long. A
        // request for 1/30 finds nothing short enough and ends with the shortest on offer, 1/25.
        if (want.denominator != 0 && fract_le(f, want) && (!have_best || fract_le(best, f))) {
            best = f;
            have_best = true;
        }
    }
    if (have_best) return best;
    return have_min ? shortest : d.tpf;
}

// vivid keeps the interval as an index into one list and caps it at the last one the new size
// offers: a rate faster than the size allows becomes its fastest, and stays so at a faster size.
void clamp_interval(const Node& n, Device& d) {
    const auto* table = interval_table(n, d.pixelformat, d.width, d.height);
    if (!table) return;
    bool have_min = false;
    v4l2_fract shortest{};
    for (const IvalEntry& e : *table) {
        if (e.type != V4L2_FRMIVAL_TYPE_DISCRETE || e.f[0].denominator == 0) continue;
        if (!have_min || fract_le(e.f[0], shortest)) shortest = e.f[0];
        have_min = true;
    }
    // Acts only when the current interval is shorter than the list allows. At 1/60 on 320x180, a
    // change to 1920x1080, whose list ends at 1/5, leaves 1/5, and going back does not restore
    // 1/60.
    if (have_min && d.tpf.denominator != 0 && !fract_le(shortest, d.tpf)) d.tpf = shortest;
}

// ---- pattern ---------------------------------------------------------------------------------

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Each byte after the header is its offset modulo 251 plus the sequence number, so a shifted row,
// a torn frame or a stale frame shows. A row of 1280 bytes starts 25 higher than the one before,
// as 1280 = 5 * 251 + 25.
void pattern_fill(uint8_t* p, size_t len, uint32_t seq, uint32_t fourcc) {
    uint8_t period[kPatternPeriod];
    for (uint32_t j = 0; j < kPatternPeriod; ++j) period[j] = static_cast<uint8_t>(j + seq);
    for (size_t off = 0; off < len; off += kPatternPeriod)
        memcpy(p + off, period, std::min<size_t>(kPatternPeriod, len - off));
    // The header overwrites the first 16 bytes: the magic, the sequence, its complement and the
    // fourcc, numbers in little-endian order. A shorter buffer gets as much of it as fits.
    uint8_t head[kPatternHeader] = {'F', 'V', '4', 'L'};
    put_le32(head + 4, seq);
    put_le32(head + 8, ~seq);
    put_le32(head + 12, fourcc);
    memcpy(p, head, std::min(len, kPatternHeader));
}

// Returns -1 for an intact frame, otherwise the offset of the first byte found wrong: 0 for a
// missing header, 4 for a sequence that disagrees with its complement. *seq_out is written once
// the sequence is confirmed, even if a later byte is wrong.
int64_t pattern_check(const uint8_t* p, size_t len, uint32_t* seq_out) {
    if (len < kPatternHeader || memcmp(p, "FV4L", 4) != 0) return 0;
    uint32_t seq = get_le32(p + 4);
    if (get_le32(p + 8) != ~seq) return 4;
    if (seq_out) *seq_out = seq;
    for (size_t i = kPatternHeader; i < len; ++i)
        if (p[i] != static_cast<uint8_t>(i % kPatternPeriod + seq)) return static_cast<int64_t>(i);
    return -1;
}

// ---- descriptor backings ---------------------------------------------------------------------

void close_quiet(int fd) {
    if (fd >= 0) {
        int e = errno;
        real().close(fd);
        errno = e;
    }
}

// `flags` go to pipe2 and so apply to the end that is returned. With the read end closed, the
// write end polls as POLLERR.
int make_idle(int flags) {
    int p[2];
    if (pipe2(p, flags) != 0) return -1;
    close_quiet(p[0]);
    return p[1];
}

// Both bytes must be sent before sv[0] is closed: the close looks at what sv[0] has left unread,
// and afterwards nothing could be sent from it.
int make_dead_socket() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    char c = 'x';
    // Unread data in the peer makes its close set ECONNRESET on sv[1] (POLLERR); the OOB byte
    // gives POLLPRI, which select reports as exceptional.
    (void)send(sv[1], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)send(sv[0], &c, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
    close_quiet(sv[0]);
    return sv[1];
}

// Puts `fresh` behind d.fd, keeping the caller's close-on-exec and O_NONBLOCK choices.
void swap_backing(Desc& d, int fresh) {
    // When the new object could not be made, the old one stays behind the number rather than
    // leaving it closed.
    if (fresh < 0) return;
    // Both are read before dup3 replaces the object. Close-on-exec belongs to the descriptor and
    // is passed to dup3; O_NONBLOCK belongs to the open object and has to be set on the new one.
    int fdflags = fcntl(d.fd, F_GETFD);
    int flflags = fcntl(d.fd, F_GETFL);
    if (flflags >= 0 && (flflags & O_NONBLOCK))
        fcntl(fresh, F_SETFL, fcntl(fresh, F_GETFL) | O_NONBLOCK);
    int cloexec = (fdflags >= 0 && (fdflags & FD_CLOEXEC)) ? O_CLOEXEC : 0;
    int r;
    do r = dup3(fresh, d.fd, cloexec);
    while (r < 0 && (errno == EINTR || errno == EBUSY));
    // d.fd now refers to the same object, so this drops only the spare number.
    close_quiet(fresh);
}

// Closing P wakes every poller of S; with `oob` S becomes the dead backing in place.
void kill_stream(Desc& d, bool oob) {
    // Makes a second call harmless: forget_desc calls this again after releasing the queue may
    // already have closed P.
    if (d.peer < 0) return;
    // The out-of-band byte has to go out before P closes; it is what gives S its POLLPRI.
    if (oob) {
        char c = '!';
        (void)send(d.peer, &c, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close_quiet(d.peer);
    d.peer = -1;
    d.token = false;
}

void to_idle(Desc& d) {
    // A dead descriptor stays dead. Callers rely on this when they mark a descriptor dead first
    // and release its queue afterwards, which ends here through cancel().
    if (d.backing != Backing::Stream) return;
    kill_stream(d, false);
    swap_backing(d, make_idle(O_CLOEXEC));
    d.backing = Backing::Idle;
}

void to_dead(Desc& d) {
    // Before the backing changes: a poller woken by that change already finds the mark.
    mark_dead_fd(d.fd, true);
    // A stream socket dies in place as its peer closes, so no dup3 is needed. An idle pipe has no
    // peer to close and must be replaced.
    if (d.backing == Backing::Stream)
        kill_stream(d, true);
    else if (d.backing == Backing::Idle)
        swap_backing(d, make_dead_socket());
    d.backing = Backing::Dead;
    d.dead = true;
    d.draining = false;
}

// Puts one end of a new socket pair behind the descriptor and keeps the other as its peer. On
// failure the descriptor is still idle; the caller marks the device as streaming only after
// success.
int to_stream(Desc& d) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
    char c = 'x';
    // Kept unread in P so that closing P later sets ECONNRESET (POLLERR) on S.
    if (send(sv[0], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        int e = errno;
        close_quiet(sv[0]);
        close_quiet(sv[1]);
        return -e;
    }
    swap_backing(d, sv[0]);
    d.peer = sv[1];
    d.token = false;
    d.backing = Backing::Stream;
    return 0;
}

void set_readable(Desc& d, bool on) {
    // Calls that change nothing return here, which keeps S at one byte at most however many
    // buffers are done.
    if (d.backing != Backing::Stream || d.token == on) return;
    char c = 'b';
    if (on) {
        // The token follows what really happened, so a send that failed is tried again at the next
        // call.
        if (send(d.peer, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) d.token = true;
    } else {
        // Taking the byte out is what makes poll stop reporting the descriptor readable.
        if (recv(d.fd, &c, 1, MSG_DONTWAIT) == 1) d.token = false;
    }
}

// ---- the queue -------------------------------------------------------------------------------

void free_buffers(Device& dev) {
    // User mappings keep their pages: the memfd's memory lives on as vb2's orphaned buffers do.
    if (dev.mem) real().munmap(dev.mem, dev.mem_len);
    close_quiet(dev.memfd);
    dev.mem = nullptr;
    dev.mem_len = 0;
    dev.memfd = -1;
    dev.bufs.clear();
    dev.queued.clear();
    dev.done.clear();
    dev.length = 0;
}

// STREAMOFF's cancel: every buffer back to the caller, nothing queued or done.
void cancel(Device& dev) {
    dev.streaming = false;
    dev.due_set = false;
    dev.queued.clear();
    dev.done.clear();
    // Filled buffers that were not collected are lost to the caller too; their contents stay in
    // memory but DQBUF no longer returns them.
    for (Buffer& b : dev.bufs) b.st = Buffer::St::Dequeued;
    dev.sequence = 0;
    // Wakes threads polling the stream, then lets the descriptor report POLLERR as an idle one.
    if (dev.owner) to_idle(*dev.owner);
}

// Ends the stream, frees the buffers and gives up ownership, in that order: cancel() still needs
// the owner to change its descriptor. Waiting DQBUFs wake and find the stream off.
void release_queue(State& s, Device& dev) {
    cancel(dev);
    free_buffers(dev);
    dev.owner = nullptr;
    s.cv.notify_all();
}

// Makes one file with `count` page-aligned slots. The Device is changed only after every step that
// can fail with an error code, so a failure leaves it without buffers. The caller must have
// released the old ones.
int allocate(Node& n, Device& dev, uint32_t count, State& s) {
    // At least 1 byte, however far a negative buffer_extra reaches.
    uint64_t length = std::max<int64_t>(1, int64_t(dev.sizeimage) + n.buffer_extra);
    if (length > UINT32_MAX) return -ENOMEM;
    uint64_t stride = page_align(length);
    // A YUYV 640x480 buffer is 614400 bytes, exactly 150 pages of 4096, so four buffers start at
    // 0, 614400, 1228800 and 1843200.
    uint64_t total = stride * count;
    if (total > UINT32_MAX) return -ENOMEM;  // m.offset is 32 bits wide
    std::string label = "fake_v4l2-" + n.name;
    int fd = memfd_create(label.c_str(), MFD_CLOEXEC);
    if (fd < 0) return -errno;
    if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
        int e = errno;
        close_quiet(fd);
        return -e;
    }
    void* mem = real().mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
        int e = errno;
        close_quiet(fd);
        return -e;
    }
    dev.memfd = fd;
    dev.mem = static_cast<uint8_t*>(mem);
    dev.mem_len = total;
    dev.length = static_cast<uint32_t>(length);
    // A new number per allocation, by which munmap_hook knows that a mapping belongs to buffers
    // since replaced.
    dev.alloc_id = s.next_alloc++;
    dev.bufs.assign(count, Buffer{});
    for (uint32_t i = 0; i < count; ++i) dev.bufs[i].offset = static_cast<uint32_t>(i * stride);
    return 0;
}

// Completes the oldest queued buffer as the driver would.
int fill(State& s, Node& n, Device& dev, const fake_v4l2_frame& f, const uint8_t* data,
         size_t data_len) {
    if (!dev.streaming) return -EINVAL;
    // The driver thread counts this answer as a dropped frame.
    if (dev.queued.empty()) return -EAGAIN;
    uint32_t idx = dev.queued.front();
    dev.queued.pop_front();
    Buffer& b = dev.bufs[idx];
    uint8_t* p = dev.mem + b.offset;
    if (data) {
        // Data longer than the buffer is cut, and a shorter one is padded with zeros so nothing of
        // the previous frame remains.
        size_t k = std::min<size_t>(data_len, dev.length);
        memcpy(p, data, k);
        memset(p + k, 0, dev.length - k);
    } else {
        // Uses the sequence before it is advanced below, so the number inside the pattern equals
        // the one DQBUF reports.
        pattern_fill(p, dev.length, dev.sequence, dev.pixelformat);
    }
    // A buffer made shorter than the image cannot claim the whole image by default.
    uint32_t image = std::min(dev.sizeimage, dev.length);
    // A given bytesused is reported as it is, even beyond the buffer's length, so a test can stage
    // a driver that misreports. Otherwise it is the image less short_by, stopping at 0.
    if (f.bytesused >= 0)
        b.bytesused = static_cast<uint32_t>(std::min<int64_t>(f.bytesused, UINT32_MAX));
    else
        b.bytesused = image > f.short_by ? image - f.short_by : 0;
    b.ts = f.has_timestamp ? timeval{f.tv_sec, f.tv_usec} : monotonic_now();
    b.flags = f.flags;
    b.report_index = f.report_index;
    b.sequence = dev.sequence++;
    b.st = Buffer::St::Done;
    dev.done.push_back(idx);
    ++n.frames_filled;
    // poll sees the descriptor readable and blocked DQBUFs wake; both have to happen for each
    // filled buffer.
    if (dev.owner) set_readable(*dev.owner, true);
    s.cv.notify_all();
    return 0;
}

// Frames per second for the driver thread, 0 for none. With a negative setting it is the inverse
// of the interval: 1/5 gives 5.
double effective_fps(const Node& n, const Device& dev) {
    if (n.fps >= 0) return n.fps;
    if (dev.tpf.numerator == 0 || dev.tpf.denominator == 0) return 0;
    return double(dev.tpf.denominator) / dev.tpf.numerator;
}

// Fills the frames that are due on each streaming node, then sleeps until the earliest next one.
// It holds the lock except while waiting, so configuration may change between two rounds and is
// read anew in each.
void driver_loop(State* sp) {
    State& s = *sp;
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        for (Entry& e : s.entries) {
            if (!e.node || !e.node->dev) continue;
            Node& n = *e.node;
            Device& dev = *n.dev;
            double fps = effective_fps(n, dev);
            if (!dev.streaming || fps <= 0) continue;
            // Nanoseconds per frame, 40000000 at 25 fps, and at least 1 so that the schedule
            // always moves on.
            auto period = std::chrono::nanoseconds(std::max<int64_t>(1, int64_t(1e9 / fps)));
            if (!dev.due_set) {
                dev.next_due = now + period;
                dev.due_set = true;
            }
            if (dev.next_due <= now) {
                if (fill(s, n, dev, n.frame, n.frame_data.empty() ? nullptr : n.frame_data.data(),
                         n.frame_data.size()) == -EAGAIN) {
                    // The sequence advances without a buffer, so the caller sees a gap in the
                    // numbers, which is how a driver shows lost frames.
                    ++dev.sequence;  // a frame the sensor produced with nowhere to go
                    ++n.frames_dropped;
                }
                // Counted from the due time rather than from now, so a late wake-up does not slow
                // the average rate.
                dev.next_due += period;
                if (dev.next_due <= now) dev.next_due = now + period;  // no catch-up bursts
            }
            next = std::min(next, dev.next_due);
        }
        // Nothing is streaming at a rate: sleep until STREAMON, S_PARM or a configuration call
        // notifies.
        if (next == std::chrono::steady_clock::time_point::max())
            s.driver_cv.wait(lk);
        else
            s.driver_cv.wait_until(lk, next);
    }
}

// The thread is detached and runs until the process ends, which works because the State is never
// destroyed. The flag keeps it to one thread per process.
void start_driver(State& s) {
    if (s.driver_running) return;
    s.driver_running = true;
    std::thread(driver_loop, &s).detach();
}

// ---- ioctls ----------------------------------------------------------------------------------

int call_of(uint32_t req) {
    switch (req) {
        case static_cast<uint32_t>(VIDIOC_QUERYCAP): return FAKE_V4L2_CALL_QUERYCAP;
        case static_cast<uint32_t>(VIDIOC_ENUM_FMT): return FAKE_V4L2_CALL_ENUM_FMT;
        case static_cast<uint32_t>(VIDIOC_G_FMT): return FAKE_V4L2_CALL_G_FMT;
        case static_cast<uint32_t>(VIDIOC_S_FMT): return FAKE_V4L2_CALL_S_FMT;
        case static_cast<uint32_t>(VIDIOC_TRY_FMT): return FAKE_V4L2_CALL_TRY_FMT;
        case static_cast<uint32_t>(VIDIOC_G_PARM): return FAKE_V4L2_CALL_G_PARM;
        case static_cast<uint32_t>(VIDIOC_S_PARM): return FAKE_V4L2_CALL_S_PARM;
        case static_cast<uint32_t>(VIDIOC_REQBUFS): return FAKE_V4L2_CALL_REQBUFS;
        case static_cast<uint32_t>(VIDIOC_QUERYBUF): return FAKE_V4L2_CALL_QUERYBUF;
        case static_cast<uint32_t>(VIDIOC_QBUF): return FAKE_V4L2_CALL_QBUF;
        case static_cast<uint32_t>(VIDIOC_DQBUF): return FAKE_V4L2_CALL_DQBUF;
        case static_cast<uint32_t>(VIDIOC_STREAMON): return FAKE_V4L2_CALL_STREAMON;
        case static_cast<uint32_t>(VIDIOC_STREAMOFF): return FAKE_V4L2_CALL_STREAMOFF;
        case static_cast<uint32_t>(VIDIOC_ENUM_FRAMESIZES): return FAKE_V4L2_CALL_ENUM_FRAMESIZES;
        case static_cast<uint32_t>(VIDIOC_ENUM_FRAMEINTERVALS):
            return FAKE_V4L2_CALL_ENUM_FRAMEINTERVALS;
        default: return FAKE_V4L2_CALL_OTHER_IOCTL;
    }
}

// The error of a failure rule that fires on this call, or 0.
int injected(Node& n, int call) {
    for (size_t i = 0; i < n.rules.size(); ++i) {
        FailRule& r = n.rules[i];
        if (r.call != call) continue;
        int e = r.error;
        if (r.remaining == 0) {
            ++n.failures;
            return e;
        }
        if (--r.remaining == 0) {
            // A counted rule fires once and is removed; the return follows at once because the
            // erase has shifted the indices.
            n.rules.erase(n.rules.begin() + static_cast<long>(i));
            ++n.failures;
            return e;
        }
    }
    return 0;
}

uint32_t buffer_flags(const Buffer& b) {
    uint32_t f = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    if (b.mapped) f |= V4L2_BUF_FLAG_MAPPED;
    if (b.st == Buffer::St::Queued) f |= V4L2_BUF_FLAG_QUEUED;
    // The flags of the last fill, such as ERROR, show only while the buffer is done and not yet
    // collected.
    if (b.st == Buffer::St::Done) f |= V4L2_BUF_FLAG_DONE | b.flags;
    return f;
}

// bytesused and the flags depend on the buffer's state, so DQBUF must call this while the buffer
// is still Done.
void fill_v4l2_buffer(const Device& dev, uint32_t idx, v4l2_buffer* vb) {
    const Buffer& b = dev.bufs[idx];
    vb->index = idx;
    vb->type = kCapture;
    vb->bytesused = b.st == Buffer::St::Done ? b.bytesused : 0;
    vb->flags = buffer_flags(b);
    vb->field = V4L2_FIELD_NONE;
    vb->timestamp = b.ts;
    memset(&vb->timecode, 0, sizeof vb->timecode);
    vb->sequence = b.sequence;
    vb->memory = V4L2_MEMORY_MMAP;
    vb->m.offset = b.offset;
    vb->length = dev.length;
}

void fill_pix(const Device& d, v4l2_pix_format* pix) {
    memset(pix, 0, sizeof *pix);
    pix->width = d.width;
    pix->height = d.height;
    pix->pixelformat = d.pixelformat;
    pix->field = V4L2_FIELD_NONE;
    pix->bytesperline = d.bytesperline;
    pix->sizeimage = d.sizeimage;
    pix->colorspace = V4L2_COLORSPACE_SRGB;
}

// Adjusts the request as a driver would and writes the result back. An unknown pixel format
// becomes the node's first one, or YUYV if it offers none.
int do_fmt(Node& n, Device& dev, v4l2_format* f, bool set) {
    if (f->type != kCapture) return -EINVAL;
    uint32_t fourcc = f->fmt.pix.pixelformat;
    if (std::find(n.formats.begin(), n.formats.end(), fourcc) == n.formats.end())
        fourcc = n.formats.empty() ? V4L2_PIX_FMT_YUYV : n.formats.front();
    uint32_t w = std::clamp<uint32_t>(f->fmt.pix.width, 1, kMaxDimension);
    uint32_t h = std::clamp<uint32_t>(f->fmt.pix.height, 1, kMaxDimension);
    if (n.fmt_mode == FAKE_V4L2_FMT_NEAREST) nearest_size(n, fourcc, &w, &h);
    // Only S_FMT is refused while buffers exist, since their size depends on the format; TRY_FMT
    // still answers.
    if (set && !dev.bufs.empty()) return -EBUSY;  // vb2_is_busy, as vivid checks
    // A scratch Device gets the geometry, so TRY_FMT can report sizes without touching the real
    // one.
    Device probe = Device();
    set_geometry(probe, fourcc, w, h);
    if (set) {
        set_geometry(dev, fourcc, w, h);
        // The new size may not offer the current rate. In accept mode the interval is left alone.
        if (n.parm_mode == FAKE_V4L2_PARM_NEAREST) clamp_interval(n, dev);
    }
    fill_pix(probe, &f->fmt.pix);
    return 0;
}

// With no owner anyone may use the queue; once a descriptor has allocated buffers, other
// descriptors are refused until they are released.
bool busy_for(const Device& dev, const Desc* d) {
    return dev.owner && dev.owner != d;
}

// Answers one ioctl with 0 or -errno. The lock is held on entry and on return, but a blocking
// DQBUF releases it in between, after which `d` and anything read through it may be gone.
int do_ioctl(State& s, std::unique_lock<std::mutex>& lk, Desc* d, uint32_t req, void* arg) {
    Node& n = *d->node;
    const int call = call_of(req);
    ++n.calls[call];
    // Calls on a dead descriptor are still counted above, so a test can see that the caller kept
    // trying.
    if (d->dead || n.orphan) return -ENODEV;
    if (d->draining && call != FAKE_V4L2_CALL_DQBUF) return -ENODEV;
    if (call == FAKE_V4L2_CALL_OTHER_IOCTL) return -ENOTTY;
    if (!arg) return -EFAULT;
    // What the caller asked is recorded even when the call is made to fail.
    if (call == FAKE_V4L2_CALL_S_PARM)
        n.last_parm = static_cast<const v4l2_streamparm*>(arg)->parm.capture.timeperframe;
    if (call == FAKE_V4L2_CALL_REQBUFS)
        n.last_reqbufs = static_cast<const v4l2_requestbuffers*>(arg)->count;
    // Comes before the request is looked at, so an injected failure changes nothing on the device.
    if (int e = injected(n, call)) return -e;
    Device& dev = *d->dev;

    switch (call) {
        case FAKE_V4L2_CALL_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            memset(cap, 0, sizeof *cap);
            snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "fake_v4l2");
            // The whole structure was cleared, so a short name is terminated; one of 32 bytes
            // fills the field without a terminator.
            memcpy(cap->card, n.card, n.card_len);
            snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info,
                     "platform:fake-%s", n.name.c_str());
            // The kernel version coding, here 6.1.0.
            cap->version = (6u << 16) | (1u << 8);
            cap->capabilities = n.capabilities;
            cap->device_caps = n.device_caps;
            return 0;
        }
        case FAKE_V4L2_CALL_ENUM_FMT: {
            auto* f = static_cast<v4l2_fmtdesc*>(arg);
            if (f->type != kCapture || f->index >= n.formats.size()) return -EINVAL;
            // Saved because the memset clears the caller's index along with the rest.
            uint32_t index = f->index;
            memset(f, 0, sizeof *f);
            f->index = index;
            f->type = kCapture;
            f->pixelformat = n.formats[index];
            snprintf(reinterpret_cast<char*>(f->description), sizeof f->description, "%s",
                     fourcc_str(f->pixelformat).c_str());
            return 0;
        }
        case FAKE_V4L2_CALL_G_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != kCapture) return -EINVAL;
            fill_pix(dev, &f->fmt.pix);
            return 0;
        }
        case FAKE_V4L2_CALL_S_FMT:
        case FAKE_V4L2_CALL_TRY_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            // do_fmt overwrites the request with its answer, and the log shows both.
            uint32_t w = f->fmt.pix.width, h = f->fmt.pix.height, pf = f->fmt.pix.pixelformat;
            int r = do_fmt(n, dev, f, call == FAKE_V4L2_CALL_S_FMT);
            logf(s, "%s %s %ux%u %s -> %s %ux%u %s", n.name.c_str(), kCallNames[call], w, h,
                 fourcc_str(pf).c_str(), err_name(-r), f->fmt.pix.width, f->fmt.pix.height,
                 fourcc_str(f->fmt.pix.pixelformat).c_str());
            return r;
        }
        case FAKE_V4L2_CALL_G_PARM:
        case FAKE_V4L2_CALL_S_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            if (p->type != kCapture) return -EINVAL;
            if (call == FAKE_V4L2_CALL_S_PARM) {
                v4l2_fract want = p->parm.capture.timeperframe;
                // Some drivers refuse an interval of 0 instead of taking it as a request for the
                // fastest; a test sets the error they give.
                if (want.denominator == 0 && n.zero_rate_error) return -n.zero_rate_error;
                if (n.parm_mode == FAKE_V4L2_PARM_NEAREST)
                    dev.tpf = nearest_interval(n, dev, want);
                else if (want.denominator != 0)
                    dev.tpf = want;
                // If the rate follows the interval, the driver thread must recompute its period
                // now instead of at its next wake-up.
                s.driver_cv.notify_all();
            }
            // The answer carries the interval really in force, which may differ from the one
            // asked.
            memset(&p->parm, 0, sizeof p->parm);
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = dev.tpf;
            p->parm.capture.readbuffers = 1;
            return 0;
        }
        case FAKE_V4L2_CALL_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            if (r->type != kCapture || r->memory != V4L2_MEMORY_MMAP) return -EINVAL;
            if (busy_for(dev, d) || dev.streaming) return -EBUSY;
            uint32_t asked = r->count;
            // The old buffers go before the new ones are made, so when the allocation fails the
            // caller is left with none. A count of 0 stops here: it frees the buffers and the
            // queue has no owner.
            release_queue(s, dev);
            uint32_t grant = 0;
            if (asked > 0) {
                // Asking for 1 grants 2 and asking for 100 grants 32, unless the test fixed the
                // number.
                grant = n.grant ? n.grant : std::clamp<uint32_t>(asked, 2, kVb2MaxFrame);
                if (int e = allocate(n, dev, grant, s)) return e;
                dev.owner = d;
            }
            r->count = grant;
            r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
            r->flags = 0;
            memset(r->reserved, 0, sizeof r->reserved);
            // Logged here because r->count has been overwritten; log_call skips a successful
            // REQBUFS for the same reason.
            logf(s, "%s REQBUFS %u -> 0 count=%u", n.name.c_str(), asked, grant);
            return 0;
        }
        case FAKE_V4L2_CALL_QUERYBUF: {
            auto* vb = static_cast<v4l2_buffer*>(arg);
            if (vb->type != kCapture || vb->index >= dev.bufs.size()) return -EINVAL;
            fill_v4l2_buffer(dev, vb->index, vb);
            return 0;
        }
        case FAKE_V4L2_CALL_QBUF: {
            auto* vb = static_cast<v4l2_buffer*>(arg);
            if (busy_for(dev, d)) return -EBUSY;
            if (vb->type != kCapture || vb->memory != V4L2_MEMORY_MMAP ||
                vb->index >= dev.bufs.size())
                return -EINVAL;
            Buffer& b = dev.bufs[vb->index];
            // A buffer already queued, or filled and not collected, cannot be queued again.
            if (b.st != Buffer::St::Dequeued) return -EINVAL;
            b.st = Buffer::St::Queued;
            // No stream is needed: buffers may be queued before STREAMON and wait there in order.
            dev.queued.push_back(vb->index);
            fill_v4l2_buffer(dev, vb->index, vb);
            return 0;
        }
        case FAKE_V4L2_CALL_DQBUF: {
            auto* vb = static_cast<v4l2_buffer*>(arg);
            if (busy_for(dev, d)) return -EBUSY;
            if (vb->type != kCapture) return -EINVAL;
            // Kept because the record behind d may be freed during the wait.
            const int fd = d->fd;
            const uint64_t serial = d->serial;
            for (;;) {
                // Checked anew after each wake, since any change notifies: an unplug ends the wait
                // with ENODEV, a STREAMOFF with EINVAL, and a frame taken by another thread sends
                // this one back to waiting.
                if (d->dead) return -ENODEV;
                if (!d->dev->streaming) return -EINVAL;
                if (!d->dev->done.empty()) break;
                // Asks the descriptor itself, so a change made with fcntl is honoured;
                // swap_backing carries the flag over when the object changes.
                int fl = fcntl(fd, F_GETFL);
                if (fl < 0 || (fl & O_NONBLOCK)) return -EAGAIN;
                s.cv.wait(lk);
                // Another thread may have closed the descriptor meanwhile.
                auto it = s.descs.find(fd);
                // The number alone is not enough, as it may already belong to a new open; the
                // serial tells.
                if (it == s.descs.end() || it->second->serial != serial) return -EBADF;
                d = it->second.get();
            }
            // Read again through d, because the wait may have replaced the record.
            Device& dv = *d->dev;
            uint32_t idx = dv.done.front();
            dv.done.pop_front();
            // The last filled buffer is leaving, so poll must stop reporting the descriptor
            // readable.
            if (dv.done.empty()) set_readable(*d, false);
            fill_v4l2_buffer(dv, idx, vb);
            // vb2 fills the record once the buffer is the caller's again: DONE is not set.
            vb->flags &= ~V4L2_BUF_FLAG_DONE;
            Buffer& b = dv.bufs[idx];
            // Replaces only the number the caller sees, as the frame's report_index asked.
            if (b.report_index >= 0) vb->index = static_cast<uint32_t>(b.report_index);
            b.st = Buffer::St::Dequeued;
            if (d->draining && dv.done.empty()) {
                // The last buffer completed before the unplug is out: now the node is gone.
                to_dead(*d);
                // After to_dead, so that cancel() finds a dead backing and leaves it; in the other
                // order the descriptor would pass through idle.
                release_queue(s, dv);
            }
            return 0;
        }
        case FAKE_V4L2_CALL_STREAMON:
        case FAKE_V4L2_CALL_STREAMOFF: {
            if (*static_cast<int*>(arg) != static_cast<int>(kCapture)) return -EINVAL;
            if (busy_for(dev, d)) return -EBUSY;
            if (call == FAKE_V4L2_CALL_STREAMOFF) {
                // Also valid without a running stream: buffers queued ahead of STREAMON go back to
                // the caller.
                cancel(dev);
                s.cv.notify_all();
                return 0;
            }
            if (dev.bufs.empty()) return -EINVAL;
            if (dev.streaming) return 0;
            // Done before the device is marked, so if no socket pair can be made the stream is
            // simply still off.
            if (int e = to_stream(*d)) return e;
            dev.streaming = true;
            dev.sequence = 0;
            // The first frame comes one period after this start, not on a schedule left from an
            // earlier stream.
            dev.due_set = false;
            s.driver_cv.notify_all();
            return 0;
        }
        case FAKE_V4L2_CALL_ENUM_FRAMESIZES: {
            auto* e = static_cast<v4l2_frmsizeenum*>(arg);
            // Configured failures come before the table, so they can fail an index the table has
            // as well as one past its end.
            for (const EnumFail& f : n.enum_fails)
                if (f.call == call && f.index == e->index &&
                    (f.fourcc == 0 || f.fourcc == e->pixel_format))
                    return -f.error;
            auto it = n.sizes.find(e->pixel_format);
            if (it == n.sizes.end() || e->index >= it->second.size()) return -EINVAL;
            const SizeEntry& se = it->second[e->index];
            e->type = se.type;
            // Clears the larger member of the union, so a discrete answer leaves no old caller
            // data behind it.
            memset(&e->stepwise, 0, sizeof e->stepwise);
            memset(e->reserved, 0, sizeof e->reserved);
            if (se.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                e->discrete.width = se.v[0];
                e->discrete.height = se.v[1];
            } else {
                e->stepwise = {se.v[0], se.v[1], se.v[2], se.v[3], se.v[4], se.v[5]};
            }
            return 0;
        }
        case FAKE_V4L2_CALL_ENUM_FRAMEINTERVALS: {
            auto* e = static_cast<v4l2_frmivalenum*>(arg);
            for (const EnumFail& f : n.enum_fails)
                if (f.call == call && f.index == e->index &&
                    (f.fourcc == 0 || f.fourcc == e->pixel_format) &&
                    ((f.width == 0 && f.height == 0) ||
                     (f.width == e->width && f.height == e->height)))
                    return -f.error;
            auto it = n.intervals.find(IvalKey{e->pixel_format, e->width, e->height});
            if (it == n.intervals.end()) {
                // A size the format does not offer has no intervals, as in vivid.
                bool offered = false;
                auto sz = n.sizes.find(e->pixel_format);
                if (sz != n.sizes.end()) {
                    for (const SizeEntry& se : sz->second) {
                        if (se.type == V4L2_FRMSIZE_TYPE_DISCRETE
                                ? (se.v[0] == e->width && se.v[1] == e->height)
                                : (e->width >= se.v[0] && e->width <= se.v[1] &&
                                   e->height >= se.v[3] && e->height <= se.v[4]))
                            offered = true;
                    }
                }
                // The format-wide list under 0x0 answers only for sizes the format offers.
                if (offered) it = n.intervals.find(IvalKey{e->pixel_format, 0, 0});
            }
            if (it == n.intervals.end() || e->index >= it->second.size()) return -EINVAL;
            const IvalEntry& ie = it->second[e->index];
            e->type = ie.type;
            memset(&e->stepwise, 0, sizeof e->stepwise);
            memset(e->reserved, 0, sizeof e->reserved);
            if (ie.type == V4L2_FRMIVAL_TYPE_DISCRETE)
                e->discrete = ie.f[0];
            else
                e->stepwise = {ie.f[0], ie.f[1], ie.f[2]};
            return 0;
        }
        default:
            return -ENOTTY;
    }
}

// Writes the line for a finished call from what arg holds now, so S_PARM shows the interval
// granted and DQBUF the index returned. Calls with a successful line of their own return early.
void log_call(State& s, const Node& n, int call, const void* arg, int r) {
    switch (call) {
        case FAKE_V4L2_CALL_S_FMT:
        case FAKE_V4L2_CALL_TRY_FMT:
            if (r == 0) return;  // logged with its answer
            break;
        case FAKE_V4L2_CALL_REQBUFS:
            if (r == 0) return;
            break;
        case FAKE_V4L2_CALL_S_PARM:
            if (arg) {
                auto* p = static_cast<const v4l2_streamparm*>(arg);
                logf(s, "%s S_PARM -> %s %u/%u", n.name.c_str(), err_name(-r),
                     p->parm.capture.timeperframe.numerator,
                     p->parm.capture.timeperframe.denominator);
                return;
            }
            break;
        case FAKE_V4L2_CALL_QBUF:
        case FAKE_V4L2_CALL_DQBUF:
        case FAKE_V4L2_CALL_QUERYBUF:
            if (arg) {
                auto* vb = static_cast<const v4l2_buffer*>(arg);
                logf(s, "%s %s index=%u -> %s", n.name.c_str(), kCallNames[call], vb->index,
                     err_name(-r));
                return;
            }
            break;
        case FAKE_V4L2_CALL_ENUM_FRAMESIZES:
        case FAKE_V4L2_CALL_ENUM_FRAMEINTERVALS:
            if (arg) {
                // `index` is the first member of both enumeration structures, so one read serves
                // the two.
                logf(s, "%s %s index=%u -> %s", n.name.c_str(), kCallNames[call],
                     *static_cast<const uint32_t*>(arg), err_name(-r));
                return;
            }
            break;
        default:
            break;
    }
    logf(s, "%s %s -> %s", n.name.c_str(), kCallNames[call], err_name(-r));
}

Desc* find_desc(State& s, int fd) {
    auto it = s.descs.find(fd);
    return it == s.descs.end() ? nullptr : it->second.get();
}

// Takes the node away. Its descriptors turn dead, except that the streaming one may first be
// drained of filled buffers if the flags ask for it. The caller logs the event and checks that the
// node is plugged.
void unplug_node(State& s, Node& n, int flags) {
    n.plugged = false;
    if (!(flags & FAKE_V4L2_UNPLUG_KEEP_NODE)) {
        n.listed = false;
        if (s.folders) remove_file(s, n.name);
    }
    // With n.dev empty the driver thread skips the node and no new frame arrives; this local
    // reference keeps the instance alive for the rest of the function.
    std::shared_ptr<Device> dev = std::move(n.dev);
    bool kept = false;
    for (auto& [fd, dp] : s.descs) {
        Desc& d = *dp;
        if (d.node.get() != &n || d.dead) continue;
        // Only the descriptor that owns a running stream can have buffers worth draining.
        if (dev && d.dev == dev && dev->owner == &d && dev->streaming &&
            (flags & (FAKE_V4L2_UNPLUG_DRAIN | FAKE_V4L2_UNPLUG_ERROR_QUEUED))) {
            if (flags & FAKE_V4L2_UNPLUG_ERROR_QUEUED) {
                // uvcvideo returns every queued buffer flagged ERROR with no payload.
                for (uint32_t idx : dev->queued) {
                    Buffer& b = dev->bufs[idx];
                    b.st = Buffer::St::Done;
                    b.bytesused = 0;
                    b.flags = V4L2_BUF_FLAG_ERROR;
                    b.report_index = -1;
                    b.ts = monotonic_now();
                    // The failed buffers continue the stream's numbering behind frames already
                    // done.
                    b.sequence = dev->sequence++;
                    dev->done.push_back(idx);
                }
                dev->queued.clear();
            }
            // With nothing to collect there is nothing to drain, and the descriptor dies at once
            // like the others.
            if (!dev->done.empty()) {
                d.draining = true;
                set_readable(d, true);
                kept = true;
                continue;
            }
        }
        to_dead(d);
    }
    // A draining descriptor still needs the buffers; DQBUF releases them after the last one, or
    // forget_desc does if it is closed earlier.
    if (dev && !kept) release_queue(s, *dev);
    s.cv.notify_all();
}

// Must run before the record is destroyed: it clears Device::owner, which would otherwise point at
// freed memory, and closes the peer socket the program knows nothing of.
void forget_desc(State& s, Desc& d) {
    if (d.dev && d.dev->owner == &d) release_queue(s, *d.dev);
    kill_stream(d, false);
}

}  // namespace

// ---- hooks -----------------------------------------------------------------------------------

namespace {

// "/dev" itself (any trailing slashes): the folder the fake lists.
bool is_dev_dir(const char* p) {
    if (strncmp(p, "/dev", 4) != 0) return false;
    // Only slashes may follow, so "/dev//" matches while "/devices" and "/dev/video0" do not.
    for (p += 4; *p; ++p)
        if (*p != '/') return false;
    return true;
}

// The node name in "/dev/<name>", or nullptr.
const char* dev_child(const char* p) {
    if (strncmp(p, "/dev/", 5) != 0) return nullptr;
    p += 5;
    while (*p == '/') ++p;
    // Rejects "/dev/" itself and anything deeper, such as "/dev/snd/timer": nodes lie directly in
    // the folder.
    if (!*p || strchr(p, '/')) return nullptr;
    return p;
}

// Returns the new descriptor or -errno. The checks run in the order of the branches, so a failure
// rule for OPEN is counted only by opens that would otherwise succeed.
int open_node(State& s, Node& n, int flags) {
    ++n.calls[FAKE_V4L2_CALL_OPEN];
    int r;
    if (!n.plugged)
        r = n.listed ? -ENODEV : -ENOENT;  // v4l2_open refuses an unregistered device
    else if (flags & O_DIRECTORY)
        r = -ENOTDIR;
    else if ((flags & O_CREAT) && (flags & O_EXCL))
        r = -EEXIST;
    else if (int e = injected(n, FAKE_V4L2_CALL_OPEN))
        r = -e;
    else {
        // The caller's two flags go on the pipe now; later changes of the object copy them from
        // the descriptor.
        int fd = make_idle(((flags & O_CLOEXEC) ? O_CLOEXEC : 0) |
                           ((flags & O_NONBLOCK) ? O_NONBLOCK : 0));
        if (fd < 0) {
            r = -errno;
        } else {
            auto d = std::make_unique<Desc>();
            d->fd = fd;
            // The number may have been used before; a mark left on it would make poll_hook report
            // the new open as dead.
            mark_dead_fd(fd, false);
            d->serial = s.next_serial++;
            // n is a plain reference, so the owning pointer is fetched from the entry list.
            for (Entry& e : s.entries)
                if (e.node.get() == &n) d->node = e.node;
            d->dev = n.dev;
            s.descs[fd] = std::move(d);
            publish(s);
            r = fd;
        }
    }
    logf(s, "%s OPEN%s -> %s", n.name.c_str(), (flags & O_NONBLOCK) ? " nonblock" : "",
         r >= 0 ? "0" : err_name(-r));
    return r;
}

}  // namespace

// Returns false, leaving *result alone, when the path is not the fake's. When it returns true,
// *result and errno are as open() would leave them.
bool open_hook(int dirfd, const char* path, int flags, int* result) {
    if (!path) return false;
    const bool absolute = path[0] == '/';
    // Sorts out most paths without the lock: absolute ones outside "/dev", and relative ones
    // unless a descriptor of the fake folder is open.
    if (absolute ? strncmp(path, "/dev", 4) != 0 : (dirfd == AT_FDCWD || g_dirfds == 0))
        return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    const char* name = nullptr;
    if (absolute) {
        if (is_dev_dir(path)) {
            int acc = flags & O_ACCMODE;
            // A folder cannot be opened for writing, so the real open is left to refuse it.
            if (acc != O_RDONLY) return false;
            ensure_folders(s);
            // A real descriptor of the temporary folder, remembered so that openat and fdopendir
            // recognise it.
            int fd = real().open(s.dev_dir, flags, 0);
            if (fd >= 0) {
                s.dev_dir_fds.insert(fd);
                publish(s);
            }
            *result = fd;
            return true;
        }
        name = dev_child(path);
    } else if (s.dev_dir_fds.count(dirfd)) {
        if (strchr(path, '/')) return false;
        name = path;
    }
    if (!name) return false;
    Node* n = find_node(s, name);
    if (!n) {
        if (!absolute) {
            // Relative to the fake "/dev": a name that is not a node is the real one.
            std::string real_path = std::string("/dev/") + name;
            *result = real().openat(AT_FDCWD, real_path.c_str(), flags, 0);
            return true;
        }
        // An absolute "/dev" path that names no fake node is left to the real system.
        return false;
    }
    int r = open_node(s, *n, flags);
    if (r < 0) {
        errno = -r;
        *result = -1;
    } else {
        *result = r;
    }
    return true;
}

// Returns true only for a node's descriptor, which it closes itself. For a folder or inotify
// descriptor it drops the records and returns false, leaving the close to its caller.
bool close_hook(int fd, int* result) {
    if (fd < 0 || g_fds == 0) return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (Desc* d = find_desc(s, fd)) {
        ++d->node->calls[FAKE_V4L2_CALL_CLOSE];
        logf(s, "%s CLOSE", d->node->name.c_str());
        // The records go before the real close, and all of it under the lock: once the number is
        // free another open may get it, and its record must not be the one erased here.
        forget_desc(s, *d);
        mark_dead_fd(fd, false);
        s.descs.erase(fd);
        publish(s);
        s.cv.notify_all();
        *result = real().close(fd);
        return true;
    }
    // Closing an inotify descriptor ends its watches, so their records go with it.
    bool changed = s.dev_dir_fds.erase(fd) > 0;
    for (auto it = s.watches.begin(); it != s.watches.end();) {
        if (it->first == fd) {
            it = s.watches.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) publish(s);
    return false;
}

bool ioctl_hook(int fd, unsigned long request, void* arg, int* result) {
    if (fd < 0 || g_descs == 0) return false;
    State& s = state();
    // A unique_lock, because a blocking DQBUF has to release it while it waits.
    std::unique_lock<std::mutex> lk(s.mu);
    Desc* d = find_desc(s, fd);
    if (!d) return false;
    std::shared_ptr<Node> keep = d->node;  // a blocking DQBUF may outlive the descriptor
    int r;
    try {
        // The kernel's ioctl takes a 32-bit command, whatever the caller sign-extended.
        r = do_ioctl(s, lk, d, static_cast<uint32_t>(request), arg);
    } catch (const std::bad_alloc&) {
        r = -ENOMEM;
    } catch (...) {
        r = -EIO;
    }
    // Uses `keep` and not d, whose record may have been freed while DQBUF waited.
    log_call(s, *keep, call_of(static_cast<uint32_t>(request)), arg, r);
    if (r < 0) {
        errno = -r;
        *result = -1;
    } else {
        *result = r;
    }
    return true;
}

// Runs on the results of a finished poll. It changes only entries that already reported something
// and leaves them non-zero, so the count poll returned stays right.
void poll_hook(struct pollfd* fds, unsigned long n) {
    for (unsigned long i = 0; i < n; ++i) {
        const int fd = fds[i].fd;
        // v4l2-core answers EPOLLPRI|EPOLLERR|EPOLLHUP for an unregistered node, never EPOLLIN;
        // the dead socket behind the number adds POLLIN, which no kernel would report. A poll
        // that woke on the live descriptor just before it was replaced reports the same.
        if (fds[i].revents && fd >= 0 && fd < kDeadFdTable && g_dead_fd[fd].load())
            fds[i].revents = static_cast<short>(POLLERR | POLLHUP | (fds[i].events & POLLPRI));
    }
}

// Maps a buffer by handing the memfd to the real mmap in place of the node's descriptor. Returns
// false for a descriptor that is not a node's; otherwise *result and errno are set as mmap would.
bool mmap_hook(void* addr, size_t len, int prot, int flags, int fd, off_t offset, void** result) {
    if (fd < 0 || g_descs == 0) return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    Desc* d = find_desc(s, fd);
    if (!d) return false;
    Node& n = *d->node;
    // Counted before the checks, so refused attempts show in the count.
    ++n.calls[FAKE_V4L2_CALL_MMAP];
    int r = 0;
    int type = flags & MAP_TYPE;
    Device* dev = d->dev.get();
    uint32_t idx = 0;
    if (d->dead || d->draining || n.orphan) {
        r = -ENODEV;
    } else if (int e = injected(n, FAKE_V4L2_CALL_MMAP)) {
        r = -e;
    } else if (len == 0 || offset < 0 || uint64_t(offset) % page_size() != 0) {
        r = -EINVAL;  // the kernel's own checks, before the driver sees the call
    } else if (!dev || dev->bufs.empty() || (type != MAP_SHARED && type != MAP_SHARED_VALIDATE) ||
               !(prot & PROT_READ)) {
        r = -EINVAL;  // vb2_mmap: shared, readable mappings of allocated buffers only
    } else {
        r = -EINVAL;
        for (uint32_t i = 0; i < dev->bufs.size(); ++i) {
            // The offset must be the exact start of a buffer, as QUERYBUF reported it.
            if (dev->bufs[i].offset == uint64_t(offset)) {
                idx = i;
                // Whole pages are mapped anyway, so a length up to the rounded-up size is
                // accepted; more would reach into the next buffer.
                r = len <= page_align(dev->length) ? 0 : -EINVAL;
                break;
            }
        }
    }
    if (r == 0) {
        s.maps.reserve(s.maps.size() + 1);  // so recording it cannot fail once it is mapped
        void* p = real().mmap(addr, len, prot, flags, dev->memfd, offset);
        if (p == MAP_FAILED) {
            r = -errno;
        } else {
            ++dev->bufs[idx].mapped;
            // Records the rounded length because the kernel maps whole pages, and munmap_hook
            // compares page ranges.
            s.maps.push_back(Mapping{reinterpret_cast<uintptr_t>(p), page_align(len), d->node,
                                     d->dev, dev->alloc_id, idx});
            publish(s);
            *result = p;
        }
    }
    logf(s, "%s MMAP offset=%lld len=%zu -> %s", n.name.c_str(), static_cast<long long>(offset),
         len, err_name(-r));
    if (r < 0) {
        errno = -r;
        *result = MAP_FAILED;
    }
    return true;
}

// Performs the unmap itself, then drops the records it covers.
int munmap_hook(void* addr, size_t len) {
    if (g_maps == 0) return real().munmap(addr, len);
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    // Done under the lock, so no other thread can have a new buffer mapped at this address and
    // recorded before the old record is removed.
    int r = real().munmap(addr, len);
    if (r != 0) return r;
    uintptr_t lo = reinterpret_cast<uintptr_t>(addr);
    uintptr_t hi = lo + page_align(len);
    bool changed = false;
    for (auto it = s.maps.begin(); it != s.maps.end();) {
        // Only a mapping unmapped whole is gone; a partial unmap leaves it counted.
        if (it->addr >= lo && it->addr + it->len <= hi) {
            ++it->node->calls[FAKE_V4L2_CALL_MUNMAP];
            // The buffer's count goes down only if the instance still exists and has the same
            // allocation; buffers freed since then have no count to correct.
            if (auto dev = it->dev.lock())
                if (dev->alloc_id == it->alloc_id && it->index < dev->bufs.size() &&
                    dev->bufs[it->index].mapped)
                    --dev->bufs[it->index].mapped;
            logf(s, "%s MUNMAP", it->node->name.c_str());
            it = s.maps.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) publish(s);
    return 0;
}

namespace {

// Builds a listing in the order the entries were added, after "." and "..". A node unplugged
// without FAKE_V4L2_UNPLUG_KEEP_NODE is left out.
DirStream snapshot(State& s) {
    DirStream ds;
    auto add = [&](const std::string& name, unsigned char type) {
        dirent64 e{};
        e.d_ino = ++s.inode;
        e.d_off = static_cast<off64_t>(ds.entries.size() + 1);
        e.d_reclen = sizeof(dirent64);
        e.d_type = type;
        snprintf(e.d_name, sizeof e.d_name, "%s", name.c_str());
        ds.entries.push_back(e);
    };
    add(".", DT_DIR);
    add("..", DT_DIR);
    for (const Entry& e : s.entries)
        if (!e.node || e.node->listed) add(e.name, e.type);
    return ds;
}

}  // namespace

// Opens the temporary folder for real, so the caller holds a genuine DIR, and attaches the listing
// that readdir_hook serves in place of its contents.
bool opendir_hook(const char* path, DIR** result) {
    if (!path || !is_dev_dir(path)) return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    ensure_folders(s);
    DIR* dir = real().opendir(s.dev_dir);
    if (dir) {
        s.dirs[dir] = snapshot(s);
        publish(s);
    }
    *result = dir;
    return true;
}

bool fdopendir_hook(int fd, DIR** result) {
    if (g_dirfds == 0) return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    // Only descriptors that open_hook returned for the fake "/dev" are taken over.
    if (!s.dev_dir_fds.count(fd)) return false;
    DIR* dir = real().fdopendir(fd);
    if (dir) {
        s.dev_dir_fds.erase(fd);  // the stream owns the descriptor now
        s.dirs[dir] = snapshot(s);
        publish(s);
    }
    *result = dir;
    return true;
}

bool readdir_hook(DIR* dir, struct dirent64** result) {
    if (g_dirs == 0) return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.dirs.find(dir);
    if (it == s.dirs.end()) return false;
    // The entry handed out lies in the snapshot and stays valid until the stream is rewound or
    // closed; at the end *result is null.
    DirStream& ds = it->second;
    *result = ds.pos < ds.entries.size() ? &ds.entries[ds.pos++] : nullptr;
    return true;
}

bool rewinddir_hook(DIR* dir) {
    if (g_dirs == 0) return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.dirs.find(dir);
    if (it == s.dirs.end()) return false;
    // rewinddir is where a caller expects to see changes, so the listing is taken afresh and
    // starts at its beginning.
    it->second = snapshot(s);
    return true;
}

void closedir_hook(DIR* dir) {
    // Drops only the listing; the stream itself is not closed here.
    if (g_dirs == 0) return;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.dirs.erase(dir)) publish(s);
}

// Returns the temporary folder to watch in place of "/dev" or "/sys/class/video4linux", or null to
// keep the caller's path. The text lasts until the same thread calls again.
const char* watch_redirect(const char* path) {
    if (!path) return nullptr;
    const bool dev = is_dev_dir(path);
    const char* sys = "/sys/class/video4linux";
    size_t k = strlen(sys);
    bool sysfs = strncmp(path, sys, k) == 0;
    // As with "/dev", trailing slashes are allowed and deeper paths are not.
    for (const char* p = path + k; sysfs && *p; ++p)
        if (*p != '/') sysfs = false;
    if (!dev && !sysfs) return nullptr;
    // A copy: a reset may rewrite the folder names while the caller still uses the pointer.
    thread_local char target[PATH_MAX];
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    ensure_folders(s);
    snprintf(target, sizeof target, "%s", dev ? s.dev_dir : s.sys_dir);
    return target;
}

void watch_added(int inotify_fd, int wd) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    // A set, because inotify returns the same watch number when a path is added twice.
    s.watches.insert({inotify_fd, wd});
    publish(s);
}

void watch_removed(int inotify_fd, int wd) {
    if (g_fds == 0) return;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.watches.erase({inotify_fd, wd})) publish(s);
}

}  // namespace fv

// ---- C API -----------------------------------------------------------------------------------

using fv::State;
using fv::Node;

namespace {

// Runs f(node) under the lock; -ENOENT for an unknown node.
template <class F>
int with_node(const char* name, F&& f) {
    // The callback must not call a public function that locks, since the mutex is held and not
    // recursive.
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    Node* n = fv::find_node(s, name);
    if (!n) return -ENOENT;
    try {
        return f(s, *n);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

bool valid_name(const char* name) {
    // Under 256 characters fits dirent64's d_name, and a slash would make the name unreachable
    // through dev_child.
    return name && *name && strlen(name) < 256 && !strchr(name, '/') && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

bool failable(int call) {
    // Failure rules are consulted when a call is answered; munmap and close do not consult them,
    // so a rule for these could never fire.
    return call >= 0 && call < FAKE_V4L2_CALL_COUNT && call != FAKE_V4L2_CALL_MUNMAP &&
           call != FAKE_V4L2_CALL_CLOSE;
}

// Adds a name to the fake "/dev", with a camera behind it or as a plain name that only shows in
// listings.
int add_entry(const char* name, unsigned char type, bool node) {
    if (!valid_name(name)) return -EINVAL;
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    for (const fv::Entry& e : s.entries)
        if (e.name == name) return -EEXIST;
    try {
        fv::Entry e{name, type, nullptr};
        if (node) {
            e.node = std::make_shared<Node>();
            Node& n = *e.node;
            n.name = name;
            static const char kCard[] = "Fake Camera";
            // The length leaves out the terminator; QUERYCAP clears the field first.
            n.card_len = sizeof kCard - 1;
            memcpy(n.card, kCard, n.card_len);
            fv::default_tables(n);
            fake_v4l2_frame_init(&n.frame);
            n.dev = std::make_shared<fv::Device>();
            fv::set_geometry(*n.dev, V4L2_PIX_FMT_YUYV, 640, 480);
        }
        // Before the entry joins the list, since ensure_folders makes a file for each listed entry
        // and this one gets its own below.
        fv::ensure_folders(s);
        s.entries.push_back(std::move(e));
        if (s.folders) fv::create_file(s, name, node);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return 0;
}

}  // namespace

extern "C" {

// Forgets all nodes but not what the program still holds: open descriptors turn dead and stay in
// the table until closed, and mappings stay recorded. Their nodes are marked orphan so that leaks
// can still be counted.
FV_EXPORT void fake_v4l2_reset(void) {
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    for (auto& [fd, d] : s.descs) {
        // The queue is released first, since it needs its owner to take the descriptor out of the
        // stream.
        if (d->dev && d->dev->owner == d.get()) fv::release_queue(s, *d->dev);
        if (!d->dead) fv::to_dead(*d);
        d->node->orphan = true;
    }
    for (fv::Entry& e : s.entries) {
        if (!e.node) continue;
        e.node->orphan = true;
        if (e.node->dev) fv::release_queue(s, *e.node->dev);
        // Descriptors may still hold the old instance; it goes away with the last of them.
        e.node->dev.reset();
    }
    for (fv::Mapping& m : s.maps) m.node->orphan = true;
    s.entries.clear();
    s.watches.clear();  // the kernel drops watches on a removed folder (IN_IGNORED)
    s.log.clear();
    fv::remove_folders(s);
    // Follows the clearing of the entries, so the new folders start empty. They get a new name,
    // and paths returned earlier no longer lead anywhere.
    fv::ensure_folders(s);
    fv::publish(s);
    // Blocked DQBUFs wake to find their descriptor dead, and the driver thread finds no nodes.
    s.cv.notify_all();
    s.driver_cv.notify_all();
}

// Returns 1 if the names the process resolves lead to the fake's wrappers, which is known by the
// bits in probe_seen after a call through each.
FV_EXPORT int fake_v4l2_preloaded(void) {
    // Calls what the process resolves for each name, with arguments that touch nothing.
    auto global = [](const char* name) { return dlsym(RTLD_DEFAULT, name); };
    auto* g_open = reinterpret_cast<int (*)(const char*, int, ...)>(global("open"));
    auto* g_openat = reinterpret_cast<int (*)(int, const char*, int, ...)>(global("openat"));
    auto* g_close = reinterpret_cast<int (*)(int)>(global("close"));
    auto* g_ioctl = reinterpret_cast<int (*)(int, unsigned long, ...)>(global("ioctl"));
    auto* g_mmap = reinterpret_cast<void* (*)(void*, size_t, int, int, int, off_t)>(global("mmap"));
    auto* g_munmap = reinterpret_cast<int (*)(void*, size_t)>(global("munmap"));
    auto* g_opendir = reinterpret_cast<DIR* (*)(const char*)>(global("opendir"));
    auto* g_watch = reinterpret_cast<int (*)(int, const char*, uint32_t)>(global("inotify_add_watch"));
    if (!g_open || !g_openat || !g_close || !g_ioctl || !g_mmap || !g_munmap || !g_opendir ||
        !g_watch)
        return 0;
    // The probe calls are meant to fail and would otherwise leave their errno to the caller.
    const int saved = errno;
    const char* nowhere = "/nonexistent/fake_v4l2-probe";
    fv::probe_seen = 0;
    g_open(nowhere, O_RDONLY);
    g_openat(AT_FDCWD, nowhere, O_RDONLY);
    g_close(-1);
    g_ioctl(-1, 0ul, nullptr);
    g_mmap(nullptr, 0, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    g_munmap(nullptr, 0);
    g_opendir(nowhere);
    g_watch(-1, nowhere, 0);
    const unsigned all = fv::kProbeOpen | fv::kProbeOpenat | fv::kProbeClose | fv::kProbeIoctl |
                         fv::kProbeMmap | fv::kProbeMunmap | fv::kProbeOpendir | fv::kProbeWatch;
    // All of them are required: with a single call going past the fake, descriptors and mappings
    // would be tracked only in part.
    const bool ok = (fv::probe_seen & all) == all;
    errno = saved;
    return ok ? 1 : 0;
}

// Points into the shared state: a later fake_v4l2_reset rewrites the text, so copy it to keep it.
FV_EXPORT const char* fake_v4l2_dev_dir(void) {
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    fv::ensure_folders(s);
    return s.dev_dir;
}

FV_EXPORT const char* fake_v4l2_sysfs_dir(void) {
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    fv::ensure_folders(s);
    return s.sys_dir;
}

FV_EXPORT int fake_v4l2_add_node(const char* name) {
    return add_entry(name, DT_CHR, true);
}

FV_EXPORT int fake_v4l2_add_entry(const char* name, unsigned char d_type) {
    return add_entry(name, d_type, false);
}

// Takes raw bytes, so a name may fill all 32 or hold invalid text. It shows at the next QUERYCAP.
FV_EXPORT int fake_v4l2_set_card(const char* node, const void* card, size_t len) {
    if (len > 32 || (len && !card)) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        memset(n.card, 0, sizeof n.card);
        if (len) memcpy(n.card, card, len);
        n.card_len = len;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_caps(const char* node, uint32_t capabilities, uint32_t device_caps) {
    return with_node(node, [&](State&, Node& n) {
        n.capabilities = capabilities;
        n.device_caps = device_caps;
        return 0;
    });
}

// nth counts from now: 1 fails the next such call, 3 lets two pass first, 0 fails them all until
// cleared. Several rules for one call may be pending together.
FV_EXPORT int fake_v4l2_fail(const char* node, int call, uint32_t nth, int error) {
    if (!failable(call) || error <= 0) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.rules.push_back(fv::FailRule{call, nth, error});
        return 0;
    });
}

FV_EXPORT int fake_v4l2_clear_failures(const char* node) {
    return with_node(node, [&](State&, Node& n) {
        n.rules.clear();
        n.enum_fails.clear();
        return 0;
    });
}

FV_EXPORT int fake_v4l2_enum_fail(const char* node, int call, uint32_t pixelformat, uint32_t width,
                                  uint32_t height, uint32_t index, int error) {
    if ((call != FAKE_V4L2_CALL_ENUM_FRAMESIZES && call != FAKE_V4L2_CALL_ENUM_FRAMEINTERVALS) ||
        error <= 0)
        return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.enum_fails.push_back(fv::EnumFail{call, pixelformat, width, height, index, error});
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_fmt_mode(const char* node, int mode) {
    if (mode != FAKE_V4L2_FMT_NEAREST && mode != FAKE_V4L2_FMT_ACCEPT) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.fmt_mode = mode;
        return 0;
    });
}

// zero_rate_error is the errno for an S_PARM with denominator 0, and 0 means no refusal; the mode
// then decides.
FV_EXPORT int fake_v4l2_set_parm_mode(const char* node, int mode, int zero_rate_error) {
    if ((mode != FAKE_V4L2_PARM_NEAREST && mode != FAKE_V4L2_PARM_ACCEPT) || zero_rate_error < 0)
        return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.parm_mode = mode;
        n.zero_rate_error = zero_rate_error;
        return 0;
    });
}

// An empty list is allowed: ENUM_FMT then ends at once and S_FMT falls back to YUYV. The current
// format of the device is not changed.
FV_EXPORT int fake_v4l2_set_formats(const char* node, const uint32_t* fourccs, size_t count) {
    if (count > 64 || (count && !fourccs)) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.formats.assign(fourccs, fourccs + count);
        return 0;
    });
}

// With no sizes, S_FMT accepts a size as asked within 1 to 16384, and both enumerations end at
// once.
FV_EXPORT int fake_v4l2_clear_tables(const char* node) {
    return with_node(node, [&](State&, Node& n) {
        n.sizes.clear();
        n.intervals.clear();
        return 0;
    });
}

// A discrete size uses a and b as width and height. A range takes minimum, maximum and step of the
// width, then the same of the height.
FV_EXPORT int fake_v4l2_add_size(const char* node, uint32_t pixelformat, uint32_t type,
                                 uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                 uint32_t f) {
    if (type < V4L2_FRMSIZE_TYPE_DISCRETE || type > V4L2_FRMSIZE_TYPE_STEPWISE) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.sizes[pixelformat].push_back(fv::SizeEntry{type, {a, b, c, d, e, f}});
        return 0;
    });
}

// Width and height 0 make the interval apply to sizes without a list of their own. For a range the
// three fractions are the shortest, the longest and the step.
FV_EXPORT int fake_v4l2_add_interval(const char* node, uint32_t pixelformat, uint32_t width,
                                     uint32_t height, uint32_t type, uint32_t num0, uint32_t den0,
                                     uint32_t num1, uint32_t den1, uint32_t num2, uint32_t den2) {
    if (type < V4L2_FRMIVAL_TYPE_DISCRETE || type > V4L2_FRMIVAL_TYPE_STEPWISE) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.intervals[fv::IvalKey{pixelformat, width, height}].push_back(
            fv::IvalEntry{type, {{num0, den0}, {num1, den1}, {num2, den2}}});
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_reqbufs_grant(const char* node, uint32_t grant) {
    if (grant > fv::kMaxGrant) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.grant = grant;
        return 0;
    });
}

// Takes effect at the next REQBUFS; buffers already allocated keep their length.
FV_EXPORT int fake_v4l2_set_buffer_extra(const char* node, int64_t delta) {
    if (delta > INT32_MAX || delta < -int64_t(UINT32_MAX)) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.buffer_extra = delta;
        return 0;
    });
}

FV_EXPORT void fake_v4l2_frame_init(fake_v4l2_frame* frame) {
    if (!frame) return;
    memset(frame, 0, sizeof *frame);
    // The memset would make these 0, which are valid values; -1 means the bytesused is computed
    // and the real index reported.
    frame->bytesused = -1;
    frame->report_index = -1;
}

// Sets what the driver thread and a fake_v4l2_fill without a frame deliver. The data is copied, so
// the caller may free its own; null returns to the pattern.
FV_EXPORT int fake_v4l2_set_frame(const char* node, const fake_v4l2_frame* frame) {
    return with_node(node, [&](State&, Node& n) {
        if (frame) {
            n.frame = *frame;
            const auto* p = static_cast<const uint8_t*>(frame->data);
            n.frame_data.assign(p, p ? p + frame->data_len : p);
        } else {
            fake_v4l2_frame_init(&n.frame);
            n.frame_data.clear();
        }
        n.frame.data = nullptr;  // the copy in frame_data is what the driver uses
        n.frame.data_len = n.frame_data.size();
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_rate(const char* node, double fps) {
    if (std::isnan(fps)) return -EINVAL;
    return with_node(node, [&](State& s, Node& n) {
        n.fps = fps;
        // The thread exists only once a test asks for a rate; with frames filled by hand none is
        // started.
        if (fps != 0) fv::start_driver(s);
        // The new rate counts from now, instead of waiting for a frame due under the old one.
        if (n.dev) n.dev->due_set = false;
        s.driver_cv.notify_all();
        return 0;
    });
}

// Completes one buffer at once, with the given frame or the node's own. The answer is -EAGAIN with
// nothing queued and -EINVAL without a stream.
FV_EXPORT int fake_v4l2_fill(const char* node, const fake_v4l2_frame* frame) {
    return with_node(node, [&](State& s, Node& n) {
        if (!n.plugged || !n.dev) return -ENODEV;
        const fake_v4l2_frame& f = frame ? *frame : n.frame;
        const uint8_t* data = frame ? static_cast<const uint8_t*>(frame->data)
                                    : (n.frame_data.empty() ? nullptr : n.frame_data.data());
        size_t len = frame ? frame->data_len : n.frame_data.size();
        int r = fv::fill(s, n, *n.dev, f, data, len);
        fv::logf(s, "%s fill -> %s", n.name.c_str(), fv::err_name(-r));
        return r;
    });
}

FV_EXPORT int fake_v4l2_unplug(const char* node, int flags) {
    return with_node(node, [&](State& s, Node& n) {
        if (!n.plugged) return -EALREADY;
        fv::unplug_node(s, n, flags);
        fv::logf(s, "%s unplug", n.name.c_str());
        return 0;
    });
}

// Starts a new instance with the default format and no buffers. Descriptors from before the unplug
// stay with the old one; the program has to open the node again.
FV_EXPORT int fake_v4l2_replug(const char* node) {
    return with_node(node, [&](State& s, Node& n) {
        if (n.plugged) return -EALREADY;
        n.dev = std::make_shared<fv::Device>();
        fv::set_geometry(*n.dev, V4L2_PIX_FMT_YUYV, 640, 480);
        n.plugged = true;
        // A node that stayed listed kept its file, so no creation event is raised for it.
        if (!n.listed && s.folders) fv::create_file(s, n.name, true);
        n.listed = true;
        fv::logf(s, "%s replug", n.name.c_str());
        return 0;
    });
}

namespace {

int64_t node_state(const State& s, const Node& n, int what) {
    // A node's device state: the plugged instance, or one still draining after an unplug.
    const fv::Device* dev = n.dev.get();
    if (!dev) {
        // n.dev is empty after an unplug, so the instance is found through the draining
        // descriptor; without one the device values read 0.
        for (const auto& [fd, d] : s.descs)
            if (d->node.get() == &n && d->draining) dev = d->dev.get();
    }
    switch (what) {
        case FAKE_V4L2_OPEN_FDS: {
            int64_t c = 0;
            for (const auto& [fd, d] : s.descs) c += d->node.get() == &n;
            return c;
        }
        case FAKE_V4L2_MAPPINGS: {
            int64_t c = 0;
            for (const fv::Mapping& m : s.maps) c += m.node.get() == &n;
            return c;
        }
        case FAKE_V4L2_BUFFERS: return dev ? int64_t(dev->bufs.size()) : 0;
        case FAKE_V4L2_QUEUED: return dev ? int64_t(dev->queued.size()) : 0;
        case FAKE_V4L2_DONE: return dev ? int64_t(dev->done.size()) : 0;
        case FAKE_V4L2_STREAMING: return dev && dev->streaming ? 1 : 0;
        case FAKE_V4L2_PLUGGED: return n.plugged ? 1 : 0;
        case FAKE_V4L2_FRAMES_FILLED: return int64_t(n.frames_filled);
        case FAKE_V4L2_FRAMES_DROPPED: return int64_t(n.frames_dropped);
        case FAKE_V4L2_FAILURES_INJECTED: return int64_t(n.failures);
        case FAKE_V4L2_LAST_PARM_NUM: return n.last_parm.numerator;
        case FAKE_V4L2_LAST_PARM_DEN: return n.last_parm.denominator;
        case FAKE_V4L2_PARM_NUM: return dev ? dev->tpf.numerator : 0;
        case FAKE_V4L2_PARM_DEN: return dev ? dev->tpf.denominator : 0;
        case FAKE_V4L2_WIDTH: return dev ? dev->width : 0;
        case FAKE_V4L2_HEIGHT: return dev ? dev->height : 0;
        case FAKE_V4L2_PIXELFORMAT: return dev ? dev->pixelformat : 0;
        case FAKE_V4L2_SIZEIMAGE: return dev ? dev->sizeimage : 0;
        case FAKE_V4L2_BUFFER_LENGTH: return dev ? dev->length : 0;
        case FAKE_V4L2_LAST_REQBUFS_COUNT: return n.last_reqbufs;
        case FAKE_V4L2_SEQUENCE: return dev ? dev->sequence : 0;
        default: return -EINVAL;
    }
}

}  // namespace

// Watches and orphans belong to no single node, so `node` is ignored for them. For the others a
// null node gives the sum over all nodes.
FV_EXPORT int64_t fake_v4l2_state(const char* node, int what) {
    if (what < 0 || what >= FAKE_V4L2_STATE_COUNT) return -EINVAL;
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    switch (what) {
        case FAKE_V4L2_WATCHES: return int64_t(s.watches.size());
        case FAKE_V4L2_ORPHAN_FDS: {
            int64_t c = 0;
            for (const auto& [fd, d] : s.descs) c += d->node->orphan;
            return c;
        }
        case FAKE_V4L2_ORPHAN_MAPPINGS: {
            int64_t c = 0;
            for (const fv::Mapping& m : s.maps) c += m.node->orphan;
            return c;
        }
        default: break;
    }
    if (node) {
        Node* n = fv::find_node(s, node);
        return n ? node_state(s, *n, what) : -ENOENT;
    }
    int64_t sum = 0;
    for (const fv::Entry& e : s.entries)
        if (e.node) sum += node_state(s, *e.node, what);
    return sum;
}

// Counts attempts, failed ones included. A null node sums over the present nodes; those forgotten
// by a reset no longer count.
FV_EXPORT int64_t fake_v4l2_calls(const char* node, int call) {
    if (call < 0 || call >= FAKE_V4L2_CALL_COUNT) return -EINVAL;
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (node) {
        Node* n = fv::find_node(s, node);
        return n ? int64_t(n->calls[call]) : -ENOENT;
    }
    int64_t sum = 0;
    for (const fv::Entry& e : s.entries)
        if (e.node) sum += int64_t(e.node->calls[call]);
    return sum;
}

// Returns the full length without the terminator, whatever fits in buf, so a first call with a
// null buffer tells the size to allocate: the length plus 1.
FV_EXPORT size_t fake_v4l2_log(char* buf, size_t size) {
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    std::string all;
    for (const std::string& line : s.log) {
        all += line;
        all += '\n';
    }
    if (buf && size) {
        size_t k = std::min(size - 1, all.size());
        memcpy(buf, all.data(), k);
        buf[k] = 0;
    }
    return all.size();
}

FV_EXPORT void fake_v4l2_pattern_fill(void* buf, size_t len, uint32_t sequence,
                                      uint32_t pixelformat) {
    if (buf) fv::pattern_fill(static_cast<uint8_t*>(buf), len, sequence, pixelformat);
}

FV_EXPORT int64_t fake_v4l2_pattern_check(const void* buf, size_t len, uint32_t* sequence) {
    if (!buf) return 0;
    return fv::pattern_check(static_cast<const uint8_t*>(buf), len, sequence);
}

}  // extern "C"

namespace {

// Leaves no temporary folders behind; a forked child that exits does not remove its parent's.
__attribute__((destructor)) void remove_folders_at_exit() {
    // Reads the pointer instead of calling state(), so a process that did not use the fake does
    // not build it on its way out.
    State* s = fv::g_state.load();
    if (!s) return;
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->folders && s->folders_pid == getpid()) fv::remove_folders(*s);
}

}  // namespace
