// What the libc interposers (interpose.cpp) and the fake's hooks (hooks.cpp) share.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#define FV_EXPORT __attribute__((visibility("default")))

namespace fv {

// libc's own entry points, found with dlsym(RTLD_NEXT). The fake calls these, never the
// interposed names, for its own descriptors and folders: an interposed call would take the
// fake's mutex again from inside it.
struct Real {
    int (*open)(const char*, int, ...);
    int (*open64)(const char*, int, ...);
    int (*openat)(int, const char*, int, ...);
    int (*openat64)(int, const char*, int, ...);
    int (*open_2)(const char*, int);
    int (*open64_2)(const char*, int);
    int (*openat_2)(int, const char*, int);
    int (*openat64_2)(int, const char*, int);
    int (*close)(int);
    int (*ioctl)(int, unsigned long, ...);
    void* (*mmap)(void*, size_t, int, int, int, off_t);
    void* (*mmap64)(void*, size_t, int, int, int, off_t);
    int (*munmap)(void*, size_t);
    DIR* (*opendir)(const char*);
    DIR* (*fdopendir)(int);
    struct dirent* (*readdir)(DIR*);
    struct dirent64* (*readdir64)(DIR*);
    void (*rewinddir)(DIR*);
    int (*closedir)(DIR*);
    int (*inotify_add_watch)(int, const char*, uint32_t);
    int (*inotify_rm_watch)(int, int);
    int (*poll)(struct pollfd*, nfds_t, int);
    int (*ppoll)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
    int (*pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
};

const Real& real();

// The rule of fake_v4l2_fail_thread_start: the nth pthread_create from now fails with error
// (nth 0: none). Lock-free, as the interposer runs inside every thread start of the process.
void fail_thread_start(uint32_t nth, int error);

// Each interposer sets its bit here when called, so fake_v4l2_preloaded() can tell by calling
// the process's own opendir/open/... whether they reach the fake, whatever sits ahead of it
// (a sanitizer's interceptors, say).
enum ProbeBit : unsigned {
    kProbeOpen = 1u << 0,
    kProbeOpenat = 1u << 1,
    kProbeClose = 1u << 2,
    kProbeIoctl = 1u << 3,
    kProbeMmap = 1u << 4,
    kProbeMunmap = 1u << 5,
    kProbeOpendir = 1u << 6,
    kProbeWatch = 1u << 7,
};
extern thread_local unsigned probe_seen;

// Hooks the interposers call. A hook returning true has handled the call and stored its result
// (with errno set on failure); false means the call is not the fake's and goes on to libc.

bool open_hook(int dirfd, const char* path, int flags, int* result);
bool close_hook(int fd, int* result);
bool ioctl_hook(int fd, unsigned long request, void* arg, int* result);
bool mmap_hook(void* addr, size_t len, int prot, int flags, int fd, off_t offset, void** result);
// Always performs the unmap itself (under the fake's lock, so a mapping made concurrently at the
// same address is not forgotten by mistake).
int munmap_hook(void* addr, size_t len);
bool opendir_hook(const char* path, DIR** result);
bool fdopendir_hook(int fd, DIR** result);
bool readdir_hook(DIR* dir, struct dirent64** result);
bool rewinddir_hook(DIR* dir);
void closedir_hook(DIR* dir);  // before libc's closedir
// After libc's poll/ppoll: corrects the revents of the fake's descriptors to the kernel's.
void poll_hook(struct pollfd* fds, unsigned long n);
// The folder a watch on `path` really goes to, or nullptr for a path the fake leaves alone.
// The pointer stays valid until the next reset.
const char* watch_redirect(const char* path);
void watch_added(int inotify_fd, int wd);
void watch_removed(int inotify_fd, int wd);
// Before libc's pthread_create: true (with the errno to answer) when a thread start must fail.
bool thread_start_hook(int* error);

}  // namespace fv
