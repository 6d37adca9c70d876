// What a capture thread knows about the loop it runs, shared by the rooms of the backend.
//
// A hot-plug callback runs on the capture thread and may stop or destroy its own device; the loop
// further up the stack must then not touch the device again. The thread cannot join itself either:
// stop and the destructor ask on_capture_thread() and release the stream in place instead. The
// whole story, from the callback's side as well, is told in the README's design notes ("Callbacks
// that stop or destroy their own device").
#pragma once

namespace uvc {

class DeviceLinux;

struct CaptureThreadState {
    const DeviceLinux* device = nullptr;  // the device whose capture loop runs on this thread
    bool device_destroyed = false;        // a callback has destroyed that device
};

extern thread_local CaptureThreadState t_capture;

}  // namespace uvc
