// The hot-plug watch (hotplug.h) and the device's answer to what it reports.
#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

#include "uvc/linux/capture_thread.h"
#include "uvc/linux/device_linux.h"
#include "uvc/linux/hotplug.h"
#include "uvc/linux/identity.h"

namespace uvc {

namespace {

constexpr uint32_t kHotplugMask = IN_CREATE | IN_DELETE;

}  // namespace

std::string node_name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

HotplugWatch::HotplugWatch(const std::string& node_path)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), node_name_(node_name_of(node_path)) {
    if (!fd_.valid()) return;
    sysfs_wd_ = ::inotify_add_watch(fd_.get(), identity::kSysfsVideoDir, kHotplugMask);
    // sysfs never reports its entries to inotify; devtmpfs reports the node itself.
    const size_t slash = node_path.rfind('/');
    if (slash != std::string::npos) {
        const std::string dir = slash == 0 ? "/" : node_path.substr(0, slash);
        dev_wd_ = ::inotify_add_watch(fd_.get(), dir.c_str(), kHotplugMask);
    }
}

HotplugWatch::~HotplugWatch() {
    if (!fd_.valid()) return;
    if (sysfs_wd_ >= 0) ::inotify_rm_watch(fd_.get(), sysfs_wd_);
    if (dev_wd_ >= 0) ::inotify_rm_watch(fd_.get(), dev_wd_);
}

void for_each_node_event(const char* records, size_t size, std::string_view node_name,
                         const std::function<bool(uint32_t event, int wd)>& on_event) {
    size_t pos = 0;
    while (pos + sizeof(inotify_event) <= size) {
        inotify_event event;
        std::memcpy(&event, records + pos, sizeof event);
        const size_t record = sizeof(inotify_event) + event.len;
        if (record > size - pos) break;  // a record the kernel did not finish: never read past it
        const char* name = records + pos + sizeof(inotify_event);
        pos += record;
        if (event.len == 0) continue;
        const size_t name_len = strnlen(name, event.len);
        if (name_len != node_name.size() || std::memcmp(name, node_name.data(), name_len) != 0)
            continue;
        uint32_t kind;
        if (event.mask & IN_CREATE)
            kind = IN_CREATE;
        else if (event.mask & IN_DELETE)
            kind = IN_DELETE;
        else
            continue;
        if (!on_event(kind, event.wd)) return;
    }
}

bool HotplugWatch::is_echo(uint32_t event, int wd) {
    if (echo_.event == event && echo_.wd != wd && echo_.wd != -1) {
        echo_.wd = -1;
        return true;
    }
    echo_ = Echo{wd, event};
    return false;
}

void HotplugWatch::read_events(const std::function<bool(uint32_t event)>& on_event) {
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got <= 0) return;
    // The records are in the local buffer: a walk whose on_event destroyed the watch ends without
    // touching it again.
    for_each_node_event(buffer, static_cast<size_t>(got), node_name_,
                        [this, &on_event](uint32_t event, int wd) {
                            return is_echo(event, wd) || on_event(event);
                        });
}

void DeviceLinux::handle_hotplug_events() {
    hotplug_->read_events([this](uint32_t event) {
        call_hotplug(event);
        // A callback may have stopped or destroyed this device; then nothing more is called.
        return !t_capture.device_destroyed && running_;
    });
}

void DeviceLinux::call_hotplug(uint32_t event) {
    if (event == IN_DELETE) recovery_.node_left = true;
    // With resume_on_reconnect the stream is taken up again first; on_connected follows the
    // outcome (attempt_resume).
    if (event == IN_CREATE && want_resume()) return;
    const std::function<void()>& callback = event == IN_CREATE ? on_connected_ : on_disconnected_;
    if (callback) callback();
}

}  // namespace uvc
