// Camera controls: enumerated with VIDIOC_QUERY_EXT_CTRL (compound ones included, so that string
// controls are seen), menus with VIDIOC_QUERYMENU, values read and set with G/S_EXT_CTRLS. Each
// call opens the node for itself, so controls work whether the device streams or not and never
// touch the stream's descriptor, which stop may close at any moment; the kernel serialises the
// controls of a device, so concurrent calls need no lock of ours. Everything the kernel answers is
// checked before it is used: names are bounded, ranges ordered, menus and strings bounded.
#include "uvc/linux/controls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "uvc/linux/v4l2.h"
#include "uvc/text.h"

namespace uvc {

namespace controls {

namespace {

// Tests ASCII ranges directly, so the locale has no say. A byte of 0x80 or more is not
// alphanumeric, so v4l2ctl_name treats the bytes of a non-ASCII letter as a separator.
bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Lowers ASCII letters, keeps digits and turns each run of other characters between them into one
// underscore: "White Balance, Automatic" becomes "white_balance_automatic". Reading ends at a NUL
// or at len, so an unterminated fixed-size name is fine. A text without letters or digits gives an
// empty string, for which describe has a fallback.
std::string v4l2ctl_name(const char* text, size_t len) {
    std::string out;
    bool gap = false;
    for (size_t i = 0; i < len && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_alnum(c)) {
            if (gap) out += '_';
            gap = false;
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (!out.empty()) {
            // Only remembered here; the underscore is written when the next letter or digit
            // arrives. So a trailing run leaves nothing behind, and a leading one is dropped by
            // the test for an empty result.
            gap = true;
        }
    }
    return out;
}

std::optional<Control> describe(const v4l2_query_ext_ctrl& q) {
    if (q.flags & V4L2_CTRL_FLAG_DISABLED) return std::nullopt;
    Control c;
    switch (q.type) {
        case V4L2_CTRL_TYPE_INTEGER: c.type = ControlType::Integer; break;
        case V4L2_CTRL_TYPE_BOOLEAN: c.type = ControlType::Boolean; break;
        case V4L2_CTRL_TYPE_MENU: c.type = ControlType::Menu; break;
        case V4L2_CTRL_TYPE_INTEGER_MENU: c.type = ControlType::IntegerMenu; break;
        case V4L2_CTRL_TYPE_BUTTON: c.type = ControlType::Button; break;
        case V4L2_CTRL_TYPE_INTEGER64: c.type = ControlType::Integer64; break;
        case V4L2_CTRL_TYPE_BITMASK: c.type = ControlType::Bitmask; break;
        case V4L2_CTRL_TYPE_STRING: c.type = ControlType::String; break;
        default: return std::nullopt;  // classes, arrays and compound types
    }
    // One value each: arrays of any of these types are left out too.
    if (q.nr_of_dims != 0 || q.elems > 1) return std::nullopt;
    if (q.minimum > q.maximum) return std::nullopt;
    const bool is32 = c.type != ControlType::Integer64 && c.type != ControlType::String;
    if (is32 && (q.minimum < INT32_MIN ||
                 q.maximum > (c.type == ControlType::Bitmask ? static_cast<int64_t>(UINT32_MAX)
                                                             : static_cast<int64_t>(INT32_MAX))))
        return std::nullopt;
    if (c.type == ControlType::String &&
        (q.minimum < 0 || q.maximum > kMaxStringLength || q.step == 0))
        return std::nullopt;
    if ((c.type == ControlType::Menu || c.type == ControlType::IntegerMenu) &&
        (q.minimum < 0 || q.maximum > UINT32_MAX))
        return std::nullopt;

    c.id = q.id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    c.label.assign(q.name, strnlen(q.name, sizeof q.name));
    c.label = printable(c.label);
    c.name = v4l2ctl_name(q.name, sizeof q.name);
    if (c.name.empty()) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "control_0x%08x", c.id);
        c.name = buf;
    }
    c.minimum = q.minimum;
    c.maximum = q.maximum;
    c.step = q.step;
    c.default_value = q.default_value;
    c.flags.read_only = q.flags & V4L2_CTRL_FLAG_READ_ONLY;
    c.flags.write_only = q.flags & V4L2_CTRL_FLAG_WRITE_ONLY;
    c.flags.inactive = q.flags & V4L2_CTRL_FLAG_INACTIVE;
    c.flags.is_volatile = q.flags & V4L2_CTRL_FLAG_VOLATILE;
    c.flags.grabbed = q.flags & V4L2_CTRL_FLAG_GRABBED;
    c.flags.update = q.flags & V4L2_CTRL_FLAG_UPDATE;
    c.flags.slider = q.flags & V4L2_CTRL_FLAG_SLIDER;
    c.flags.execute_on_write = q.flags & V4L2_CTRL_FLAG_EXECUTE_ON_WRITE;
    return c;
}

std::pair<int64_t, int64_t> menu_range(const Control& c) {
    if (c.type != ControlType::Menu && c.type != ControlType::IntegerMenu) return {0, -1};
    const int64_t last =
        c.maximum - c.minimum >= kMaxMenuEntries ? c.minimum + kMaxMenuEntries - 1 : c.maximum;
    return {c.minimum, last};
}

bool add_menu_entry(Control& c, uint32_t index, const v4l2_querymenu& m) {
    if (c.type != ControlType::Menu && c.type != ControlType::IntegerMenu) return false;
    if (m.id != c.id || m.index != index) return false;
    if (static_cast<int64_t>(index) < c.minimum || static_cast<int64_t>(index) > c.maximum)
        return false;
    if (!c.menu.empty() && c.menu.back().index >= static_cast<int64_t>(index)) return false;
    MenuEntry e;
    e.index = index;
    if (c.type == ControlType::Menu) {
        const char* name = reinterpret_cast<const char*>(m.name);
        e.name = printable(std::string(name, strnlen(name, sizeof m.name)));
    } else {
        e.value = m.value;
        e.name = std::to_string(m.value);
    }
    c.menu.push_back(std::move(e));
    return true;
}

// Appends to c.menu and returns 0 or a negative errno. After an error, the entries read before it
// stay in the menu. An answer that add_menu_entry rejects is dropped and the loop goes on.
int read_menu(const ControlCalls& calls, Control& c) {
    const auto [first, last] = menu_range(c);
    for (int64_t i = first; i <= last; ++i) {
        v4l2_querymenu entry;
        const int r = calls.menu(c.id, static_cast<uint32_t>(i), entry);
        // Indexes the driver skips answer EINVAL.
        if (r == -EINVAL) continue;
        if (r != 0) return r;
        (void)add_menu_entry(c, static_cast<uint32_t>(i), entry);
    }
    return 0;
}

int collect_controls(const ControlCalls& calls, bool with_menus, std::vector<Control>& out) {
    uint32_t last = 0;
    // The class control last listed: the members of its class follow it.
    uint32_t class_id = 0;
    std::string class_name;
    for (int i = 0; i < kMaxControls; ++i) {
        v4l2_query_ext_ctrl q;
        const int r = calls.query(last | kNext, q);
        if (r == -EINVAL) return 0;  // past the last one
        if (r != 0) return r;
        const uint32_t id = q.id & ~kNext;
        // Ids only grow; one that does not ends a faulty driver's answers.
        if (id <= last && i > 0) return 0;
        last = id;
        if (q.type == V4L2_CTRL_TYPE_CTRL_CLASS) {
            class_id = static_cast<uint32_t>(V4L2_CTRL_ID2CLASS(id));
            class_name = printable(std::string(q.name, strnlen(q.name, sizeof q.name)));
            continue;
        }
        std::optional<Control> c = describe(q);
        if (!c || c->id != id) continue;
        if (class_id != 0 && V4L2_CTRL_ID2CLASS(id) == class_id) c->class_name = class_name;
        if (with_menus) {
            if (const int m = read_menu(calls, *c)) return m;
        }
        out.push_back(std::move(*c));
    }
    return 0;
}

}  // namespace controls

namespace {

using Kind = ControlError::Kind;

// strerrorname_np came with glibc 2.32; the wheels are built against 2.31 to install on systems
// that old, and find it at run time where the C library has it.
const char* errno_name(int e) {
    using Fn = const char* (*)(int);
    static const Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "strerrorname_np"));
    return fn != nullptr ? fn(e) : nullptr;
}

std::string errno_text(int e) {
    const char* name = errno_name(e);
    return std::string(strerror(e)) + " (" + (name ? name : std::to_string(e)) + ")";
}

std::string key_text(const ControlKey& key) {
    if (const auto* id = std::get_if<uint32_t>(&key)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", *id);
        return buf;
    }
    // Appended: GCC 12 at -O3 warns of an overlapping copy in "'" + text (a false alarm).
    std::string out(1, '\'');
    out += printable(std::get<std::string>(key));
    out += '\'';
    return out;
}

// Takes a positive errno, whereas the v4l2 calls return negative ones, hence the -r at the call
// sites. These values become Kind::Gone, and read_value throws on them even when it is not strict.
bool camera_gone(int e) { return e == ENODEV || e == ENXIO || e == EBADF || e == ENOENT; }

[[noreturn]] void throw_gone(const std::string& path, int e) {
    throw ControlError(Kind::Gone, "Cannot reach the camera at " + path + ": " + errno_text(e), e);
}

// A question of enumeration failed for another reason than the end of the list.
[[noreturn]] void throw_enumeration(const std::string& path, int e) {
    if (camera_gone(e)) throw_gone(path, e);
    throw ControlError(
        Kind::Refused,
        "The driver of " + path + " failed to describe its controls: " + errno_text(e), e);
}

// Lists the menu for an error message, as in "0 'Manual', 1 'Auto'", or says "none" when no entry
// was read.
std::string entries_text(const Control& c) {
    std::string out;
    for (const MenuEntry& e : c.menu) {
        if (!out.empty()) out += ", ";
        out += std::to_string(e.index) + " '" + e.name + "'";
    }
    return out.empty() ? "none" : out;
}

std::string range_text(const Control& c) {
    return "from " + std::to_string(c.minimum) + " to " + std::to_string(c.maximum) + " (step " +
           std::to_string(c.step) + ")";
}

[[noreturn]] void throw_range(const Control& c, const std::string& got) {
    std::string what;
    switch (c.type) {
        case ControlType::Menu:
        case ControlType::IntegerMenu: what = "takes one of its entries: " + entries_text(c); break;
        case ControlType::String:
            what = "takes strings of " + std::to_string(c.minimum) + " to " +
                   std::to_string(c.maximum) + " bytes" +
                   (c.step > 1 ? " (in steps of " + std::to_string(c.step) + ")" : "");
            break;
        case ControlType::Boolean: what = "takes True or False"; break;
        case ControlType::Button: what = "takes None or True (a press)"; break;
        case ControlType::Bitmask:
            what = "takes bits of " + std::to_string(c.maximum) + " (0 to " +
                   std::to_string(c.maximum) + ")";
            break;
        default: what = "takes values " + range_text(c); break;
    }
    throw ControlError(Kind::OutOfRange, "Control '" + c.name + "' " + what + "; got " + got);
}

[[noreturn]] void throw_type(const Control& c, const ControlRequest& r) {
    const char* wants = "an int";
    switch (c.type) {
        case ControlType::Boolean: wants = "a bool"; break;
        case ControlType::Menu:
        case ControlType::IntegerMenu: wants = "an entry's index (int) or name (str)"; break;
        case ControlType::Button: wants = "None or True"; break;
        case ControlType::String: wants = "a str"; break;
        default: break;
    }
    throw ControlError(Kind::WrongType, "Control '" + c.name + "' (" + control_type_name(c.type) +
                                            ") takes " + wants + ", not " + r.type_name);
}

// What the request says, as a text for messages.
std::string request_text(const ControlRequest& r) {
    switch (r.kind) {
        case ControlRequest::Kind::None: return "None";
        case ControlRequest::Kind::Bool: return r.boolean ? "True" : "False";
        case ControlRequest::Kind::Int: return std::to_string(r.integer);
        case ControlRequest::Kind::IntTooBig: return r.text;
        case ControlRequest::Kind::Str: {
            // Built by appending: GCC 12 misreads the operator+ chain here (-Wrestrict).
            std::string out = "'";
            out += printable(r.text);
            out += "' (";
            out += std::to_string(r.text.size());
            out += " bytes)";
            return out;
        }
        case ControlRequest::Kind::Other: return r.type_name;
    }
    return "";
}

[[noreturn]] void throw_unreadable(const Control& c, int e) {
    throw ControlError(Kind::Refused,
                       "Cannot read control '" + c.name + "': the driver refused: " + errno_text(e),
                       e);
}

// Reads the control's current value into c.value; none when it has none to read. A value the
// driver will not give (a volatile control whose hardware fails, say) throws when `strict`, else
// is none; a camera that went away always throws.
void read_value(int fd, const std::string& path, Control& c, bool strict) {
    c.value = std::monostate{};
    if (c.type == ControlType::Button || c.flags.write_only) return;
    if (c.type == ControlType::String) {
        const uint32_t size = static_cast<uint32_t>(c.maximum) + 1;
        std::vector<char> text(size, '\0');
        const int r = v4l2::get_ext_control_string(fd, c.id, text.data(), size);
        if (r != 0) {
            if (camera_gone(-r)) throw_gone(path, -r);
            if (strict) throw_unreadable(c, -r);
            return;
        }
        c.value = printable(std::string(text.data(), strnlen(text.data(), size)));
        return;
    }
    v4l2_ext_control ctrl;
    const int r = v4l2::get_ext_control(fd, c.id, ctrl);
    if (r != 0) {
        if (camera_gone(-r)) throw_gone(path, -r);
        if (strict) throw_unreadable(c, -r);
        return;
    }
    switch (c.type) {
        case ControlType::Boolean: c.value = ctrl.value != 0; break;
        case ControlType::Integer64: c.value = static_cast<int64_t>(ctrl.value64); break;
        case ControlType::Bitmask:
            c.value = static_cast<int64_t>(static_cast<uint32_t>(ctrl.value));
            break;
        default: c.value = static_cast<int64_t>(ctrl.value); break;
    }
}

// The functions hold a plain copy of fd and do not own it, so they may be called only while the
// caller's descriptor is open.
controls::ControlCalls calls_on(int fd) {
    return controls::ControlCalls{
        [fd](uint32_t id, v4l2_query_ext_ctrl& q) { return v4l2::query_ext_control(fd, id, q); },
        [fd](uint32_t id, uint32_t index, v4l2_querymenu& m) {
            return v4l2::query_menu(fd, id, index, m);
        }};
}

// The value to hand the driver for a request on a control of a number type, checked so that it
// can be handed over at all; a range the driver itself enforces (rounding, clamping) is its own.
int64_t number_for(const Control& c, const ControlRequest& r) {
    using RK = ControlRequest::Kind;
    if (r.kind == RK::IntTooBig) throw_range(c, request_text(r));
    if (r.kind == RK::Str && (c.type == ControlType::Menu || c.type == ControlType::IntegerMenu)) {
        for (const MenuEntry& e : c.menu)
            if (e.name == r.text) return e.index;
        throw_range(c, "'" + printable(r.text) + "'");
    }
    if (r.kind != RK::Int && r.kind != RK::Bool) throw_type(c, r);
    const int64_t v = r.kind == RK::Bool ? (r.boolean ? 1 : 0) : r.integer;
    switch (c.type) {
        case ControlType::Boolean:
            if (v != 0 && v != 1) throw_range(c, std::to_string(v));
            return v;
        case ControlType::Menu:
        case ControlType::IntegerMenu:
            for (const MenuEntry& e : c.menu)
                if (e.index == v) return v;
            throw_range(c, std::to_string(v));
        case ControlType::Bitmask:
            if (v < 0 || v > UINT32_MAX) throw_range(c, std::to_string(v));
            return v;
        case ControlType::Integer:
            if (v < INT32_MIN || v > INT32_MAX) throw_range(c, std::to_string(v));
            return v;
        default: return v;
    }
}

}  // namespace

v4l2::UniqueFd Controls::open_node() const {
    v4l2::UniqueFd fd;
    if (const int r = v4l2::open_node(device_path_, fd); r != 0) throw_gone(device_path_, -r);
    return fd;
}

std::optional<Control> Controls::describe(int fd, uint32_t id) const {
    // No control has an id with the kernel's "next control" bits: asked with them, the driver
    // would describe the control after the id, and the value read or set would be that one's.
    if (id & controls::kNext) return std::nullopt;
    v4l2_query_ext_ctrl q;
    const int r = v4l2::query_ext_control(fd, id, q);
    if (r != 0) {
        if (camera_gone(-r)) throw_gone(device_path_, -r);
        return std::nullopt;
    }
    // An answer for any other id than the one asked describes another control.
    if (q.id != id) return std::nullopt;
    return controls::describe(q);
}

void Controls::remember(std::map<std::string, uint32_t> names) {
    MutexLock lock(mutex_);
    names_ = std::move(names);
}

uint32_t Controls::id_of(int fd, const ControlKey& key) {
    if (const auto* id = std::get_if<uint32_t>(&key)) return *id;
    const std::string& name = std::get<std::string>(key);
    {
        MutexLock lock(mutex_);
        const auto it = names_.find(name);
        if (it != names_.end()) return it->second;
    }
    // Unknown so far: the driver may have gained controls since (uvcvideo adds a camera's
    // extension controls late), so ask it afresh.
    std::vector<Control> found;
    if (const int r = controls::collect_controls(calls_on(fd), false, found))
        throw_enumeration(device_path_, -r);
    std::map<std::string, uint32_t> names;
    for (const Control& c : found) names.emplace(c.name, c.id);
    const auto it = names.find(name);
    if (it == names.end()) {
        remember(std::move(names));
        throw ControlError(Kind::Unknown, "No control " + key_text(key) + " on " + device_path_);
    }
    const uint32_t id = it->second;
    remember(std::move(names));
    return id;
}

Control Controls::described(int fd, const ControlKey& key) {
    const uint32_t id = id_of(fd, key);
    std::optional<Control> c = describe(fd, id);
    if (!c && std::holds_alternative<std::string>(key)) {
        // The name was remembered from an earlier scan: look again.
        remember({});
        c = describe(fd, id_of(fd, key));
    }
    if (!c)
        throw ControlError(Kind::Unknown, "No control " + key_text(key) + " on " + device_path_);
    if (const int r = controls::read_menu(calls_on(fd), *c)) throw_enumeration(device_path_, -r);
    return *std::move(c);
}

std::vector<Control> Controls::list() {
    v4l2::UniqueFd fd = open_node();
    std::vector<Control> result;
    if (const int r = controls::collect_controls(calls_on(fd.get()), true, result))
        throw_enumeration(device_path_, -r);
    std::map<std::string, uint32_t> names;
    for (Control& c : result) {
        read_value(fd.get(), device_path_, c, false);
        names.emplace(c.name, c.id);
    }
    remember(std::move(names));
    return result;
}

ControlValue Controls::get(const ControlKey& key) {
    v4l2::UniqueFd fd = open_node();
    Control c = described(fd.get(), key);
    read_value(fd.get(), device_path_, c, true);
    return c.value;
}

ControlValue Controls::set(const ControlKey& key, const ControlRequest& value) {
    v4l2::UniqueFd fd = open_node();
    Control c = described(fd.get(), key);
    using RK = ControlRequest::Kind;
    int r;
    if (c.type == ControlType::String) {
        if (value.kind != RK::Str) throw_type(c, value);
        const int64_t len = static_cast<int64_t>(value.text.size());
        if (value.text.find('\0') != std::string::npos || len < c.minimum || len > c.maximum ||
            (len - c.minimum) % static_cast<int64_t>(c.step) != 0)
            throw_range(c, request_text(value));
        std::vector<char> text(static_cast<size_t>(c.maximum) + 1, '\0');
        memcpy(text.data(), value.text.data(), value.text.size());
        r = v4l2::set_ext_control_string(fd.get(), c.id, text.data(),
                                         static_cast<uint32_t>(text.size()));
    } else if (c.type == ControlType::Button) {
        const bool press = value.kind == RK::None || (value.kind == RK::Bool && value.boolean) ||
                           (value.kind == RK::Int && value.integer == 1);
        if (!press) {
            if (value.kind == RK::Str || value.kind == RK::Other) throw_type(c, value);
            throw_range(c, request_text(value));
        }
        v4l2_ext_control ctrl;
        r = v4l2::set_ext_control(fd.get(), c.id, 0, false, ctrl);
    } else {
        const int64_t v = number_for(c, value);
        v4l2_ext_control ctrl;
        r = v4l2::set_ext_control(fd.get(), c.id, v, c.type == ControlType::Integer64, ctrl);
    }
    if (r != 0) {
        const int e = -r;
        if (camera_gone(e)) throw_gone(device_path_, e);
        if (e == ERANGE) throw_range(c, request_text(value));
        std::string why;
        if (c.flags.read_only) why += "; the control is read-only";
        if (c.flags.inactive) why += "; the control is inactive (its automatic mode may be on)";
        if (c.flags.grabbed || e == EBUSY) why += "; the control is in use by a stream";
        throw ControlError(Kind::Refused,
                           "Cannot set control '" + c.name + "' to " + request_text(value) +
                               ": the driver refused: " + errno_text(e) + why,
                           e);
    }
    if (c.type == ControlType::Button || c.flags.write_only) return std::monostate{};
    read_value(fd.get(), device_path_, c, true);
    return c.value;
}

}  // namespace uvc
