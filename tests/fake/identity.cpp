// The node identities of identity.h. The folders are made with libc's own calls (Real): the
// interposed ones would take the fake's lock again.
#include "identity.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folders.h"

namespace fv {
namespace {

// Lays out sysfs device folders and by-id and by-path links that describe a node as a USB camera
// or its metadata companion, and maps paths below the first two constants onto the fake's folders.
// Both setters get the folders ready, unlink what identity_links recorded, then write files and
// links; e carries the first error past the remaining steps. set_usb_identity must succeed on the
// video node before set_meta_identity can run, because the second builds on the usb_devices_rel
// and usb_interface stored by the first.
constexpr const char* kSysClass = "/sys/class/video4linux";
constexpr const char* kDevV4l = "/dev/v4l";
constexpr const char* kController = "0000:00:14.0";

// The text after `prefix` when path is the prefix itself or below it, else nullptr.
const char* below(const char* path, const char* prefix) {
    const size_t k = strlen(prefix);
    if (strncmp(path, prefix, k) != 0) return nullptr;
    // The match must end at a path boundary: "/dev/v4lx" gives nullptr, "/dev/v4l/by-id" gives
    // "/by-id". The prefix itself gives an empty but non-null text, so callers test the pointer.
    if (path[k] != '\0' && path[k] != '/') return nullptr;
    return path + k;
}

std::string base_of(const State& s) { return s.base; }

int make_dirs(const std::string& path) {
    // Starting at 1 keeps the leading slash from yielding an empty part: "/a/b" makes "/a" at pos
    // 2 and "/a/b" at pos 4, the end of the text.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    }
    return 0;
}

int write_text(const std::string& path, const std::string& text) {
    int fd = real().open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    const ssize_t w = write(fd, text.data(), text.size());
    // The error is taken before close, which may overwrite errno; a short write sets none and
    // becomes -EIO.
    const int e = w == static_cast<ssize_t>(text.size()) ? 0 : (w < 0 ? -errno : -EIO);
    real().close(fd);
    return e;
}

int link_to(const std::string& target, const std::string& path) {
    // symlink refuses a name that exists, so the old one goes first; that it may be missing is no
    // error.
    unlink(path.c_str());
    return symlink(target.c_str(), path.c_str()) == 0 ? 0 : -errno;
}

// udev's by-id names keep letters, digits and a few marks, and turn the rest into '_'.
std::string udev_safe(const std::string& text) {
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values other than EOF. "HD Cam
    // (1)" becomes "HD_Cam__1_".
    for (unsigned char c : text)
        out += (isalnum(c) || c == '-' || c == '.' || c == '_') ? static_cast<char>(c) : '_';
    return out;
}

}  // namespace

bool is_identity_path(const char* path) {
    return path && (below(path, kSysClass) || below(path, kDevV4l));
}

std::string identity_path(State& s, const char* path) {
    if (!path) return {};
    ensure_folders(s);
    if (!s.folders) return {};
    // sys_dir stands for the class folder itself, while dev_dir stands for /dev and needs "/v4l"
    // put back.
    if (const char* rest = below(path, kSysClass)) return std::string(s.sys_dir) + rest;
    if (const char* rest = below(path, kDevV4l)) return std::string(s.dev_dir) + "/v4l" + rest;
    return {};
}

int set_usb_identity(State& s, Node& n, uint16_t vid, uint16_t pid, const char* serial,
                     const std::string& port, unsigned interface) {
    ensure_folders(s);
    if (!s.folders) return -EIO;
    for (const std::string& old : n.identity_links) unlink(old.c_str());
    n.identity_links.clear();

    // With port "2" and interface 0, usbdev is "1-2" and intf is "1-2:1.0".
    const std::string usbdev = "1-" + port;
    char intf_buf[64];
    snprintf(intf_buf, sizeof intf_buf, "%s:1.%u", usbdev.c_str(), interface);
    const std::string intf = intf_buf;
    const std::string devices_rel =
        std::string("devices/pci0000:00/") + kController + "/usb1/" + usbdev;
    const std::string sys_root = base_of(s) + "/sys";
    const std::string devdir = sys_root + "/" + devices_rel;
    const std::string nodedir = devdir + "/" + intf + "/video4linux/" + n.name;
    char hex[16];
    int e = make_dirs(nodedir);
    snprintf(hex, sizeof hex, "%04x\n", vid);
    if (!e) e = write_text(devdir + "/idVendor", hex);
    snprintf(hex, sizeof hex, "%04x\n", pid);
    if (!e) e = write_text(devdir + "/idProduct", hex);
    if (!e) {
        // A null serial removes the file an earlier call may have left for this port.
        if (serial)
            e = write_text(devdir + "/serial", std::string(serial) + "\n");
        else
            unlink((devdir + "/serial").c_str());
    }
    snprintf(hex, sizeof hex, "%02x\n", interface);
    if (!e) e = write_text(devdir + "/" + intf + "/bInterfaceNumber", hex);
    if (!e) e = write_text(nodedir + "/index", "0\n");
    // Three steps up from nodedir pass video4linux and the interface folder and reach devdir.
    if (!e) e = link_to("../../../" + intf, nodedir + "/device");
    const std::string class_link = std::string(s.sys_dir) + "/" + n.name;
    if (!e) e = link_to("../../" + devices_rel + "/" + intf + "/video4linux/" + n.name, class_link);
    // Recorded as soon as it exists, so a later call removes it even if a step below fails.
    if (!e) n.identity_links.push_back(class_link);

    const std::string v4l = std::string(s.dev_dir) + "/v4l";
    if (!e) e = make_dirs(v4l + "/by-id");
    if (!e) e = make_dirs(v4l + "/by-path");
    const char* card_text = reinterpret_cast<const char*>(n.card);
    // The card text may fill its array without a NUL, so card_len bounds the search.
    const std::string card(card_text, strnlen(card_text, n.card_len));
    const std::string by_id = v4l + "/by-id/usb-" + udev_safe(card) +
                              (serial ? "_" + udev_safe(serial) : std::string()) + "-video-index0";
    char by_path[160];
    snprintf(by_path, sizeof by_path, "%s/by-path/pci-%s-usb-0:%s:1.%u-video-index0", v4l.c_str(),
             kController, port.c_str(), interface);
    if (!e) e = link_to("../../" + n.name, by_id);
    if (!e) n.identity_links.push_back(by_id);
    if (!e) e = link_to("../../" + n.name, by_path);
    if (!e) n.identity_links.push_back(by_path);
    if (e) return e;
    // The node's fields change only once the whole layout exists.
    n.driver = "uvcvideo";
    n.bus_info = std::string("usb-") + kController + "-" + port;
    n.usb_devices_rel = devices_rel;
    n.usb_interface = intf;
    return 0;
}

int set_meta_identity(State& s, Node& meta, const Node& video) {
    if (video.usb_devices_rel.empty()) return -EINVAL;
    ensure_folders(s);
    if (!s.folders) return -EIO;
    for (const std::string& old : meta.identity_links) unlink(old.c_str());
    meta.identity_links.clear();
    const std::string rel = video.usb_devices_rel + "/" + video.usb_interface;
    const std::string nodedir = base_of(s) + "/sys/" + rel + "/video4linux/" + meta.name;
    int e = make_dirs(nodedir);
    // The video node has index 0 in the same interface folder; this number tells the two apart.
    if (!e) e = write_text(nodedir + "/index", "1\n");
    if (!e) e = link_to("../../../" + video.usb_interface, nodedir + "/device");
    const std::string class_link = std::string(s.sys_dir) + "/" + meta.name;
    if (!e) e = link_to("../../" + rel + "/video4linux/" + meta.name, class_link);
    if (!e) meta.identity_links.push_back(class_link);
    if (e) return e;
    meta.driver = video.driver;
    meta.bus_info = video.bus_info;
    meta.card_len = video.card_len;
    memcpy(meta.card, video.card, sizeof meta.card);
    return 0;
}

}  // namespace fv
