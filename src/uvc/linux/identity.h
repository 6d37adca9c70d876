// A camera's identity beyond its node path: what sysfs says of a USB camera, the links udev makes
// in /dev/v4l, and the stable id built from them.
#pragma once

#include <dirent.h>

#include <map>
#include <string>
#include <vector>

#include "uvc/device.h"

namespace uvc::identity {

// The sysfs folder that holds one entry per video node.
inline constexpr const char* kSysfsVideoDir = "/sys/class/video4linux";

// Owns a directory stream: std::unique_ptr<DIR, DirCloser>.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Fills vendor_id, product_id and serial from sysfs for a node (its name in /dev) that hangs off
// a USB interface; leaves them empty for any other node or for values that do not parse.
void read_usb_identity(const std::string& node_name, DeviceInfo& info);

// The node each link in /dev/v4l/by-id and /dev/v4l/by-path points at ("/dev/video0"), mapped to
// those links' paths, sorted.
std::map<std::string, std::vector<std::string>> read_links();

// Sets by_id, by_path and links from the links found by read_links.
void assign_links(const std::map<std::string, std::vector<std::string>>& links, DeviceInfo& info);

// Sets every entry's stable_id (the rule is at the definition). The whole list is needed: two
// cameras with the same serial number are told apart by their ports.
void assign_stable_ids(std::vector<DeviceInfo>& devices);

// The kernel's node index of the video node in its device (sysfs "index"), or -1.
int read_node_index(const std::string& node_name);

// `target` (a link's text) taken relative to the folder `dir`, with "." and ".." resolved
// lexically: "../../video0" in "/dev/v4l/by-id" is "/dev/video0". Kernel-free.
std::string resolve_link(const std::string& dir, const std::string& target);

}  // namespace uvc::identity
