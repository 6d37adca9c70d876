// Everything read here is outside input: each sysfs attribute is read whole into a bounded buffer
// and parsed strictly, the descriptors through usb::parse_streaming_alts, and any doubt gives no
// note at all.
#include "uvc/linux/bus_note.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "uvc/linux/identity.h"
#include "uvc/text.h"
#include "uvc/linux/usb_descriptors.h"
#include "uvc/linux/v4l2.h"

namespace uvc::bus {

namespace {

// A device's descriptors: its device descriptor and up to a few configurations of at most 64 KiB.
constexpr size_t kMaxDescriptors = size_t(1) << 18;
constexpr size_t kMaxText = 512;
// Folders with more entries than this are not sysfs's.
constexpr size_t kMaxEntries = 4096;

// The whole of a file below `dirfd`, or nothing when it is missing, unreadable or larger than
// `limit`.
std::optional<std::string> read_file(int dirfd, const char* name, size_t limit) {
    v4l2::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) return std::nullopt;
    }
    return out;
}

// A text attribute without its trailing newline; nothing when empty.
std::optional<std::string> read_text(int dirfd, const char* name) {
    auto text = read_file(dirfd, name, kMaxText);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\0')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return text;
}

// Digits only, after the spaces sysfs pads some numbers with ("%2d"); at most 8 of them.
std::optional<unsigned> parse_number(const std::optional<std::string>& text, int base) {
    if (!text) return std::nullopt;
    const size_t first = text->find_first_not_of(' ');
    if (first == std::string::npos || text->size() - first > 8) return std::nullopt;
    unsigned v = 0;
    for (char c : text->substr(first)) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    return v;
}

// The streaming interfaces of a USB device and the alternate setting each is in now.
struct ActiveAlt {
    uint8_t interface;
    uint8_t alternate;
};

// One USB camera as sysfs shows it.
struct Camera {
    std::string port;  // the device's folder name, "1-1.2"
    std::string product;
    unsigned bus = 0;
    unsigned speed = 0;  // Mbit/s; 0 for low speed (1.5)
    unsigned configuration = 0;
    std::vector<usb::StreamingAlt> alts;
    std::vector<ActiveAlt> active;
};

// The name of the folder `dirfd` stands for, through /proc/self/fd.
std::optional<std::string> folder_name(int dirfd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target - 1) return std::nullopt;
    const std::string path(target, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return std::nullopt;
    return path.substr(slash + 1);
}

// The USB device folder of the interface a video node hangs off, and the number of its bus;
// nothing for a node that is not a USB interface's.
std::optional<unsigned> usb_device(const std::string& node_name, v4l2::UniqueFd& dev) {
    if (node_name.empty() || node_name.find('/') != std::string::npos || node_name == "." ||
        node_name == "..")
        return std::nullopt;
    const std::string path = std::string(identity::kSysfsVideoDir) + "/" + node_name + "/device";
    v4l2::UniqueFd intf(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!intf.valid()) return std::nullopt;
    if (!parse_number(read_text(intf.get(), "bInterfaceNumber"), 16)) return std::nullopt;
    dev = v4l2::UniqueFd(::openat(intf.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dev.valid()) return std::nullopt;
    return parse_number(read_text(dev.get(), "busnum"), 10);
}

// The camera a video node hangs off, read from its USB device's folder `dev`; nothing when any
// of it cannot be read for certain.
std::optional<Camera> read_camera(int dev_fd, unsigned bus) {
    v4l2::UniqueFd dev(::fcntl(dev_fd, F_DUPFD_CLOEXEC, 0));
    if (!dev.valid()) return std::nullopt;
    Camera c;
    const auto port = folder_name(dev.get());
    const auto speed_text = read_text(dev.get(), "speed");
    const auto configuration = parse_number(read_text(dev.get(), "bConfigurationValue"), 10);
    if (!port || !speed_text || !configuration) return std::nullopt;
    c.port = *port;
    c.bus = bus;
    c.configuration = *configuration;
    if (*speed_text == "1.5") {
        c.speed = 0;
    } else if (const auto speed = parse_number(speed_text, 10)) {
        c.speed = *speed;
    } else {
        return std::nullopt;
    }
    c.product = printable(read_text(dev.get(), "product").value_or(""));
    const auto raw = read_file(dev.get(), "descriptors", kMaxDescriptors);
    if (!raw || !usb::parse_streaming_alts(reinterpret_cast<const uint8_t*>(raw->data()),
                                           raw->size(), c.alts))
        return std::nullopt;

    // The streaming interfaces' folders beside the node's own, and the setting each is in.
    v4l2::UniqueFd listing(::fcntl(dev.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing.valid()) return std::nullopt;
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return std::nullopt;
    (void)listing.release();  // the stream owns it now
    size_t seen = 0;
    bool ok = true;
    while (dirent* e = ::readdir(dir)) {
        if (++seen > kMaxEntries) {
            ok = false;
            break;
        }
        const std::string name = e->d_name;
        if (name.rfind(c.port + ":", 0) != 0) continue;  // not one of its interfaces
        v4l2::UniqueFd sub(::openat(dev.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!sub.valid()) continue;
        const auto cls = parse_number(read_text(sub.get(), "bInterfaceClass"), 16);
        const auto subclass = parse_number(read_text(sub.get(), "bInterfaceSubClass"), 16);
        if (cls != 0x0eu || subclass != 0x02u) continue;
        const auto number = parse_number(read_text(sub.get(), "bInterfaceNumber"), 16);
        const auto alternate = parse_number(read_text(sub.get(), "bAlternateSetting"), 10);
        if (!number || !alternate || *number > 255 || *alternate > 255) {
            ok = false;
            break;
        }
        c.active.push_back(
            ActiveAlt{static_cast<uint8_t>(*number), static_cast<uint8_t>(*alternate)});
    }
    ::closedir(dir);
    if (!ok) return std::nullopt;
    std::sort(c.active.begin(), c.active.end(),
              [](const ActiveAlt& a, const ActiveAlt& b) { return a.interface < b.interface; });
    return c;
}

// What a camera reserves now: the sum over its streaming interfaces in a setting other than 0;
// nothing when a setting in use is not in its descriptors.
std::optional<uint64_t> reserved(const Camera& c, std::string& settings) {
    uint64_t total = 0;
    for (const ActiveAlt& a : c.active) {
        if (a.alternate == 0) continue;
        const auto it = std::find_if(c.alts.begin(), c.alts.end(), [&](const usb::StreamingAlt& s) {
            return s.configuration == c.configuration && s.interface == a.interface &&
                   s.alternate == a.alternate;
        });
        if (it == c.alts.end()) return std::nullopt;
        total += it->bytes_per_interval;
        if (!settings.empty()) settings += ", ";
        char text[128];
        std::snprintf(text, sizeof text,
                      "interface %u alternate setting %u (endpoint 0x%02x, %u x %u bytes)",
                      unsigned(a.interface), unsigned(a.alternate), unsigned(it->endpoint),
                      unsigned(it->max_packet), unsigned(it->transactions));
        settings += text;
    }
    return total;
}

const char* interval_name(unsigned speed) { return speed >= 480 ? "microframe" : "frame"; }

unsigned bits_per_pixel(Format f) {
    switch (f) {
        case Format::GREY: return 8;
        case Format::NV12:
        case Format::I420: return 12;
        case Format::YUY2:
        case Format::UYVY:
        case Format::Y16:
        case Format::Y10:
        case Format::Y12: return 16;
        default: return 0;
    }
}

std::string describe(const Mode& m) {
    char b[96];
    const double fps = m.fps();
    std::snprintf(b, sizeof b, "%ux%u %s at %g fps", m.width, m.height, format_name(m.format), fps);
    return b;
}

}  // namespace

std::string controller_of(const std::string& bus_info) {
    if (bus_info.rfind("usb-", 0) != 0) return "";
    const std::string rest = bus_info.substr(4);
    const size_t dash = rest.rfind('-');
    if (dash == std::string::npos || dash == 0) return "";
    return printable(rest.substr(0, dash));
}

uint64_t mode_need(Format format, uint32_t width, uint32_t height, double fps,
                   unsigned speed_mbps) {
    const unsigned bpp = bits_per_pixel(format);
    const unsigned per_second = speed_mbps == 480 ? 8000 : (speed_mbps == 12 ? 1000 : 0);
    if (bpp == 0 || per_second == 0 || !(fps > 0) || fps > 1e6) return 0;
    const double bytes = double(width) * height * bpp / 8 * fps / per_second;
    return static_cast<uint64_t>(std::ceil(bytes));
}

std::string busy_note(const std::string& node_name, const std::string& bus_info, Format format,
                      uint32_t width, uint32_t height, uint32_t fps,
                      const std::vector<Mode>& offered) {
    const std::string controller = controller_of(bus_info);
    if (controller.empty()) return "";
    v4l2::UniqueFd self_dev;
    const auto self_bus = usb_device(node_name, self_dev);
    if (!self_bus) return "";
    const auto self = read_camera(self_dev.get(), *self_bus);
    if (!self) return "";
    const uint32_t budget = usb::periodic_budget(self->speed);

    // The other cameras on the same bus, each once however many nodes it has.
    std::vector<std::string> ports{self->port};
    std::string streaming;
    uint64_t taken = 0;
    v4l2::UniqueFd class_dir(::open(identity::kSysfsVideoDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!class_dir.valid()) return "";
    DIR* dir = ::fdopendir(class_dir.get());
    if (dir == nullptr) return "";
    (void)class_dir.release();  // the stream owns it now
    size_t seen = 0;
    bool ok = true;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        if (++seen > kMaxEntries) {
            ok = false;
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == node_name) continue;
        names.push_back(name);
    }
    ::closedir(dir);
    if (!ok) return "";
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        v4l2::UniqueFd other_dev;
        const auto bus = usb_device(name, other_dev);
        if (!bus || *bus != self->bus) continue;
        // A camera on this bus that cannot be read for certain may be the one holding it.
        const auto other = read_camera(other_dev.get(), *bus);
        if (!other) return "";
        if (std::find(ports.begin(), ports.end(), other->port) != ports.end()) continue;
        ports.push_back(other->port);
        std::string settings;
        const auto bytes = reserved(*other, settings);
        if (!bytes) return "";  // a setting in use that its descriptors lack: no guess
        if (*bytes == 0) continue;
        taken += *bytes;
        if (!streaming.empty()) streaming += "; ";
        streaming += "'";
        streaming += other->product.empty() ? name : other->product;
        streaming += "' (";
        streaming += other->port;
        streaming += ", ";
        streaming += name;
        streaming += "): ";
        streaming += settings;
        streaming += ", ";
        streaming += std::to_string(*bytes);
        streaming += " bytes per ";
        streaming += interval_name(other->speed);
    }

    const char* per = interval_name(self->speed);
    std::string note = "USB bus " + std::to_string(self->bus) + " on controller " + controller +
                       ", this camera at " +
                       (self->speed == 0 ? std::string("1.5") : std::to_string(self->speed)) +
                       " Mbit/s";
    if (budget != 0)
        note += " (" + std::to_string(budget) + " bytes per " + per +
                " for isochronous streams in all)";
    note += ". ";
    note += streaming.empty() ? std::string("No other camera streams on it.")
                              : "Streaming on it: " + streaming + ".";

    uint32_t largest = 0;
    for (const usb::StreamingAlt& a : self->alts)
        if (a.configuration == self->configuration)
            largest = std::max(largest, a.bytes_per_interval);
    const Mode asked{width, height, format, fps == 0 ? 0u : 1u, fps};
    const uint64_t need = mode_need(format, width, height, fps, self->speed);
    note += " ";
    note += describe(asked);
    note += " needs ";
    if (need != 0) {
        note += "about ";
        note += std::to_string(need);
        note += " bytes per ";
        note += per;
    } else {
        note += "what the camera asks for it";
    }
    note += " (this camera's largest alternate setting reserves ";
    note += std::to_string(largest);
    note += ")";
    if (budget != 0) {
        const uint64_t left = taken >= budget ? 0 : budget - taken;
        note += "; " + std::to_string(left) + " are left.";
        std::vector<std::string> fits;
        if (format != Format::MJPEG &&
            std::any_of(offered.begin(), offered.end(),
                        [](const Mode& m) { return m.format == Format::MJPEG; }))
            fits.push_back("MJPEG");
        // The largest uncompressed modes of the same format that fit what is left, up to three.
        std::vector<std::pair<uint64_t, Mode>> candidates;
        for (const Mode& m : offered) {
            if (m.format != format) continue;
            const uint64_t n = mode_need(m.format, m.width, m.height, m.fps(), self->speed);
            if (n != 0 && n <= left) candidates.emplace_back(n, m);
        }
        std::sort(candidates.begin(), candidates.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        for (size_t i = 0; i < candidates.size() && i < 3; ++i)
            fits.push_back(describe(candidates[i].second) + " (about " +
                           std::to_string(candidates[i].first) + ")");
        fits.push_back(
            "a port on another USB controller (`python -m korvex list` shows each "
            "camera's)");
        note += " What would fit: ";
        for (size_t i = 0; i < fits.size(); ++i) {
            if (i != 0) note += ", ";
            note += fits[i];
        }
        note += ".";
    } else {
        note += ".";
    }
    return note;
}

}  // namespace uvc::bus
