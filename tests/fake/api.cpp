// The C API of fake_v4l2.h: configures the fake and reports what it saw, under the fake's lock.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <string>

#include "backing.h"
#include "folders.h"
#include "controls.h"
#include "formats.h"
#include "identity.h"
#include "model.h"
#include "pattern.h"
#include "queue.h"

using fv::Node;
using fv::State;

namespace {

// Runs f(node) under the lock; -ENOENT for an unknown node.
template <class F>
int with_node(const char* name, F&& f) {
    // The lock is held for the whole of f, so f may use the Node reference freely but must not
    // call another function here that takes s.mu: std::mutex is not recursive and the thread would
    // deadlock on itself. Whatever f returns goes back to the C caller unchanged.
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    Node* n = fv::find_node(s, name);
    if (!n) return -ENOENT;
    // Many callbacks grow vectors, maps or strings. An exception must not leave through the C API,
    // so running out of memory becomes an error code like the others.
    try {
        return f(s, *n);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

// The name becomes one file in the fake's folder, so it must be a single path component: no slash,
// neither of the two dot entries, and at most 255 bytes, the usual Linux limit. The null and empty
// tests come first because strlen and strcmp need a real string.
bool valid_name(const char* name) {
    return name && *name && strlen(name) < 256 && !strchr(name, '/') && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

// Tells which call numbers may carry a failure rule. The range test also keeps the number inside 0
// to FAKE_V4L2_CALL_COUNT - 1, the same bounds fake_v4l2_calls uses before it indexes the calls
// array.
bool failable(int call) {
    return call >= 0 && call < FAKE_V4L2_CALL_COUNT && call != FAKE_V4L2_CALL_MUNMAP &&
           call != FAKE_V4L2_CALL_CLOSE;
}

// Shared by plain entries and device nodes. A plain entry keeps a null node pointer, which is why
// the loops over s.entries elsewhere test e.node before using it. A device node starts out plugged
// in to a fresh Device with default tables and 640x480 YUYV, so it is usable without further
// setup.
int add_entry(const char* name, unsigned char type, bool node) {
    if (!valid_name(name)) return -EINVAL;
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    // Names are unique across both kinds of entry, so a device node cannot reuse the name of a
    // plain one.
    for (const fv::Entry& e : s.entries)
        if (e.name == name) return -EEXIST;
    try {
        fv::Entry e{name, type, nullptr};
        if (node) {
            e.node = std::make_shared<Node>();
            Node& n = *e.node;
            n.name = name;
            static const char kCard[] = "Fake Camera";
            // The array holds 12 bytes with its terminator, so card_len is 11. The length is kept
            // separately because a card need not end in a zero byte.
            n.card_len = sizeof kCard - 1;
            memcpy(n.card, kCard, n.card_len);
            fv::default_tables(n);
            fake_v4l2_frame_init(&n.frame);
            n.dev = std::make_shared<fv::Device>();
            fv::set_geometry(*n.dev, V4L2_PIX_FMT_YUYV, 640, 480);
        }
        fv::ensure_folders(s);
        s.entries.push_back(std::move(e));
        // The file is made only when folders exist after ensure_folders; the entry itself is
        // listed either way.
        if (s.folders) fv::create_file(s, name, node);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return 0;
}

}  // namespace

extern "C" {

// Returns the fake to an empty state while descriptors and mappings may still be open in the
// process. Those are not closed: their nodes are marked orphan, so the orphan counts of
// fake_v4l2_state can still report them after the entries are gone. The steps run from descriptors
// to nodes to shared state, and waiters are woken last.
FV_EXPORT void fake_v4l2_reset(void) {
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    for (auto& [fd, d] : s.descs) {
        // Only the descriptor that owns the queue releases it here, so other descriptors on the
        // same device don't release it again. This comes before to_dead, while the descriptor
        // still has its device.
        if (d->dev && d->dev->owner == d.get()) fv::release_queue(s, *d->dev);
        if (!d->dead) fv::to_dead(*d);
        d->node->orphan = true;
    }
    for (fv::Entry& e : s.entries) {
        // Nodes with no open descriptor were not reached by the loop above, so their queues are
        // released here before the device reference is dropped.
        if (!e.node) continue;
        e.node->orphan = true;
        if (e.node->dev) fv::release_queue(s, *e.node->dev);
        e.node->dev.reset();
    }
    // A mapping can be the last thing that refers to a node, as when its descriptor is closed and
    // its entry is gone, so mappings need their own pass.
    for (fv::Mapping& m : s.maps) m.node->orphan = true;
    for (fv::Entry& e : s.entries)
        if (e.node) e.node->holding = false;
    // Must come after the loops above, which reach the nodes through these entries.
    s.entries.clear();
    s.watches.clear();  // the kernel drops watches on a removed folder (IN_IGNORED)
    s.log.clear();
    fv::fail_thread_start(0, 0);
    // Removing and then ensuring the folders gives the next test empty ones, without files left
    // from the entries just cleared.
    fv::remove_folders(s);
    fv::ensure_folders(s);
    fv::publish(s);
    // All three condition variables are notified because different threads sleep on each: callers
    // blocked in the fake, the driver thread, and those waiting on a hold. They run once the lock
    // is released and then see the cleared state.
    s.cv.notify_all();
    s.driver_cv.notify_all();
    s.hold_cv.notify_all();
}

// Checks that the fake's versions of the system calls are the ones the process really reaches.
// Each probed function is looked up as the dynamic linker would resolve it and called once; the
// fake's versions leave a bit in probe_seen. The result is 1 only if all eight bits appear, so a
// single call still going to libc gives 0.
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
    auto* g_watch =
        reinterpret_cast<int (*)(int, const char*, uint32_t)>(global("inotify_add_watch"));
    // A name that does not resolve cannot be probed, and calling through a null pointer would
    // crash, so the answer is already no.
    if (!g_open || !g_openat || !g_close || !g_ioctl || !g_mmap || !g_munmap || !g_opendir ||
        !g_watch)
        return 0;
    // The probes fail on purpose and overwrite errno, so the caller's value is kept and put back
    // at the end.
    const int saved = errno;
    const char* nowhere = "/nonexistent/fake_v4l2-probe";
    // Cleared first so that bits from an earlier probe cannot make this one pass.
    fv::probe_seen = 0;
    g_open(nowhere, O_RDONLY);
    g_openat(AT_FDCWD, nowhere, O_RDONLY);
    g_close(-1);
    g_ioctl(-1, 0ul, nullptr);
    // A length of zero makes a real mmap or munmap fail with EINVAL, so nothing is mapped or
    // unmapped even when the call reaches the kernel.
    g_mmap(nullptr, 0, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    g_munmap(nullptr, 0);
    g_opendir(nowhere);
    g_watch(-1, nowhere, 0);
    const unsigned all = fv::kProbeOpen | fv::kProbeOpenat | fv::kProbeClose | fv::kProbeIoctl |
                         fv::kProbeMmap | fv::kProbeMunmap | fv::kProbeOpendir | fv::kProbeWatch;
    // Compares against the full mask instead of testing for nonzero: seven bits out of eight must
    // still count as failure.
    const bool ok = (fv::probe_seen & all) == all;
    errno = saved;
    return ok ? 1 : 0;
}

FV_EXPORT const char* fake_v4l2_dev_dir(void) {
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    // The folders may not exist yet if no entry was added, so they are ensured before the path is
    // handed out. fake_v4l2_reset removes and remakes them, so a caller should ask for the path
    // again after a reset.
    fv::ensure_folders(s);
    return s.dev_dir;
}

FV_EXPORT const char* fake_v4l2_sysfs_dir(void) {
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    fv::ensure_folders(s);
    return s.sys_dir;
}

FV_EXPORT int fake_v4l2_add_node(const char* name) { return add_entry(name, DT_CHR, true); }

FV_EXPORT int fake_v4l2_add_entry(const char* name, unsigned char d_type) {
    return add_entry(name, d_type, false);
}

FV_EXPORT int fake_v4l2_set_card(const char* node, const void* card, size_t len) {
    // All 32 bytes may be used, which leaves no room for a terminator; that matches the card field
    // of v4l2_capability. A null card is accepted only with length 0, which gives an empty card.
    if (len > 32 || (len && !card)) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        // Clearing first removes the tail of a longer earlier card: after "Fake Camera", setting
        // "AB" must not leave "ke Camera" behind it.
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

FV_EXPORT int fake_v4l2_set_bus_info(const char* node, const char* driver, const char* bus_info) {
    // A null pointer means leave that string as it is, so either one can be changed alone. The
    // bus_info limit of 31 leaves room for the terminator in the 32-byte field of v4l2_capability.
    if ((driver && strlen(driver) > 31) || (bus_info && strlen(bus_info) > 31)) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        if (driver) n.driver = driver;
        if (bus_info) n.bus_info = bus_info;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_usb(const char* node, uint16_t vendor_id, uint16_t product_id,
                                const char* serial, const char* port, uint32_t interface_number) {
    // Port and serial may not contain a slash, and the interface number must fit the one byte that
    // USB gives it. The serial may be null, while the port is required.
    if (!port || !*port || strlen(port) > 12 || strchr(port, '/') || interface_number > 255 ||
        (serial && (strlen(serial) > 255 || strchr(serial, '/'))))
        return -EINVAL;
    return with_node(node, [&](State& s, Node& n) {
        return fv::set_usb_identity(s, n, vendor_id, product_id, serial, port, interface_number);
    });
}

FV_EXPORT int fake_v4l2_add_meta_node(const char* name, const char* video) {
    if (!video) return -EINVAL;
    // add_entry takes and releases the lock itself, so the pairing below runs in a second locked
    // section. Calling it from inside with_node would deadlock.
    if (const int r = add_entry(name, DT_CHR, true); r != 0) return r;
    return with_node(name, [&](State& s, Node& m) {
        Node* v = fv::find_node(s, video);
        // The partner must already exist and must be a video node: one metadata node cannot be
        // attached to another.
        if (!v || v->meta) return -EINVAL;
        if (const int r = fv::set_meta_identity(s, m, *v); r != 0) return r;
        m.meta = true;
        m.meta_for = v->name;
        // add_entry gave this node the defaults of a camera. From here on they are replaced:
        // metadata capabilities, one metadata format, no frame sizes or intervals, and a fixed
        // buffer size in place of the one worked out for 640x480 YUYV.
        m.capabilities = fv::kMetaDeviceCaps | V4L2_CAP_DEVICE_CAPS;
        m.device_caps = fv::kMetaDeviceCaps;
        m.formats = {V4L2_META_FMT_UVC};
        m.sizes.clear();
        m.intervals.clear();
        if (m.dev) m.dev->sizeimage = fv::kMetaBufferSize;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_meta_payloads(const char* node, const void* const* data,
                                          const size_t* lens, size_t count) {
    if (count && (!data || !lens)) return -EINVAL;
    // Every pointer is checked before any payload is stored, so a bad array changes nothing. A
    // null pointer is fine when its length is 0 and gives an empty payload.
    for (size_t i = 0; i < count; ++i)
        if (lens[i] && !data[i]) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        if (!n.meta) return -EINVAL;
        // Payloads are copied and added after those already present, so repeated calls build one
        // longer list. This differs from fake_v4l2_set_payloads, which replaces its list.
        for (size_t i = 0; i < count; ++i) {
            const auto* p = static_cast<const uint8_t*>(data[i]);
            n.meta_payloads.emplace_back(p, p + lens[i]);
        }
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_meta_rule(const char* node, uint32_t skip, int32_t skew) {
    return with_node(node, [&](State&, Node& n) {
        if (!n.meta) return -EINVAL;
        n.meta_skip = skip;
        n.meta_skew = skew;
        return 0;
    });
}

// Gives a caller a known starting point before it fills in the fields it cares about. Step and
// elems start at 1 because a plain control moves in steps of one and holds a single element.
FV_EXPORT void fake_v4l2_control_init(fake_v4l2_control* control) {
    if (!control) return;
    memset(control, 0, sizeof *control);
    control->step = 1;
    control->elems = 1;
}

FV_EXPORT int fake_v4l2_add_control(const char* node, const fake_v4l2_control* control) {
    if (!control) return -EINVAL;
    return with_node(node, [&](State&, Node& n) { return fv::add_ctrl(n, *control); });
}

FV_EXPORT int fake_v4l2_add_menu_entry(const char* node, uint32_t id, uint32_t index,
                                       const char* name, int64_t value) {
    return with_node(node, [&](State&, Node& n) {
        // find_ctrl returns a pointer to const, but the control belongs to this node, which is not
        // const and is locked, so casting the const away to edit its menu is valid.
        fv::CtrlDef* c = const_cast<fv::CtrlDef*>(fv::find_ctrl(n, id));
        if (!c) return -EINVAL;
        // A menu control uses only the name and an integer menu only the value. A menu control
        // with a null name, or one of 32 characters or more, fails this test, fails the next one
        // too, and ends in -EINVAL. Adding an index twice overwrites the first entry.
        if (c->cfg.type == V4L2_CTRL_TYPE_MENU && name && strlen(name) < 32)
            c->menu_names[index] = name;
        else if (c->cfg.type == V4L2_CTRL_TYPE_INTEGER_MENU)
            c->menu_values[index] = value;
        else
            return -EINVAL;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_add_camera_controls(const char* node) {
    return with_node(node, [&](State&, Node& n) { return fv::add_camera_controls(n); });
}

namespace {

// The device instance a node's controls live on: the plugged one.
fv::Device* control_device(Node& n) { return n.dev.get(); }

}  // namespace

FV_EXPORT int fake_v4l2_control_value(const char* node, uint32_t id, int64_t* value) {
    return with_node(node, [&](State&, Node& n) {
        const fv::CtrlDef* c = fv::find_ctrl(n, id);
        fv::Device* dev = control_device(n);
        // The control's definition lives on the node and its value on the device. Bad arguments
        // are therefore reported as -EINVAL even while unplugged, and -ENODEV means the control
        // exists but has no device to hold a value.
        if (!c || !value || c->cfg.type == V4L2_CTRL_TYPE_STRING) return -EINVAL;
        if (!dev) return -ENODEV;
        *value = c->cfg.type == V4L2_CTRL_TYPE_BUTTON
                     ? (dev->ctrl_values.count(id) ? dev->ctrl_values[id] : 0)
                     : fv::ctrl_value(*dev, *c);
        return 0;
    });
}

FV_EXPORT int fake_v4l2_control_string(const char* node, uint32_t id, char* buf, size_t size) {
    return with_node(node, [&](State&, Node& n) {
        const fv::CtrlDef* c = fv::find_ctrl(n, id);
        fv::Device* dev = control_device(n);
        if (!c || !buf || c->cfg.type != V4L2_CTRL_TYPE_STRING) return -EINVAL;
        if (!dev) return -ENODEV;
        const std::string v = fv::ctrl_string(*dev, *c);
        // The terminator counts: "abc" needs a buffer of 4. A short buffer is refused with -ENOSPC
        // and left untouched, so a caller never gets a cut-off string.
        if (v.size() + 1 > size) return -ENOSPC;
        memcpy(buf, v.c_str(), v.size() + 1);
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_control_value(const char* node, uint32_t id, int64_t value) {
    return with_node(node, [&](State&, Node& n) {
        const fv::CtrlDef* c = fv::find_ctrl(n, id);
        fv::Device* dev = control_device(n);
        if (!c || c->cfg.type == V4L2_CTRL_TYPE_STRING) return -EINVAL;
        if (!dev) return -ENODEV;
        // The value is stored as given, with no check here against the control's range or step.
        dev->ctrl_values[id] = value;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_fail(const char* node, int call, uint32_t nth, int error) {
    // The error is a positive errno value, so 0 and negatives are refused. Rules are appended, so
    // several can be active on one node until fake_v4l2_clear_failures removes them.
    if (!failable(call) || error <= 0) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.rules.push_back(fv::FailRule{call, nth, error});
        return 0;
    });
}

FV_EXPORT int fake_v4l2_hold(const char* node, int call, uint32_t timeout_ms) {
    // The first test relies on the numeric order of the call constants: anything numbered below
    // QUERYCAP cannot be held.
    if (call < FAKE_V4L2_CALL_QUERYCAP || call >= FAKE_V4L2_CALL_COUNT ||
        call == FAKE_V4L2_CALL_MMAP || call == FAKE_V4L2_CALL_MUNMAP ||
        call == FAKE_V4L2_CALL_CLOSE)
        return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        // A node has one hold setting, so a second call replaces the first.
        n.hold_call = call;
        n.hold_ms = timeout_ms;
        return 0;
    });
}

// Returns 1 once a call is being held, 0 on timeout and -ENOENT if the node is unknown or
// disappears. It cannot use with_node, because the wait has to release the lock for the held call
// to arrive.
FV_EXPORT int fake_v4l2_wait_held(const char* node, int timeout_ms) {
    State& s = fv::state();
    std::unique_lock<std::mutex> lk(s.mu);
    Node* n = fv::find_node(s, node);
    if (!n) return -ENOENT;
    const bool held = s.hold_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        // The lock is free during the wait, and a reset may remove the node meanwhile, so the
        // pointer is looked up afresh on each wake-up instead of being reused. A missing node also
        // ends the wait, and the test after it turns that into -ENOENT.
        n = fv::find_node(s, node);
        return !n || n->holding;
    });
    if (!n) return -ENOENT;
    return held ? 1 : 0;
}

FV_EXPORT int fake_v4l2_held(const char* node) {
    return with_node(node, [&](State&, Node& n) { return n.holding ? 1 : 0; });
}

FV_EXPORT int fake_v4l2_let_go(const char* node) {
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    Node* n = fv::find_node(s, node);
    if (!n) return -ENOENT;
    // The old state is read before it is cleared, so the caller learns whether a call was really
    // being held. Setting hold_call to -1, which no call number uses, also disarms a hold that has
    // not caught anything yet.
    const int was = n->holding ? 1 : 0;
    n->hold_call = -1;
    n->holding = false;
    s.hold_cv.notify_all();
    return was;
}

FV_EXPORT int fake_v4l2_clear_failures(const char* node) {
    return with_node(node, [&](State&, Node& n) {
        // Clears both the counted rules and the enumeration failures. A hold is separate and stays
        // until fake_v4l2_let_go.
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

FV_EXPORT int fake_v4l2_set_parm_mode(const char* node, int mode, int zero_rate_error) {
    if ((mode != FAKE_V4L2_PARM_NEAREST && mode != FAKE_V4L2_PARM_ACCEPT) || zero_rate_error < 0)
        return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.parm_mode = mode;
        n.zero_rate_error = zero_rate_error;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_formats(const char* node, const uint32_t* fourccs, size_t count) {
    if (count > 64 || (count && !fourccs)) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        // Replaces the whole list; a count of 0 leaves the node with no formats. The size and
        // interval tables are kept separately and are not changed here.
        n.formats.assign(fourccs, fourccs + count);
        return 0;
    });
}

FV_EXPORT int fake_v4l2_clear_tables(const char* node) {
    return with_node(node, [&](State&, Node& n) {
        n.sizes.clear();
        n.intervals.clear();
        return 0;
    });
}

FV_EXPORT int fake_v4l2_add_size(const char* node, uint32_t pixelformat, uint32_t type, uint32_t a,
                                 uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
    // The V4L2 size types are consecutive, from discrete to stepwise, so a range test covers all
    // three.
    if (type < V4L2_FRMSIZE_TYPE_DISCRETE || type > V4L2_FRMSIZE_TYPE_STEPWISE) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.sizes[pixelformat].push_back(fv::SizeEntry{type, {a, b, c, d, e, f}});
        return 0;
    });
}

FV_EXPORT int fake_v4l2_add_interval(const char* node, uint32_t pixelformat, uint32_t width,
                                     uint32_t height, uint32_t type, uint32_t num0, uint32_t den0,
                                     uint32_t num1, uint32_t den1, uint32_t num2, uint32_t den2) {
    if (type < V4L2_FRMIVAL_TYPE_DISCRETE || type > V4L2_FRMIVAL_TYPE_STEPWISE) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        // Intervals are filed under the exact format, width and height. The first one for a key
        // creates its list and later ones are added in call order.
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

FV_EXPORT int fake_v4l2_set_buffer_extra(const char* node, int64_t delta) {
    // The cast to int64_t must come before the minus sign. Negating UINT32_MAX as an unsigned
    // value would give 1, while this gives the intended lower bound of -4294967295.
    if (delta > INT32_MAX || delta < -int64_t(UINT32_MAX)) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.buffer_extra = delta;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_row_padding(const char* node, uint32_t bytes) {
    if (bytes > 4096) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.row_padding = bytes;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_data_offset(const char* node, uint32_t bytes) {
    if (bytes > 65536) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.data_offset = bytes;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_plane_answer(const char* node, uint32_t plane, int64_t bytesused,
                                         int64_t data_offset) {
    if (plane >= fv::kMaxPlanes) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.plane_bytesused[plane] = bytesused;
        n.plane_data_offset[plane] = data_offset;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_plane_counts(const char* node, uint32_t fmt_planes,
                                         uint32_t dqbuf_planes) {
    // The two limits differ: the format count stays within VIDEO_MAX_PLANES, while the dequeue
    // count may go up to 255 and so can exceed what V4L2 allows.
    if (fmt_planes > VIDEO_MAX_PLANES || dqbuf_planes > 255) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.fmt_planes = fmt_planes;
        n.dqbuf_planes = dqbuf_planes;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_field(const char* node, uint32_t field) {
    // Accepts the field values from V4L2_FIELD_ANY (0) up to ALTERNATE (7); the two interlaced
    // variants numbered after it are refused.
    if (field > V4L2_FIELD_ALTERNATE) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        n.field = field;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_fail_thread_start(uint32_t nth, int error) {
    if (error < 0 || (error > 0 && nth == 0)) return -EINVAL;
    // An error of 0 switches the failure off whatever nth is, passing the same pair of zeros that
    // fake_v4l2_reset uses. With a real error, nth must be at least 1.
    fv::fail_thread_start(error ? nth : 0, error);
    return 0;
}

FV_EXPORT void fake_v4l2_frame_init(fake_v4l2_frame* frame) {
    if (!frame) return;
    memset(frame, 0, sizeof *frame);
    // Zero would be a usable value for both fields, an empty frame and buffer index 0, so the
    // defaults are -1 instead.
    frame->bytesused = -1;
    frame->report_index = -1;
}

FV_EXPORT int fake_v4l2_set_frame(const char* node, const fake_v4l2_frame* frame) {
    return with_node(node, [&](State&, Node& n) {
        if (frame) {
            n.frame = *frame;
            // The bytes are copied, so the caller may free or reuse its buffer after the call. A
            // null data pointer gives an empty copy whatever data_len says, and a null frame
            // restores the defaults.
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
    // NaN compares unequal to 0, so without this check it would start the driver with a
    // meaningless rate.
    if (std::isnan(fps)) return -EINVAL;
    return with_node(node, [&](State& s, Node& n) {
        n.fps = fps;
        if (fps != 0) fv::start_driver(s);
        if (n.dev) n.dev->due_set = false;
        // The driver thread may be asleep on this condition variable, so it is woken to take
        // notice of the new rate.
        s.driver_cv.notify_all();
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_payloads(const char* node, const void* const* data, const size_t* lens,
                                     size_t count) {
    if (count > 0 && (!data || !lens)) return -EINVAL;
    return with_node(node, [&](State&, Node& n) {
        // The new list is built on the side and moved in only when complete. A bad pointer or a
        // failed allocation halfway leaves the old payloads and position in place.
        std::vector<std::vector<uint8_t>> payloads(count);
        for (size_t i = 0; i < count; ++i) {
            const auto* p = static_cast<const uint8_t*>(data[i]);
            if (!p && lens[i] > 0) return -EINVAL;
            payloads[i].assign(p, p + lens[i]);
        }
        n.payloads = std::move(payloads);
        // The position belongs to the old list and could lie beyond the end of a shorter new one,
        // so playback restarts at the first payload.
        n.next_payload = 0;
        return 0;
    });
}

FV_EXPORT int fake_v4l2_set_sequence(const char* node, uint32_t sequence) {
    return with_node(node, [&](State& s, Node& n) {
        if (!n.plugged || !n.dev) return -ENODEV;
        // The counter can be set only on a running stream; before that the call gives -EINVAL.
        if (!n.dev->streaming) return -EINVAL;
        n.dev->sequence = sequence;
        fv::logf(s, "%s sequence %u", n.name.c_str(), sequence);
        return 0;
    });
}

FV_EXPORT int fake_v4l2_stream_error(const char* node) {
    return with_node(node, [&](State& s, Node& n) {
        if (!n.plugged || !n.dev) return -ENODEV;
        fv::Device& dev = *n.dev;
        if (!dev.streaming) return -EINVAL;
        dev.queue_error = true;
        // vb2_queue_error wakes every poller and blocked DQBUF.
        if (dev.owner) fv::set_readable(*dev.owner, true);
        s.cv.notify_all();
        fv::logf(s, "%s stream error", n.name.c_str());
        return 0;
    });
}

FV_EXPORT int fake_v4l2_fill(const char* node, const fake_v4l2_frame* frame) {
    return with_node(node, [&](State& s, Node& n) {
        if (!n.plugged || !n.dev) return -ENODEV;
        int r;
        // A given frame is used for this one fill and does not replace the node's configured
        // frame. With null, the settings stored on the node decide what is written.
        if (frame)
            r = fv::fill(s, n, *n.dev, *frame, static_cast<const uint8_t*>(frame->data),
                         frame->data_len);
        else
            r = fv::fill_configured(s, n, *n.dev);
        // Results are zero or a negative errno, and err_name takes the positive number, hence the
        // minus sign.
        fv::logf(s, "%s fill -> %s", n.name.c_str(), fv::err_name(-r));
        return r;
    });
}

FV_EXPORT int fake_v4l2_unplug(const char* node, int flags) {
    return with_node(node, [&](State& s, Node& n) {
        // Unplugging twice gives -EALREADY, as does replugging a node that is already plugged, so
        // the log records only real changes.
        if (!n.plugged) return -EALREADY;
        fv::unplug_node(s, n, flags);
        fv::logf(s, "%s unplug", n.name.c_str());
        return 0;
    });
}

FV_EXPORT int fake_v4l2_replug(const char* node) {
    return with_node(node, [&](State& s, Node& n) {
        if (n.plugged) return -EALREADY;
        fv::replug_node(s, n);
        fv::logf(s, "%s replug", n.name.c_str());
        return 0;
    });
}

namespace {

int64_t node_state(const State& s, const Node& n, int what) {
    // A node's device state: the plugged instance, or one still draining after an unplug.
    const fv::Device* dev = n.dev.get();
    if (!dev) {
        // After an unplug the node no longer points to its device, but a descriptor still draining
        // does. Using that one lets a caller watch the remaining buffers go away. If neither
        // exists, the values read from the device are 0.
        for (const auto& [fd, d] : s.descs)
            if (d->node.get() == &n && d->draining) dev = d->dev.get();
    }
    switch (what) {
        case FAKE_V4L2_OPEN_FDS: {
            int64_t c = 0;
            // The comparison yields 0 or 1, so the sum counts the descriptors opened on this node.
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
        // These counters are kept on the node and not on the device, so they can still be read
        // while it is unplugged.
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

FV_EXPORT int64_t fake_v4l2_state(const char* node, int what) {
    if (what < 0 || what >= FAKE_V4L2_STATE_COUNT) return -EINVAL;
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    // These three values belong to the whole fake, so node is ignored for them, even if it names
    // nothing. Orphans have to be counted through descriptors and mappings, since after a reset
    // their nodes are no longer in s.entries.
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
    // With a null node the value is added up over all nodes. That suits counts such as open
    // descriptors; for a width it is just the sum, so two nodes at 640 give 1280.
    int64_t sum = 0;
    for (const fv::Entry& e : s.entries)
        if (e.node) sum += node_state(s, *e.node, what);
    return sum;
}

FV_EXPORT int64_t fake_v4l2_calls(const char* node, int call) {
    if (call < 0 || call >= FAKE_V4L2_CALL_COUNT) return -EINVAL;
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (node) {
        Node* n = fv::find_node(s, node);
        return n ? int64_t(n->calls[call]) : -ENOENT;
    }
    // Only nodes still listed are added up, so calls made on nodes from before a reset are not
    // included.
    int64_t sum = 0;
    for (const fv::Entry& e : s.entries)
        if (e.node) sum += int64_t(e.node->calls[call]);
    return sum;
}

// Joins the log lines, each ended by a newline, and returns the full length without the terminator
// even if less was copied. A first call with a null buffer therefore gives the size needed: a
// result of 5 calls for a buffer of 6.
FV_EXPORT size_t fake_v4l2_log(char* buf, size_t size) {
    State& s = fv::state();
    std::lock_guard<std::mutex> lk(s.mu);
    std::string all;
    for (const std::string& line : s.log) {
        all += line;
        all += '\n';
    }
    if (buf && size) {
        // One byte is kept for the terminator. With the text "ab\nc\n" and a size of 4, three
        // bytes are copied, the fourth is zero, and the result is still 5, which tells the caller
        // that text was cut. The size test above keeps size - 1 from wrapping at 0.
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
    // A null buffer gives 0 and leaves *sequence unwritten.
    if (!buf) return 0;
    return fv::pattern_check(static_cast<const uint8_t*>(buf), len, sequence);
}

}  // extern "C"
