// What each mutex guards, said so that clang's -Wthread-safety checks it (other compilers read the
// annotations as nothing), and the annotated mutex and lock those checks need: libstdc++'s own
// carry no annotations.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KORVEX_TSA(x) __attribute__((x))
#else
#define KORVEX_TSA(x)
#endif

#define KORVEX_CAPABILITY(name) KORVEX_TSA(capability(name))
#define KORVEX_SCOPED_CAPABILITY KORVEX_TSA(scoped_lockable)
#define KORVEX_GUARDED_BY(m) KORVEX_TSA(guarded_by(m))
#define KORVEX_REQUIRES(...) KORVEX_TSA(requires_capability(__VA_ARGS__))
#define KORVEX_ACQUIRE(...) KORVEX_TSA(acquire_capability(__VA_ARGS__))
#define KORVEX_RELEASE(...) KORVEX_TSA(release_capability(__VA_ARGS__))
#define KORVEX_EXCLUDES(...) KORVEX_TSA(locks_excluded(__VA_ARGS__))
// For code whose locking the analysis cannot follow (locks taken in one function, a loop over
// many objects, and given back in another); say why where it is used.
#define KORVEX_NO_THREAD_SAFETY_ANALYSIS KORVEX_TSA(no_thread_safety_analysis)

namespace uvc {

class KORVEX_CAPABILITY("mutex") Mutex {
public:
    void lock() KORVEX_ACQUIRE() { mutex_.lock(); }
    void unlock() KORVEX_RELEASE() { mutex_.unlock(); }
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope. native() is for a condition variable's wait, which gives the mutex
// up while it sleeps and holds it again when it returns.
class KORVEX_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) KORVEX_ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() KORVEX_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace uvc
