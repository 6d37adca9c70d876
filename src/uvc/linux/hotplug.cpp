// The hot-plug watch: inotify on the sysfs folder of video nodes and on the folder holding the node
// itself, the parsing of its event records, and the echo rule that turns one kernel event seen
// through both folders into one callback.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "uvc/linux/capture_thread.h"
#include "uvc/linux/device_linux.h"
#include "uvc/linux/hotplug.h"

namespace uvc {

namespace {

// The sysfs folder that holds one entry per video node.
constexpr const char* kSysfsVideoDir = "/sys/class/video4linux";
constexpr uint32_t kHotplugMask = IN_CREATE | IN_DELETE;

}  // namespace

std::string DeviceLinux::device_node_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void DeviceLinux::open_hotplug_watch() {
    // Hot-plug notices are a convenience: without inotify the stream still runs, only unnoticed.
    hotplug_echo_ = HotplugEcho{};
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK);
    if (inotify_fd_ < 0) {
        inotify_fd_ = -1;
        return;
    }
    watch_fd_ = ::inotify_add_watch(inotify_fd_, kSysfsVideoDir, kHotplugMask);
    // sysfs never reports its entries to inotify; devtmpfs reports the node itself.
    const size_t slash = device_path_.rfind('/');
    if (slash != std::string::npos) {
        const std::string dir = slash == 0 ? "/" : device_path_.substr(0, slash);
        dev_watch_fd_ = ::inotify_add_watch(inotify_fd_, dir.c_str(), kHotplugMask);
    }
}

void DeviceLinux::close_hotplug_watch() {
    if (inotify_fd_ >= 0) {
        if (watch_fd_ >= 0) ::inotify_rm_watch(inotify_fd_, watch_fd_);
        if (dev_watch_fd_ >= 0) ::inotify_rm_watch(inotify_fd_, dev_watch_fd_);
        ::close(inotify_fd_);
        inotify_fd_ = -1;
    }
    watch_fd_ = -1;
    dev_watch_fd_ = -1;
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

void DeviceLinux::handle_hotplug_events(const std::string& node_name) {
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
    if (got <= 0) return;
    const size_t size = static_cast<size_t>(got);
    for_each_node_event(buffer, size, node_name, [this](uint32_t event, int wd) {
        call_hotplug(event, wd);
        // A callback may have stopped or destroyed this device; then nothing more is called.
        return !t_capture.device_destroyed && running_;
    });
}

void DeviceLinux::call_hotplug(uint32_t event, int wd) {
    // The same node reported by the other watched folder right after is one kernel event.
    if (hotplug_echo_.event == event && hotplug_echo_.wd != wd && hotplug_echo_.wd != -1) {
        hotplug_echo_.wd = -1;
        return;
    }
    hotplug_echo_ = HotplugEcho{wd, event};
    if (event == IN_DELETE) node_left_ = true;
    // With resume_on_reconnect the stream is taken up again first; on_connected follows the
    // outcome (attempt_resume).
    if (event == IN_CREATE && want_resume()) return;
    const std::function<void()>& callback = event == IN_CREATE ? on_connected_ : on_disconnected_;
    if (callback) callback();
}

}  // namespace uvc
