// What a capture thread knows about the loop it runs, shared by the rooms of the backend.
//
// A hot-plug callback runs on the capture thread and may stop or destroy its own device; the loop
// further up the stack must then not touch the device again. The thread cannot join itself either:
// stop and the destructor ask on_capture_thread() and release the stream in place instead. The
// whole story, from the callback's side as well, is told in docs/design.md ("Callbacks that stop
// or destroy their own device").
#pragma once

#include <thread>
#include <utility>

namespace uvc {

class DeviceLinux;

struct CaptureThreadState {
    const DeviceLinux* device = nullptr;  // the device whose capture loop runs on this thread
    bool device_destroyed = false;        // a callback has destroyed that device
};

extern thread_local CaptureThreadState t_capture;

// The capture thread's handle. In a child made by fork the thread it names does not exist: it can
// be neither joined (that waits forever) nor detached (glibc may have reused the thread's record
// for one of the child's own), so forget() lets go of the handle without a call.
//
// Threading: none of its own. start, stop and the destructor use it, under the device's lifecycle
// lock or on the capture thread itself (which only detaches it).
class CaptureThread {
public:
    CaptureThread() : thread_() {}
    ~CaptureThread() {
        if (!forgotten_) thread_.~thread();
    }
    CaptureThread(const CaptureThread&) = delete;
    CaptureThread& operator=(const CaptureThread&) = delete;

    CaptureThread& operator=(std::thread&& thread) {
        thread_ = std::move(thread);
        return *this;
    }
    bool joinable() const { return !forgotten_ && thread_.joinable(); }
    void join() { thread_.join(); }
    void detach() { thread_.detach(); }
    // The handle is dropped without touching the thread; the object is then only destroyed.
    void forget() { forgotten_ = true; }

private:
    union {
        std::thread thread_;
    };
    bool forgotten_ = false;
};

}  // namespace uvc
