// Finding the V4L2 capture nodes under /dev and creating devices for them.
#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "uvc/device.h"
#include "uvc/device_error.h"
#include "uvc/linux/device_linux.h"
#include "uvc/linux/enumeration.h"
#include "uvc/linux/identity.h"
#include "uvc/linux/v4l2.h"
#include "uvc/text.h"

namespace uvc {

namespace {

bool is_refusal(int error) { return error == EACCES || error == EPERM; }

}  // namespace

std::vector<DeviceInfo> list_devices() {
    std::vector<RefusedNode> refused;
    return list_devices(refused);
}

std::vector<DeviceInfo> list_devices(std::vector<RefusedNode>& refused) {
    std::vector<DeviceInfo> result;
    std::unique_ptr<DIR, identity::DirCloser> dir(::opendir("/dev"));
    if (!dir) return result;

    // Multi-planar nodes come after every single-planar one, so that the indexes the
    // single-planar nodes always had stay theirs.
    std::vector<DeviceInfo> multi_planar;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Only the prefix is examined: video0, video10, and whatever else a driver calls "video…".
        if (std::strncmp(entry->d_name, "video", 5) != 0) continue;
        const std::string path = std::string("/dev/") + entry->d_name;
        v4l2::UniqueFd fd;
        if (const int r = v4l2::open_node(path, fd); r != 0) {
            if (is_refusal(-r)) refused.push_back({path, -r});
            continue;
        }
        v4l2_capability cap;
        if (v4l2::query_capability(fd.get(), cap) != 0) continue;
        // The node's own capabilities decide: a camera's metadata node shares the device-wide set
        // but lacks the capture bit here.
        const bool planes = is_multi_planar(cap);
        if (!(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE) && !planes) continue;
        DeviceInfo info;
        info.name.assign(reinterpret_cast<const char*>(cap.card), v4l2::field_length(cap.card));
        info.unique_id = path;
        info.driver = printable(
            std::string(reinterpret_cast<const char*>(cap.driver), v4l2::field_length(cap.driver)));
        info.bus_info = printable(std::string(reinterpret_cast<const char*>(cap.bus_info),
                                              v4l2::field_length(cap.bus_info)));
        identity::read_usb_identity(entry->d_name, info);
        (planes ? multi_planar : result).push_back(std::move(info));
    }
    for (DeviceInfo& info : multi_planar) result.push_back(std::move(info));
    for (size_t i = 0; i < result.size(); ++i) result[i].index = static_cast<uint32_t>(i);
    if (!result.empty()) {
        const auto links = identity::read_links();
        for (DeviceInfo& info : result) identity::assign_links(links, info);
        identity::assign_stable_ids(result);
    }
    return result;
}

std::shared_ptr<Device> open_device(uint32_t index) {
    const std::vector<DeviceInfo> devices = list_devices();
    if (index >= devices.size()) throw std::runtime_error("Device index out of range");
    return std::make_shared<DeviceLinux>(devices[index], devices[index].unique_id);
}

std::shared_ptr<Device> open_device(const DeviceInfo& info) {
    return std::make_shared<DeviceLinux>(info, info.unique_id);
}

DeviceInfo find_device(const std::string& text) {
    const std::vector<DeviceInfo> devices = list_devices();
    // A path as a shell might spell it ("/dev//video0", "/dev/v4l/by-id/../by-id/x").
    const std::string as_path =
        !text.empty() && text[0] == '/' ? identity::resolve_link("/", text) : text;
    for (const DeviceInfo& d : devices) {
        if (text == d.stable_id || as_path == d.unique_id) return d;
        for (const std::string& link : d.links)
            if (as_path == link) return d;
    }
    // A node the caller may not open is never listed; "matches nothing" would hide the cause.
    if (as_path.rfind("/dev/", 0) == 0) {
        v4l2::UniqueFd fd;
        if (const int r = v4l2::open_node(as_path, fd); is_refusal(-r))
            throw DeviceError("Failed to open device: " + printable(as_path), -r, as_path);
    }
    throw std::invalid_argument("No camera matches '" + printable(text) +
                                "': not a capture node, /dev/v4l link or stable id of a camera "
                                "present now");
}

}  // namespace uvc
