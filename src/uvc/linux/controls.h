// Turning the kernel's descriptions of controls into Control values: kernel-free, so that the
// fuzz target can feed it any bytes.
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uvc/control.h"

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
