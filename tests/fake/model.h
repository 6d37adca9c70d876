// The fake's device model: nodes, the devices plugged in under them, their buffers, the
// descriptors handed out for them, and the one State that holds it all. Every other file of the
// fake works on these types.
//
// Locking: one mutex (State::mu) guards everything here. Hooks take it only after deciding a
// call is (possibly) the fake's; it is never held across a blocking call: a blocking DQBUF waits
// on State::cv, which releases it. pthread_atfork handlers hold it across fork() so a child
// never inherits it locked.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <linux/videodev2.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fake_v4l2.h"
#include "fake_v4l2_internal.h"

namespace fv {

constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t kMetaCapture = V4L2_BUF_TYPE_META_CAPTURE;
// uvcvideo's metadata node: metadata capture and streaming, as device_caps.
constexpr uint32_t kMetaDeviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
// uvcvideo's metadata buffer size (UVC_METADATA_BUF_SIZE).
constexpr uint32_t kMetaBufferSize = 10 * 1024;
constexpr uint32_t kDefaultDeviceCaps = 0x05230005;  // vivid's capture node, measured
constexpr uint32_t kVb2MaxFrame = 32;                // VB2_MAX_FRAME in Linux 6.1
constexpr uint32_t kMaxGrant = 256;
constexpr uint32_t kMaxDimension = 16384;
constexpr size_t kLogLimit = 4096;
constexpr uint32_t kMaxPlanes = 3;  // YUV420M's

// The names the log and the failure rules use, indexed by FAKE_V4L2_CALL_*.
extern const char* const kCallNames[FAKE_V4L2_CALL_COUNT];

struct SizeEntry {
    uint32_t type;
    uint32_t v[6];  // discrete: w, h; else min_w, max_w, step_w, min_h, max_h, step_h
};

struct IvalEntry {
    uint32_t type;
    v4l2_fract f[3];  // discrete: f[0]; else min, max, step
};

struct IvalKey {
    uint32_t fourcc, width, height;
    bool operator<(const IvalKey& o) const {
        return std::tie(fourcc, width, height) < std::tie(o.fourcc, o.width, o.height);
    }
};

struct EnumFail {
    int call;
    uint32_t fourcc, width, height, index;
    int error;
};

struct FailRule {
    int call;
    uint32_t remaining;  // 0: every call
    int error;
};

struct Buffer {
    enum class St { Dequeued, Queued, Done };
    St st = St::Dequeued;
    uint32_t offset = 0;
    uint32_t bytesused = 0;
    uint32_t flags = 0;  // extra flags of the last fill (e.g. V4L2_BUF_FLAG_ERROR)
    timeval ts{};
    uint32_t sequence = 0;
    int64_t report_index = -1;
    uint32_t mapped = 0;                     // live user mappings
    uint32_t plane_offset[kMaxPlanes] = {};  // each plane's mem_offset; [0] is `offset`
};

struct Desc;

// One control of a node, as configured (controls.h answers from it).
struct CtrlDef {
    fake_v4l2_control cfg{};  // cfg.name is null: `name` holds it
    std::string name;
    std::string default_string;
    std::map<uint32_t, std::string> menu_names;  // a menu's entries
    std::map<uint32_t, int64_t> menu_values;     // an integer menu's entries
};

// One plugged instance of a node: what a driver keeps per device. A replug makes a fresh one, so
// descriptors of the old instance keep talking to the old, dead state.
struct Device {
    uint32_t pixelformat = V4L2_PIX_FMT_YUYV;
    uint32_t width = 640, height = 480, bytesperline = 0, sizeimage = 0;
    uint32_t row_padding = 0;  // bytes after each row's image bytes, in every plane
    uint32_t field = V4L2_FIELD_NONE;
    // Memory planes of the format (NV12M 2, YUV420M 3, else 1), each plane's line length, image
    // size and buffer length; plane 0's are bytesperline, sizeimage and length.
    uint32_t num_planes = 1;
    uint32_t plane_bpl[kMaxPlanes] = {}, plane_size[kMaxPlanes] = {}, plane_length[kMaxPlanes] = {};
    uint32_t data_offset = 0;  // bytes before each plane's image, taken at REQBUFS
    v4l2_fract tpf{1, 5};      // vivid's default rate, measured
    std::vector<Buffer> bufs;
    uint32_t length = 0;
    uint64_t alloc_id = 0;  // tells a mapping of freed buffers from one of their successors
    std::deque<uint32_t> queued, done;
    int memfd = -1;
    uint8_t* mem = nullptr;
    size_t mem_len = 0;
    bool streaming = false;
    uint32_t sequence = 0;
    bool queue_error = false;  // vb2's q->error: DQBUF and QBUF answer EIO until STREAMOFF
    Desc* owner = nullptr;     // the file that allocated the buffers, as vb2's queue owner
    std::chrono::steady_clock::time_point next_due{};
    bool due_set = false;
    // Controls set since the plug (the rest hold their defaults); a button's entry counts presses.
    std::map<uint32_t, int64_t> ctrl_values;
    std::map<uint32_t, std::string> ctrl_strings;
};

struct Node {
    std::string name;
    bool plugged = true;
    bool listed = true;   // in "/dev"; a disconnected node stays listed while unplugged
    bool orphan = false;  // forgotten by a reset; its descriptors are dead
    // Disconnected by vivid's control: back once the last descriptor of the node is closed.
    bool revive_on_last_close = false;
    uint8_t card[32] = {};
    size_t card_len = 0;
    std::string driver = "fake_v4l2";
    std::string bus_info;                     // empty: platform:fake-<name>
    std::vector<std::string> identity_links;  // made by set_usb_identity, removed by the next one
    std::vector<CtrlDef> ctrls;               // by id
    uint32_t capabilities = kDefaultDeviceCaps | V4L2_CAP_DEVICE_CAPS;
    uint32_t device_caps = kDefaultDeviceCaps;
    int fmt_mode = FAKE_V4L2_FMT_NEAREST;
    int parm_mode = FAKE_V4L2_PARM_NEAREST;
    int zero_rate_error = 0;
    uint32_t grant = 0;
    int64_t buffer_extra = 0;
    uint32_t row_padding = 0;  // taken by the next S_FMT
    uint32_t field = V4L2_FIELD_NONE;
    uint32_t data_offset = 0;  // taken by the next REQBUFS
    int64_t plane_bytesused[kMaxPlanes] = {-1, -1, -1},
            plane_data_offset[kMaxPlanes] = {-1, -1, -1};
    uint32_t fmt_planes = 0, dqbuf_planes = 0;
    std::vector<uint32_t> formats{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12};
    std::map<uint32_t, std::vector<SizeEntry>> sizes;
    std::map<IvalKey, std::vector<IvalEntry>> intervals;
    std::vector<EnumFail> enum_fails;
    std::vector<FailRule> rules;
    double fps = 0;
    fake_v4l2_frame frame{};
    std::vector<uint8_t> frame_data;
    // Payloads that frames without bytes of their own take in turn, each its own bytesused.
    std::vector<std::vector<uint8_t>> payloads;
    size_t next_payload = 0;
    std::shared_ptr<Device> dev;  // null while unplugged
    uint64_t calls[FAKE_V4L2_CALL_COUNT] = {};
    uint64_t frames_filled = 0, frames_dropped = 0, failures = 0;
    v4l2_fract last_parm{0, 0};
    uint32_t last_reqbufs = 0;
    // fake_v4l2_hold: the call kind armed (-1: none), for how long, and whether a caller waits
    // in it now.
    int hold_call = -1;
    uint32_t hold_ms = 0;
    bool holding = false;
    // Where set_usb put the node: its USB device folder (below sys/) and interface.
    std::string usb_devices_rel, usb_interface;
    // A metadata capture node (fake_v4l2_add_meta_node): the video node whose frames it
    // describes, the payloads its next buffers take, frames it gives no buffer, and how far its
    // sequence numbers lie from the video's.
    bool meta = false;
    std::string meta_for;
    std::deque<std::vector<uint8_t>> meta_payloads;
    uint32_t meta_skip = 0;
    int32_t meta_skew = 0;
};

enum class Backing { Idle, Stream, Dead };

struct Desc {
    int fd = -1;
    uint64_t serial = 0;
    std::shared_ptr<Node> node;
    std::shared_ptr<Device> dev;  // the instance this descriptor was opened on
    Backing backing = Backing::Idle;
    int peer = -1;  // P of the stream backing
    bool token = false;
    bool dead = false;
    bool draining = false;
};

struct Mapping {
    uintptr_t addr;
    size_t len;
    std::shared_ptr<Node> node;
    std::weak_ptr<Device> dev;
    uint64_t alloc_id;
    uint32_t index;
};

struct DirStream {
    std::vector<dirent64> entries;
    size_t pos = 0;
};

struct Entry {
    std::string name;
    unsigned char type;
    std::shared_ptr<Node> node;  // null for a listed name that is not a fake node
};

struct State {
    std::mutex mu;
    std::condition_variable cv;         // blocking DQBUF waiters
    std::condition_variable driver_cv;  // the driver thread
    std::condition_variable hold_cv;    // callers held by fake_v4l2_hold, and who waits for them
    std::vector<Entry> entries;
    std::unordered_map<int, std::unique_ptr<Desc>> descs;
    std::vector<Mapping> maps;
    std::unordered_map<DIR*, DirStream> dirs;
    std::set<int> dev_dir_fds;
    std::set<std::pair<int, int>> watches;
    std::deque<std::string> log;
    char base[PATH_MAX - 64] = {};  // room for the subfolder names
    char dev_dir[PATH_MAX] = {};
    char sys_dir[PATH_MAX] = {};
    bool folders = false;
    pid_t folders_pid = 0;
    bool driver_running = false;
    uint64_t next_serial = 1;
    uint64_t next_alloc = 1;
    uint64_t inode = 1000;
};

// Counts mirrored outside the lock so that the many close()/munmap()/readdir() calls of a
// process that concern no fake object never touch the mutex.
extern std::atomic<State*> g_state;
extern std::atomic<size_t> g_fds;  // descs + dev_dir_fds + watches
extern std::atomic<size_t> g_descs;
extern std::atomic<size_t> g_maps;
extern std::atomic<size_t> g_dirs;
extern std::atomic<size_t> g_dirfds;

// Which descriptors stand for an unplugged node, readable without the mutex: poll_hook runs
// inside the caller's poll(), where ThreadSanitizer does not see locks taken (it ignores
// interceptors during blocking calls) and where a report it prints would need the mutex for the
// mmap of its symbolizer. Descriptors above the table are left as the socket reports them.
constexpr int kDeadFdTable = 1 << 16;
extern std::atomic<bool> g_dead_fd[kDeadFdTable];

void mark_dead_fd(int fd, bool dead);
// Brings the counts above up to date; call after any change to the collections they mirror.
void publish(State& s);
// The one State, made on first use and never destroyed.
State& state();

size_t page_size();
uint64_t page_align(uint64_t n);
timeval monotonic_now();
const char* err_name(int e);
std::string fourcc_str(uint32_t f);
void logf(State& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

Node* find_node(State& s, const char* name);
// V4L2_BUF_TYPE_META_CAPTURE for a metadata node, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE for a
// multi-planar node, else V4L2_BUF_TYPE_VIDEO_CAPTURE.
uint32_t buffer_type(const Node& n);
uint32_t format_planes(uint32_t fourcc);
Desc* find_desc(State& s, int fd);
// The error of a failure rule that fires on this call, or 0.
int injected(Node& n, int call);

}  // namespace fv
