// A camera's controls: the Controls part of a device, which needs only the node's path, and the
// reading of the kernel's descriptions into Control values (uvc::controls, kernel-free, so that
// the fuzz target can feed it any bytes).
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uvc/control.h"
#include "uvc/linux/v4l2.h"
#include "uvc/thread_annotations.h"

namespace uvc::controls {

// Menus with more entries than this are cut off there.
constexpr int64_t kMaxMenuEntries = 1024;
// Longest string control value read or written, in bytes.
constexpr int64_t kMaxStringLength = 65536;

// A control's name as v4l2-ctl spells it: letters and digits lower-cased, every run of other
// bytes between them one '_', none at either end ("White Balance, Automatic" is
// white_balance_automatic). `len` bytes of `text`, up to the first NUL.
std::string v4l2ctl_name(const char* text, size_t len);

// The control the kernel described, or nothing for one the library leaves out (a control class,
// a disabled control, arrays and compound values, a type it does not know) or a description that
// does not hold together (a range upside down, a string longer than kMaxStringLength). The value
// and menu are left for the caller to fill.
std::optional<Control> describe(const v4l2_query_ext_ctrl& query);

// The menu indexes to ask QUERYMENU for: minimum to maximum, at most kMaxMenuEntries of them.
// {0, -1} (nothing) for a control that is no menu.
std::pair<int64_t, int64_t> menu_range(const Control& control);

// Adds the entry QUERYMENU gave for `index`; false (and nothing added) when the answer is not that
// control's entry for that index.
bool add_menu_entry(Control& control, uint32_t index, const v4l2_querymenu& entry);

// The bits of a control id that ask the driver for the control after it instead; no control's
// own id has them.
constexpr uint32_t kNext = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;

// A driver that keeps answering enumeration calls is cut off after this many controls.
constexpr int kMaxControls = 4096;

// The two questions enumeration asks the driver, each answering 0 or -errno as v4l2.h's helpers.
struct ControlCalls {
    std::function<int(uint32_t id, v4l2_query_ext_ctrl& query)> query;
    std::function<int(uint32_t id, uint32_t index, v4l2_querymenu& entry)> menu;
};

// Adds the menu's entries (QUERYMENU for each index of menu_range; skipped indexes answer
// EINVAL). 0, or the other -errno that ended it.
int read_menu(const ControlCalls& calls, Control& control);

// Every control the driver describes (NEXT_CTRL | NEXT_COMPOUND from the start), those `describe`
// leaves out skipped, with their menus when `with_menus`; values are left for the caller. Stops at
// the end of the list, at an id that does not grow (a faulty driver), or after kMaxControls.
// Returns 0, or the -errno other than EINVAL that ended a question (the camera gone, say): `out`
// then holds what was found before it.
int collect_controls(const ControlCalls& calls, bool with_menus, std::vector<Control>& out);

}  // namespace uvc::controls

namespace uvc {

// The controls of the camera at one node: listed with VIDIOC_QUERY_EXT_CTRL, read and set with
// G/S_EXT_CTRLS, each call on a descriptor of its own, so that they work whether the device
// streams or not and never touch a stream's descriptor. Errors throw ControlError.
//
// Threading: every member may be called from any thread at any time. The kernel serialises the
// controls of a device; mutex_ guards only the names remembered from the last listing, and is
// held for no ioctl.
class Controls {
public:
    explicit Controls(std::string device_path) : device_path_(std::move(device_path)) {}

    std::vector<Control> list() KORVEX_EXCLUDES(mutex_);
    ControlValue get(const ControlKey& key) KORVEX_EXCLUDES(mutex_);
    ControlValue set(const ControlKey& key, const ControlRequest& value) KORVEX_EXCLUDES(mutex_);

    // Held across fork, so that a child's copy of the names is whole.
    void lock_for_fork() KORVEX_ACQUIRE(mutex_) { mutex_.lock(); }
    void unlock_after_fork() KORVEX_RELEASE(mutex_) { mutex_.unlock(); }

private:
    // A descriptor of the node of its own; throws ControlError Gone.
    v4l2::UniqueFd open_node() const;
    std::optional<Control> describe(int fd, uint32_t id) const;
    uint32_t id_of(int fd, const ControlKey& key) KORVEX_EXCLUDES(mutex_);
    // The control with its menu; throws ControlError Unknown.
    Control described(int fd, const ControlKey& key) KORVEX_EXCLUDES(mutex_);
    void remember(std::map<std::string, uint32_t> names) KORVEX_EXCLUDES(mutex_);

    const std::string device_path_;
    Mutex mutex_;
    // Names of controls to their ids, from the last listing.
    std::map<std::string, uint32_t> names_ KORVEX_GUARDED_BY(mutex_);
};

}  // namespace uvc
