// The hot-plug watch of one camera node: inotify on the sysfs folder of video nodes and on the
// folder holding the node itself, the parsing of its event records (kept free of the kernel so that
// hostile records can be fed to it directly), and the echo rule that turns one kernel event seen
// through both folders into one notice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "uvc/linux/v4l2.h"

namespace uvc {

// Walks the inotify records of one read, `size` bytes at `records` (no alignment needed), and
// calls `on_event(IN_CREATE or IN_DELETE, wd)` for each record that creates or deletes the entry
// named `node_name`. A record that claims more bytes than the read holds ends the walk without
// being read, and so does `on_event` returning false.
void for_each_node_event(const char* records, size_t size, std::string_view node_name,
                         const std::function<bool(uint32_t event, int wd)>& on_event);

// The text after the path's last '/', or the whole path when it has none.
std::string node_name_of(const std::string& path);

// Owns the inotify descriptor and its two watches; made before the node is opened, so that the
// node's removal at any moment after the open is seen. Hot-plug notices are a convenience: when
// inotify cannot be had, fd() is -1 and the stream runs unwatched.
//
// Threading: none of its own. Made by start before the capture thread exists, read by that thread,
// and destroyed after it has been joined, or by that thread (from a callback, see read_events).
class HotplugWatch {
public:
    explicit HotplugWatch(const std::string& node_path);
    ~HotplugWatch();
    HotplugWatch(const HotplugWatch&) = delete;
    HotplugWatch& operator=(const HotplugWatch&) = delete;

    int fd() const { return fd_.get(); }
    // Reads the records the kernel has queued and calls on_event(IN_CREATE or IN_DELETE) once for
    // each kernel event that creates or deletes the node, until on_event returns false. on_event
    // may destroy the watch (a callback that stops its device); it must then return false, and
    // nothing of the watch is touched afterwards.
    void read_events(const std::function<bool(uint32_t event)>& on_event);

private:
    // Which watch last reported the node, so that one kernel event seen through both watched
    // folders counts once.
    struct Echo {
        int wd = -1;
        uint32_t event = 0;
    };
    // True for the same event reported by the other watched folder right after.
    bool is_echo(uint32_t event, int wd);

    v4l2::UniqueFd fd_;
    int sysfs_wd_ = -1;  // on the sysfs folder of video nodes
    int dev_wd_ = -1;    // on the folder holding the node itself, where devtmpfs reports it
    std::string node_name_;
    Echo echo_;
};

}  // namespace uvc
