// The hooks the libc interposers call (declared in fake_v4l2_internal.h): each decides whether a
// call is the fake's, and answers it under the fake's lock if so.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <mutex>

#include "backing.h"
#include "folders.h"
#include "identity.h"
#include "ioctl_handlers.h"
#include "model.h"
#include "queue.h"

// Decides for each intercepted libc call whether it concerns the emulated /dev nodes, and if so
// answers it from the shared State. Where they can, the hooks first test the path or a lock-free
// counter such as g_fds or g_maps, so foreign calls return early; then they take s.mu and look up
// the descriptor, stream or mapping. An open stores the Desc that later ioctl, mmap and close
// calls find by number, and mmap records the Mapping that munmap drops. Entries added or removed
// are followed by publish(s) under the same lock. The poll and thread-start hooks use atomics
// alone.
static_assert(sizeof(struct dirent) == sizeof(struct dirent64),
              "readdir shares readdir64's entries");
// Entries are stored as dirent64 but may be read through a plain dirent pointer, so a platform
// where the name sits elsewhere must fail to build.
static_assert(offsetof(struct dirent, d_name) == offsetof(struct dirent64, d_name), "same layout");

namespace fv {
namespace {

// "/dev" itself (any trailing slashes): the folder the fake lists.
bool is_dev_dir(const char* p) {
    if (strncmp(p, "/dev", 4) != 0) return false;
    // "/dev" and "/dev//" pass; "/device" and "/dev/video0" stop at the first character that is
    // not a slash.
    for (p += 4; *p; ++p)
        if (*p != '/') return false;
    return true;
}

// The node name in "/dev/<name>", or nullptr.
const char* dev_child(const char* p) {
    // "/dev//video0" gives "video0", while "/dev/" and "/dev/snd/timer" give nullptr: only direct
    // children can be nodes. The result points into the caller's string.
    if (strncmp(p, "/dev/", 5) != 0) return nullptr;
    p += 5;
    while (*p == '/') ++p;
    if (!*p || strchr(p, '/')) return nullptr;
    return p;
}

// Runs with s.mu held and returns the new descriptor or a negative errno; open_hook turns the
// latter into -1 and errno. The order of the tests decides which error wins: an unplugged node
// answers ENODEV or ENOENT whatever the flags, and an injected error comes up only for an open
// that would otherwise succeed.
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
        int fd = make_idle(((flags & O_CLOEXEC) ? O_CLOEXEC : 0) |
                           ((flags & O_NONBLOCK) ? O_NONBLOCK : 0));
        if (fd < 0) {
            r = -errno;
        } else {
            auto d = std::make_unique<Desc>();
            d->fd = fd;
            // The kernel reuses descriptor numbers, so a dead mark left on this one would make
            // poll_hook report a hangup on a live node.
            mark_dead_fd(fd, false);
            d->serial = s.next_serial++;
            // n is a plain reference; the descriptor needs the shared_ptr that owns it, to keep
            // the node alive while it is open.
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

bool open_hook(int dirfd, const char* path, int flags, int* result) {
    if (!path) return false;
    const bool absolute = path[0] == '/';
    if (absolute && is_identity_path(path)) {
        State& s = state();
        std::lock_guard<std::mutex> lk(s.mu);
        const std::string target = identity_path(s, path);
        if (target.empty()) return false;
        *result = real().open(target.c_str(), flags, 0);
        return true;
    }
    // A relative path matters only when dirfd may be a descriptor of the fake "/dev". The prefix
    // test is coarse: "/device" gets past it and is turned down by dev_child further on.
    if (absolute ? strncmp(path, "/dev", 4) != 0 : (dirfd == AT_FDCWD || g_dirfds == 0))
        return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    const char* name = nullptr;
    if (absolute) {
        if (is_dev_dir(path)) {
            int acc = flags & O_ACCMODE;
            // Only a read-only open of the folder is redirected; other access modes go to libc
            // with the path unchanged.
            if (acc != O_RDONLY) return false;
            ensure_folders(s);
            int fd = real().open(s.dev_dir, flags, 0);
            if (fd >= 0) {
                // Remembering the number lets a later openat relative to it find nodes, and lets
                // fdopendir_hook recognise it.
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
    // For an absolute path, false already leads to the real /dev. For a relative one it would make
    // libc search the temporary folder, where entries are plain files, hence the explicit open
    // below.
    if (!n) {
        if (!absolute) {
            // Relative to the fake "/dev": a name that is not a node is the real one.
            std::string real_path = std::string("/dev/") + name;
            *result = real().openat(AT_FDCWD, real_path.c_str(), flags, 0);
            return true;
        }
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

// A node's descriptor is closed here in full. Any other number only has its folder and watch
// records dropped, and false lets libc do the closing.
bool close_hook(int fd, int* result) {
    if (fd < 0 || g_fds == 0) return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (Desc* d = find_desc(s, fd)) {
        ++d->node->calls[FAKE_V4L2_CALL_CLOSE];
        logf(s, "%s CLOSE", d->node->name.c_str());
        forget_desc(s, *d);
        mark_dead_fd(fd, false);
        // Erasing the Desc releases its reference to the node, which is still needed on the next
        // line. The table entry goes before the real close, so that a number the kernel hands out
        // again is not taken for this node.
        const std::shared_ptr<Node> node = d->node;
        s.descs.erase(fd);
        revive_if_unused(s, *node);
        publish(s);
        // Wakes threads waiting on the state, such as a blocking DQBUF, so they can notice that
        // the descriptor is gone.
        s.cv.notify_all();
        *result = real().close(fd);
        return true;
    }
    bool changed = s.dev_dir_fds.erase(fd) > 0;
    // One inotify descriptor can hold several watches, so every pair with this number goes.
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
    // A unique_lock, since do_ioctl is handed the lock itself and a blocking call has to let go of
    // it while it waits.
    std::unique_lock<std::mutex> lk(s.mu);
    Desc* d = find_desc(s, fd);
    if (!d) return false;
    std::shared_ptr<Node> keep = d->node;  // a blocking DQBUF may outlive the descriptor
    int r;
    // The caller may be C code, so exceptions end here as errno values. After the call d may
    // dangle, which is why the log line uses keep.
    try {
        // The kernel's ioctl takes a 32-bit command, whatever the caller sign-extended.
        r = do_ioctl(s, lk, d, static_cast<uint32_t>(request), arg);
    } catch (const std::bad_alloc&) {
        r = -ENOMEM;
    } catch (...) {
        r = -EIO;
    }
    log_ioctl(s, *keep, static_cast<uint32_t>(request), arg, r);
    if (r < 0) {
        errno = -r;
        *result = -1;
    } else {
        *result = r;
    }
    return true;
}

// Only entries that already have revents are rewritten, and to a non-zero value, so the count
// returned by libc stays right. With events POLLIN the answer is POLLERR and POLLHUP; POLLPRI is
// added only if it was asked for. Runs without the lock.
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

bool mmap_hook(void* addr, size_t len, int prot, int flags, int fd, off_t offset, void** result) {
    if (fd < 0 || g_descs == 0) return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    Desc* d = find_desc(s, fd);
    if (!d) return false;
    Node& n = *d->node;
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
        // Each plane of each buffer has its own offset, and the offset alone selects the plane.
        // The length may reach the end of the last page: with 4096-byte pages, a plane of 5000
        // bytes accepts up to 8192.
        for (uint32_t i = 0; i < dev->bufs.size() && r != 0; ++i) {
            for (uint32_t p = 0; p < dev->num_planes; ++p) {
                if (dev->bufs[i].plane_offset[p] != uint64_t(offset)) continue;
                idx = i;
                r = len <= page_align(dev->plane_length[p]) ? 0 : -EINVAL;
                break;
            }
        }
    }
    if (r == 0) {
        s.maps.reserve(s.maps.size() + 1);  // so recording it cannot fail once it is mapped
        // The memory comes from the device's memfd; the caller's descriptor only identifies the
        // node.
        void* p = real().mmap(addr, len, prot, flags, dev->memfd, offset);
        if (p == MAP_FAILED) {
            r = -errno;
        } else {
            ++dev->bufs[idx].mapped;
            // The allocation id ties the mapping to this set of buffers, so unmapping it after a
            // reallocation leaves the new buffers' counts alone.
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

int munmap_hook(void* addr, size_t len) {
    if (g_maps == 0) return real().munmap(addr, len);
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    int r = real().munmap(addr, len);
    if (r != 0) return r;
    uintptr_t lo = reinterpret_cast<uintptr_t>(addr);
    // The kernel unmaps whole pages, so the length is rounded up before comparing. Unmapping 4096
    // bytes of an 8192-byte mapping ends short of it and the record stays; one call spanning
    // several mappings drops each of them.
    uintptr_t hi = lo + page_align(len);
    bool changed = false;
    for (auto it = s.maps.begin(); it != s.maps.end();) {
        // Only a mapping unmapped whole is gone; a partial unmap leaves it counted.
        if (it->addr >= lo && it->addr + it->len <= hi) {
            ++it->node->calls[FAKE_V4L2_CALL_MUNMAP];
            // The device may be gone or its buffers replaced since the mapping was made; the count
            // is lowered only if the same allocation still stands.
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

// Freezes the listing at the time of the call: nodes that come or go later show up only after a
// rewind or a new open. Entries without a node are always included, nodes only while listed.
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

bool opendir_hook(const char* path, DIR** result) {
    if (!path || !is_dev_dir(path)) return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    ensure_folders(s);
    // The caller gets a genuine DIR, which serves as the key to the snapshot; names are read from
    // the snapshot, not from the folder. If libc fails, the null result and its errno are passed
    // on.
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

// Returns true with a null entry at the end of the listing. The pointer leads into the snapshot,
// so it lasts until the stream is rewound or closed.
bool readdir_hook(DIR* dir, struct dirent64** result) {
    if (g_dirs == 0) return false;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.dirs.find(dir);
    if (it == s.dirs.end()) return false;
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
    it->second = snapshot(s);
    return true;
}

// Has to come first because libc may give the freed DIR address to the next opendir, whose
// snapshot would then be erased.
void closedir_hook(DIR* dir) {
    if (g_dirs == 0) return;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.dirs.erase(dir)) publish(s);
}

// Matches the two folders exactly, apart from trailing slashes. The buffer is per thread and is
// overwritten by that thread's next redirected call.
const char* watch_redirect(const char* path) {
    if (!path) return nullptr;
    const bool dev = is_dev_dir(path);
    const char* sys = "/sys/class/video4linux";
    size_t k = strlen(sys);
    bool sysfs = strncmp(path, sys, k) == 0;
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
    // Watch numbers are unique only within one inotify instance, so the pair is the key.
    s.watches.insert({inotify_fd, wd});
    publish(s);
}

void watch_removed(int inotify_fd, int wd) {
    if (g_fds == 0) return;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.watches.erase({inotify_fd, wd})) publish(s);
}

namespace {

// The rule of fake_v4l2_fail_thread_start. Atomics, not the fake's mutex: the interposer runs in
// every thread start of the process, the sanitizers' own included.
std::atomic<uint32_t> g_thread_countdown{0};
std::atomic<int> g_thread_error{0};

}  // namespace

void fail_thread_start(uint32_t nth, int error) {
    // Disarms the old rule before the error changes, so a start in between cannot consume the old
    // count with the new error; the last store arms the new rule.
    g_thread_countdown.store(0);
    g_thread_error.store(error);
    g_thread_countdown.store(nth);
}

bool thread_start_hook(int* error) {
    uint32_t n = g_thread_countdown.load();
    while (n != 0) {
        // With a count of 2, the first start lowers it to 1 and goes ahead, the second lowers it
        // to 0 and fails, and later ones see 0. A failed exchange reloads n, so racing starts each
        // take their own step and just one gets the error.
        if (g_thread_countdown.compare_exchange_weak(n, n - 1)) {
            if (n != 1) return false;
            *error = g_thread_error.load();
            return true;
        }
    }
    return false;
}

}  // namespace fv
