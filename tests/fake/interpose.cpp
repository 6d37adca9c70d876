// The C library's entry points, redefined: each asks the fake's hook first and otherwise calls
// libc's own function unchanged. Nothing here keeps state.
//
// Built without _FORTIFY_SOURCE and _FILE_OFFSET_BITS (see CMakeLists.txt): either would turn
// open() into an inline wrapper or a redirect to open64, and these definitions into duplicates.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fake_v4l2_internal.h"

namespace fv {
namespace {

template <class F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

Real load() {
    Real r{};
    r.open = next_symbol<decltype(r.open)>("open");
    r.open64 = next_symbol<decltype(r.open64)>("open64");
    r.openat = next_symbol<decltype(r.openat)>("openat");
    r.openat64 = next_symbol<decltype(r.openat64)>("openat64");
    r.open_2 = next_symbol<decltype(r.open_2)>("__open_2");
    r.open64_2 = next_symbol<decltype(r.open64_2)>("__open64_2");
    r.openat_2 = next_symbol<decltype(r.openat_2)>("__openat_2");
    r.openat64_2 = next_symbol<decltype(r.openat64_2)>("__openat64_2");
    r.close = next_symbol<decltype(r.close)>("close");
    r.ioctl = next_symbol<decltype(r.ioctl)>("ioctl");
    r.mmap = next_symbol<decltype(r.mmap)>("mmap");
    r.mmap64 = next_symbol<decltype(r.mmap64)>("mmap64");
    r.munmap = next_symbol<decltype(r.munmap)>("munmap");
    r.opendir = next_symbol<decltype(r.opendir)>("opendir");
    r.fdopendir = next_symbol<decltype(r.fdopendir)>("fdopendir");
    r.readdir = next_symbol<decltype(r.readdir)>("readdir");
    r.readdir64 = next_symbol<decltype(r.readdir64)>("readdir64");
    r.rewinddir = next_symbol<decltype(r.rewinddir)>("rewinddir");
    r.closedir = next_symbol<decltype(r.closedir)>("closedir");
    r.inotify_add_watch = next_symbol<decltype(r.inotify_add_watch)>("inotify_add_watch");
    r.inotify_rm_watch = next_symbol<decltype(r.inotify_rm_watch)>("inotify_rm_watch");
    r.poll = next_symbol<decltype(r.poll)>("poll");
    r.ppoll = next_symbol<decltype(r.ppoll)>("ppoll");
    r.pthread_create = next_symbol<decltype(r.pthread_create)>("pthread_create");
    return r;
}

bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// libc's function of each open family shape, called as the interposer was.
int call_next(int (*f)(const char*, int, ...), int, const char* path, int flags, mode_t mode) {
    return f(path, flags, mode);
}
int call_next(int (*f)(int, const char*, int, ...), int dirfd, const char* path, int flags,
              mode_t mode) {
    return f(dirfd, path, flags, mode);
}
int call_next(int (*f)(const char*, int), int, const char* path, int flags, mode_t) {
    return f(path, flags);
}
int call_next(int (*f)(int, const char*, int), int dirfd, const char* path, int flags, mode_t) {
    return f(dirfd, path, flags);
}

}  // namespace

thread_local unsigned probe_seen = 0;

const Real& real() {
    static const Real r = load();
    return r;
}

namespace {

// Every interposer's one path: the fake's hook first (it fills the result and answers true when
// the call is the fake's), a hook that runs out of memory failing the call with ENOMEM, and
// libc's own function otherwise.
template <class R, class Hook, class Next>
R through(R failed, Hook hook, Next next) {
    R result;
    try {
        if (hook(&result)) return result;
    } catch (...) {
        errno = ENOMEM;
        return failed;
    }
    return next();
}

// Every open of the family, `next` being libc's own (a member of Real). dirfd is AT_FDCWD for
// the variants without one; mode matters only where needs_mode(flags).
template <auto Real::*next>
int open_through(unsigned probe, int dirfd, const char* path, int flags, mode_t mode) {
    probe_seen |= probe;
    return through(
        -1, [&](int* r) { return open_hook(dirfd, path, flags, r); },
        [&] { return call_next(real().*next, dirfd, path, flags, mode); });
}

}  // namespace

}  // namespace fv

using fv::real;

extern "C" {

// The mode argument, read only for flags that create a file, as open(2) reads it. It must be
// read in the variadic function itself, hence a macro (a GNU statement expression).
#define FV_MODE_ARG(flags)                                 \
    ({                                                     \
        mode_t mode_ = 0;                                  \
        if (fv::needs_mode(flags)) {                       \
            va_list ap_;                                   \
            va_start(ap_, flags);                          \
            mode_ = static_cast<mode_t>(va_arg(ap_, int)); \
            va_end(ap_);                                   \
        }                                                  \
        mode_;                                             \
    })

FV_EXPORT int open(const char* path, int flags, ...) {
    return fv::open_through<&fv::Real::open>(fv::kProbeOpen, AT_FDCWD, path, flags,
                                             FV_MODE_ARG(flags));
}

FV_EXPORT int open64(const char* path, int flags, ...) {
    return fv::open_through<&fv::Real::open64>(fv::kProbeOpen, AT_FDCWD, path, flags,
                                               FV_MODE_ARG(flags));
}

FV_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    return fv::open_through<&fv::Real::openat>(fv::kProbeOpenat, dirfd, path, flags,
                                               FV_MODE_ARG(flags));
}

FV_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    return fv::open_through<&fv::Real::openat64>(fv::kProbeOpenat, dirfd, path, flags,
                                                 FV_MODE_ARG(flags));
}

// The fortified entry points that callers built with _FORTIFY_SOURCE reach instead of open().
// They take no mode (they refuse the flags that need one) and set no probe bit.
FV_EXPORT int __open_2(const char* path, int flags) {
    return fv::open_through<&fv::Real::open_2>(0, AT_FDCWD, path, flags, 0);
}

FV_EXPORT int __open64_2(const char* path, int flags) {
    return fv::open_through<&fv::Real::open64_2>(0, AT_FDCWD, path, flags, 0);
}

FV_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    return fv::open_through<&fv::Real::openat_2>(0, dirfd, path, flags, 0);
}

FV_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    return fv::open_through<&fv::Real::openat64_2>(0, dirfd, path, flags, 0);
}

FV_EXPORT int close(int fd) {
    fv::probe_seen |= fv::kProbeClose;
    return fv::through(
        -1, [&](int* r) { return fv::close_hook(fd, r); }, [&] { return real().close(fd); });
}

FV_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    fv::probe_seen |= fv::kProbeIoctl;
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fv::through(
        -1, [&](int* r) { return fv::ioctl_hook(fd, request, arg, r); },
        [&] { return real().ioctl(fd, request, arg); });
}

FV_EXPORT void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) noexcept {
    fv::probe_seen |= fv::kProbeMmap;
    return fv::through(
        MAP_FAILED, [&](void** r) { return fv::mmap_hook(addr, len, prot, flags, fd, offset, r); },
        [&] { return real().mmap(addr, len, prot, flags, fd, offset); });
}

FV_EXPORT void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t offset) noexcept {
    fv::probe_seen |= fv::kProbeMmap;
    return fv::through(
        MAP_FAILED, [&](void** r) { return fv::mmap_hook(addr, len, prot, flags, fd, offset, r); },
        [&] { return real().mmap64(addr, len, prot, flags, fd, offset); });
}

FV_EXPORT int munmap(void* addr, size_t len) noexcept {
    fv::probe_seen |= fv::kProbeMunmap;
    return fv::munmap_hook(addr, len);  // allocates nothing
}

FV_EXPORT DIR* opendir(const char* path) {
    fv::probe_seen |= fv::kProbeOpendir;
    return fv::through<DIR*>(
        nullptr, [&](DIR** r) { return fv::opendir_hook(path, r); },
        [&] { return real().opendir(path); });
}

FV_EXPORT DIR* fdopendir(int fd) {
    return fv::through<DIR*>(
        nullptr, [&](DIR** r) { return fv::fdopendir_hook(fd, r); },
        [&] { return real().fdopendir(fd); });
}

FV_EXPORT struct dirent* readdir(DIR* dir) {
    // dirent and dirent64 share one layout on x86-64 (checked in hooks.cpp).
    return reinterpret_cast<struct dirent*>(fv::through<struct dirent64*>(
        nullptr, [&](struct dirent64** r) { return fv::readdir_hook(dir, r); },
        [&] { return reinterpret_cast<struct dirent64*>(real().readdir(dir)); }));
}

FV_EXPORT struct dirent64* readdir64(DIR* dir) {
    return fv::through<struct dirent64*>(
        nullptr, [&](struct dirent64** r) { return fv::readdir_hook(dir, r); },
        [&] { return real().readdir64(dir); });
}

FV_EXPORT void rewinddir(DIR* dir) {
    try {
        if (fv::rewinddir_hook(dir)) return;
    } catch (...) {
        return;  // the listing stays as it was
    }
    real().rewinddir(dir);
}

FV_EXPORT int closedir(DIR* dir) {
    fv::closedir_hook(dir);  // allocates nothing
    return real().closedir(dir);
}

FV_EXPORT int inotify_add_watch(int fd, const char* path, uint32_t mask) noexcept {
    fv::probe_seen |= fv::kProbeWatch;
    const char* target = nullptr;
    try {
        target = fv::watch_redirect(path);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    int wd = real().inotify_add_watch(fd, target ? target : path, mask);
    if (target && wd >= 0) {
        int saved = errno;
        try {
            fv::watch_added(fd, wd);
        } catch (...) {
            // The watch works; only the fake's count of it is lost.
        }
        errno = saved;
    }
    return wd;
}

FV_EXPORT int inotify_rm_watch(int fd, int wd) noexcept {
    int r = real().inotify_rm_watch(fd, wd);
    if (r == 0) fv::watch_removed(fd, wd);
    return r;
}

FV_EXPORT int poll(struct pollfd* fds, nfds_t n, int timeout) {
    int r = real().poll(fds, n, timeout);
    if (r > 0) fv::poll_hook(fds, n);
    return r;
}

FV_EXPORT int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                    const sigset_t* mask) {
    int r = real().ppoll(fds, n, timeout, mask);
    if (r > 0) fv::poll_hook(fds, n);
    return r;
}

FV_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                             void* arg) {
    int error;
    if (fv::thread_start_hook(&error)) return error;
    return real().pthread_create(thread, attr, start, arg);
}

}  // extern "C"
