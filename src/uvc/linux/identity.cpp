// Identity from sysfs and udev's links. Everything read here is outside input: each attribute is
// read whole into a bounded buffer, refused when it fills it, and parsed strictly.
#include "uvc/linux/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "uvc/linux/v4l2.h"
#include "uvc/text.h"

namespace uvc::identity {

namespace {

constexpr const char* kLinkDirs[] = {"/dev/v4l/by-id", "/dev/v4l/by-path"};
// A USB string descriptor holds at most 126 UTF-16 units, up to 378 bytes of UTF-8.
constexpr size_t kMaxAttribute = 512;
// A link folder with more entries than this is not udev's.
constexpr size_t kMaxLinks = 4096;

// One sysfs attribute below `dirfd`, without its trailing newline; empty optional when it is
// missing, unreadable, empty or longer than kMaxAttribute.
std::optional<std::string> read_attribute(int dirfd, const char* name) {
    v4l2::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    char buf[kMaxAttribute];
    size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof buf) return std::nullopt;
    while (got > 0 && (buf[got - 1] == '\n' || buf[got - 1] == '\0')) --got;
    if (got == 0) return std::nullopt;
    return std::string(buf, got);
}

// Exactly `digits` hexadecimal digits.
std::optional<uint32_t> parse_hex(const std::optional<std::string>& text, size_t digits) {
    if (!text || text->size() != digits) return std::nullopt;
    uint32_t v = 0;
    for (char c : *text) {
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

bool valid_node_name(const std::string& name) {
    return !name.empty() && name.size() < NAME_MAX && name.find('/') == std::string::npos &&
           name != "." && name != "..";
}

// The node's sysfs device folder (for a uvcvideo node, its USB interface), opened as a path.
v4l2::UniqueFd open_device_dir(const std::string& node_name) {
    if (!valid_node_name(node_name)) return v4l2::UniqueFd();
    const std::string path = std::string(kSysfsVideoDir) + "/" + node_name + "/device";
    return v4l2::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

// The interface number, or -1 where the node hangs off no USB interface.
int interface_number(const std::string& node_name) {
    v4l2::UniqueFd dev = open_device_dir(node_name);
    if (!dev.valid()) return -1;
    const auto n = parse_hex(read_attribute(dev.get(), "bInterfaceNumber"), 2);
    return n ? static_cast<int>(*n) : -1;
}

std::string usb_port(const std::string& bus_info) {
    // uvcvideo's bus_info is "usb-" and the port path: host controller, then the hub ports.
    return bus_info.rfind("usb-", 0) == 0 ? bus_info.substr(4) : bus_info;
}

}  // namespace

void read_usb_identity(const std::string& node_name, DeviceInfo& info) {
    v4l2::UniqueFd dev = open_device_dir(node_name);
    if (!dev.valid()) return;
    // Only a USB interface has this attribute; the USB device holding it is its parent.
    if (!parse_hex(read_attribute(dev.get(), "bInterfaceNumber"), 2)) return;
    const auto vid = parse_hex(read_attribute(dev.get(), "../idVendor"), 4);
    const auto pid = parse_hex(read_attribute(dev.get(), "../idProduct"), 4);
    if (!vid || !pid) return;
    info.vendor_id = static_cast<uint16_t>(*vid);
    info.product_id = static_cast<uint16_t>(*pid);
    if (auto serial = read_attribute(dev.get(), "../serial")) info.serial = printable(*serial);
}

int read_node_index(const std::string& node_name) {
    if (!valid_node_name(node_name)) return -1;
    const std::string path = std::string(kSysfsVideoDir) + "/" + node_name;
    v4l2::UniqueFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return -1;
    const auto text = read_attribute(dir.get(), "index");
    if (!text || text->size() > 3) return -1;
    int v = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::string resolve_link(const std::string& dir, const std::string& target) {
    const std::string whole = !target.empty() && target[0] == '/' ? target : dir + "/" + target;
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= whole.size()) {
        size_t next = whole.find('/', pos);
        if (next == std::string::npos) next = whole.size();
        const std::string part = whole.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::map<std::string, std::vector<std::string>> read_links() {
    std::map<std::string, std::vector<std::string>> result;
    for (const char* dir : kLinkDirs) {
        v4l2::UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid()) continue;
        const int raw = fd.get();
        std::unique_ptr<DIR, DirCloser> stream(::fdopendir(raw));
        if (!stream) continue;
        fd.release();  // the stream owns it now
        size_t seen = 0;
        while (const dirent* entry = ::readdir(stream.get())) {
            if (++seen > kMaxLinks) break;
            const std::string name = entry->d_name;
            if (!valid_node_name(name)) continue;
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(raw, name.c_str(), target, sizeof target);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
            const std::string node = resolve_link(dir, std::string(target, static_cast<size_t>(n)));
            result[node].push_back(std::string(dir) + "/" + name);
        }
    }
    for (auto& [node, links] : result) std::sort(links.begin(), links.end());
    return result;
}

void assign_links(const std::map<std::string, std::vector<std::string>>& links, DeviceInfo& info) {
    const auto it = links.find(info.unique_id);
    if (it == links.end()) return;
    info.links = it->second;
    for (const std::string& link : it->second) {
        if (!info.by_id && link.rfind("/dev/v4l/by-id/", 0) == 0) info.by_id = link;
        if (!info.by_path && link.rfind("/dev/v4l/by-path/", 0) == 0) info.by_path = link;
    }
}

// The stable id, one of:
//   usb:VVVV:PPPP:serial=SERIAL:if=NN:index=I   a USB camera with a serial number: the same in
//                                               any port;
//   usb:VVVV:PPPP:port=PORT:if=NN:index=I       a USB camera without one (or sharing its serial
//                                               with another camera present), PORT being the
//                                               controller and hub ports of bus_info
//                                               (0000:00:14.0-1.2): the same in the same port;
//   DRIVER:BUS_INFO:index=I                     any other node (vivid:platform:vivid-000:index=0).
// VVVV:PPPP are the vendor and product ids in hex, NN the interface number, I the node's index
// in its device (as in udev's "video-indexI"); parts whose value cannot be read are left out.
// Every part is what the hardware, its position on the bus and the driver say, never what the
// order of enumeration gives, so it holds across replugs and reboots.
void assign_stable_ids(std::vector<DeviceInfo>& devices) {
    struct Parts {
        std::string head, tail;
    };
    std::vector<Parts> parts(devices.size());
    std::map<std::string, int> serial_uses;
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceInfo& d = devices[i];
        const std::string node = d.unique_id.substr(d.unique_id.rfind('/') + 1);
        const int index = read_node_index(node);
        std::string tail;
        if (d.vendor_id && d.product_id) {
            const int intf = interface_number(node);
            if (intf >= 0) {
                char buf[16];
                std::snprintf(buf, sizeof buf, ":if=%02x", intf);
                tail += buf;
            }
        }
        if (index >= 0) tail += ":index=" + std::to_string(index);
        parts[i].tail = tail;
        if (d.vendor_id && d.product_id) {
            parts[i].head = "usb:" + hex4(*d.vendor_id) + ":" + hex4(*d.product_id);
            if (d.serial && !d.serial->empty()) ++serial_uses[parts[i].head + *d.serial + tail];
        }
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        DeviceInfo& d = devices[i];
        const Parts& p = parts[i];
        if (!p.head.empty()) {
            if (d.serial && !d.serial->empty() && serial_uses[p.head + *d.serial + p.tail] == 1)
                d.stable_id = p.head + ":serial=" + *d.serial + p.tail;
            else
                d.stable_id = p.head + ":port=" + printable(usb_port(d.bus_info)) + p.tail;
        } else if (!d.bus_info.empty()) {
            d.stable_id = printable(d.driver) + ":" + printable(d.bus_info) + p.tail;
        } else {
            // Nothing stable to go by: the node's path at least names it now.
            d.stable_id = d.unique_id;
        }
    }
}

}  // namespace uvc::identity
