// The control model of controls.h, with the kernel's own rules where drivers share them (the
// control core's clamping and rounding, menus with skipped entries, strings by length) and
// uvcvideo's where it differs (sets of an inactive control refused with EACCES).
#include "controls.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <climits>

namespace fv {

namespace {

// An array counts as compound whatever its element type, so the preset's four-element U32 control
// is one on both grounds. INTEGER64 and STRING lie below 0x0100 and stay plain, which is why
// fill_query tests for strings separately.
bool is_compound(const CtrlDef& c) { return c.cfg.elems > 1 || c.cfg.type >= 0x0100; }

// A control without a master, or whose master_id names nothing on this node, counts as active. The
// lookup happens at each call, so a master may be added after its dependent. With automatic gain
// at its default 1 and Gain's master_manual 0, 1 != 0 makes Gain inactive.
bool inactive(const Node& n, const Device& dev, const CtrlDef& c) {
    if (!c.cfg.master_id) return false;
    const CtrlDef* master = find_ctrl(n, c.cfg.master_id);
    return master && ctrl_value(dev, *master) != c.cfg.master_manual;
}

uint32_t elem_size(const CtrlDef& c) {
    switch (c.cfg.type) {
        case V4L2_CTRL_TYPE_INTEGER64: return 8;
        // The length limit excludes the terminating NUL, so a maximum of 4 gives 5 bytes.
        case V4L2_CTRL_TYPE_STRING: return static_cast<uint32_t>(c.cfg.maximum + 1);
        case V4L2_CTRL_TYPE_U8: return 1;
        case V4L2_CTRL_TYPE_U16: return 2;
        default: return 4;
    }
}

}  // namespace

// The result points into n.ctrls, so do not hold it across add_ctrl, whose insertion may move the
// elements.
const CtrlDef* find_ctrl(const Node& n, uint32_t id) {
    for (const CtrlDef& c : n.ctrls)
        if (c.cfg.id == id) return &c;
    return nullptr;
}

// Only values that differ from untouched state need an entry in dev.ctrl_values: with an empty map
// every control answers its default.
int64_t ctrl_value(const Device& dev, const CtrlDef& c) {
    auto it = dev.ctrl_values.find(c.cfg.id);
    return it == dev.ctrl_values.end() ? c.cfg.default_value : it->second;
}

std::string ctrl_string(const Device& dev, const CtrlDef& c) {
    auto it = dev.ctrl_strings.find(c.cfg.id);
    return it == dev.ctrl_strings.end() ? c.default_string : it->second;
}

// The configured flags are the base, and the state-dependent ones are added to the answer only, so
// nothing has to be undone in the model when a master changes or the stream stops.
void fill_query(const Node& n, const Device& dev, const CtrlDef& c, v4l2_query_ext_ctrl* q) {
    memset(q, 0, sizeof *q);
    q->id = c.cfg.id;
    q->type = c.cfg.type;
    snprintf(q->name, sizeof q->name, "%s", c.name.c_str());
    q->minimum = c.cfg.minimum;
    q->maximum = c.cfg.maximum;
    q->step = c.cfg.step;
    q->default_value = c.cfg.default_value;
    q->flags = c.cfg.flags;
    if (c.cfg.type == V4L2_CTRL_TYPE_STRING || is_compound(c))
        q->flags |= V4L2_CTRL_FLAG_HAS_PAYLOAD;
    if (inactive(n, dev, c)) q->flags |= V4L2_CTRL_FLAG_INACTIVE;
    if (c.cfg.busy_error && dev.streaming) q->flags |= V4L2_CTRL_FLAG_GRABBED;
    q->elem_size = elem_size(c);
    // A configured count of 0 is reported as 1, a single value; dims stays zeroed unless there is
    // more than one element.
    q->elems = std::max<uint32_t>(c.cfg.elems, 1);
    if (c.cfg.elems > 1) {
        q->nr_of_dims = 1;
        q->dims[0] = c.cfg.elems;
    }
}

// Scans the whole list for the lowest id above `id`. With both NEXT flags plain and compound
// controls are walked together; with neither, nothing matches and the result is null. `id` must
// arrive without the NEXT bits: add_ctrl admits no id containing them, so an `id` that still had
// one would compare above every control.
const CtrlDef* next_ctrl(const Node& n, uint32_t id, uint32_t next_flags) {
    const bool plain = next_flags & V4L2_CTRL_FLAG_NEXT_CTRL;
    const bool compound = next_flags & V4L2_CTRL_FLAG_NEXT_COMPOUND;
    const CtrlDef* best = nullptr;
    for (const CtrlDef& c : n.ctrls) {
        if (c.cfg.id <= id) continue;
        if (is_compound(c) ? !compound : !plain) continue;
        if (!best || c.cfg.id < best->cfg.id) best = &c;
    }
    return best;
}

// *kept is written only when the result is 0, so a refused set leaves the caller's variable as it
// was.
int validate_number(const CtrlDef& c, int64_t v, int64_t* kept) {
    const int64_t lo = c.cfg.minimum, hi = c.cfg.maximum;
    switch (c.cfg.type) {
        case V4L2_CTRL_TYPE_BOOLEAN: *kept = v != 0; return 0;
        case V4L2_CTRL_TYPE_BUTTON: *kept = 0; return 0;
        // The maximum serves as the mask of valid bits; minimum and step play no part. For the
        // preset's bitmask, asking for 0xffffffff keeps 0x8000250f.
        case V4L2_CTRL_TYPE_BITMASK:
            // The core keeps the bits the control has, silently.
            *kept = static_cast<int64_t>(static_cast<uint32_t>(v) & static_cast<uint32_t>(hi));
            return 0;
        case V4L2_CTRL_TYPE_MENU:
        case V4L2_CTRL_TYPE_INTEGER_MENU: {
            // The two refusals differ: outside the range is ERANGE, a gap inside it EINVAL. The
            // preset's Menu runs from 1 to 4 without entry 2, so 5 gives ERANGE and 2 gives
            // EINVAL.
            if (v < lo || v > hi) return -ERANGE;
            const bool entry = c.cfg.type == V4L2_CTRL_TYPE_MENU
                                   ? c.menu_names.count(static_cast<uint32_t>(v)) != 0
                                   : c.menu_values.count(static_cast<uint32_t>(v)) != 0;
            if (!entry) return -EINVAL;
            *kept = v;
            return 0;
        }
        default: break;
    }
    // Must come before the clamp, after which no value would be out of range. A value inside a
    // strict control's range still goes on to be rounded.
    if (c.cfg.out_of_range_error && (v < lo || v > hi)) return -c.cfg.out_of_range_error;
    // The control core's ROUND_TO_RANGE: clamp, then the nearest step from the minimum.
    const int64_t clamped = std::clamp(v, lo, hi);
    // A step of 0 would divide by zero below.
    const uint64_t step = c.cfg.step ? c.cfg.step : 1;
    // The distance is taken unsigned because it can exceed int64_t: from INT64_MIN to INT64_MAX it
    // is 2^64 - 1. For focus (minimum 0, step 5), 123 gives (123 + 2) / 5 = 25 steps, hence 125.
    uint64_t offset = static_cast<uint64_t>(clamped) - static_cast<uint64_t>(lo);
    offset = step * ((offset + step / 2) / step);
    int64_t r = static_cast<int64_t>(static_cast<uint64_t>(lo) + offset);
    if (r > hi || r < lo) r = clamped;
    *kept = r;
    return 0;
}

// The order decides which errno is seen when several reasons apply: read-only, then busy, then
// inactive. The configured errnos are positive and negated here; an inactive_error of 0 lets the
// set through, as with the preset's Gain.
int may_set(const Node& n, const Device& dev, const CtrlDef& c) {
    if (c.cfg.flags & V4L2_CTRL_FLAG_READ_ONLY) return -EACCES;
    if (c.cfg.busy_error && dev.streaming) return -c.cfg.busy_error;
    if (c.cfg.inactive_error && inactive(n, dev, c)) return -c.cfg.inactive_error;
    return 0;
}

// All checks run before the node is touched, so -EINVAL leaves it unchanged. master_id is not
// checked.
int add_ctrl(Node& n, const fake_v4l2_control& cfg) {
    if (!cfg.name || strlen(cfg.name) > 31 || cfg.id == 0 ||
        (cfg.id & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND)) ||
        cfg.minimum > cfg.maximum || find_ctrl(n, cfg.id))
        return -EINVAL;
    // For a string, minimum and maximum are lengths; a negative minimum would become a huge size
    // in the assign below.
    if (cfg.type == V4L2_CTRL_TYPE_STRING &&
        (cfg.minimum < 0 || cfg.maximum > 4096 || cfg.step == 0))
        return -EINVAL;
    CtrlDef c;
    c.cfg = cfg;
    c.name = cfg.name;
    c.cfg.name = nullptr;  // the copy above holds it
    // Forced on top of whatever flags the caller gave.
    if (c.cfg.type == V4L2_CTRL_TYPE_BUTTON)
        c.cfg.flags |= V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_EXECUTE_ON_WRITE;
    // READ_ONLY makes may_set refuse a class heading with EACCES.
    if (c.cfg.type == V4L2_CTRL_TYPE_CTRL_CLASS)
        c.cfg.flags |= V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
    if (c.cfg.type == V4L2_CTRL_TYPE_STRING)
        c.default_string.assign(static_cast<size_t>(c.cfg.minimum), ' ');  // as the core does
    // Keeps n.ctrls in ascending id order whatever order controls are added in; duplicates were
    // refused above, so the place is unique.
    auto at = std::upper_bound(n.ctrls.begin(), n.ctrls.end(), c.cfg.id,
                               [](uint32_t id, const CtrlDef& d) { return id < d.cfg.id; });
    n.ctrls.insert(at, std::move(c));
    return 0;
}

namespace {

// The rows of kPreset fill these fields by position, so a new field belongs at the end, with a
// default; inserting one earlier shifts the values of existing rows.
struct Preset {
    uint32_t id, type;
    const char* name;
    int64_t min, max;
    uint64_t step;
    int64_t def;
    uint32_t flags = 0;
    uint32_t master = 0;
    // The master's value that makes this control active. Auto Exposure starts at 3 and the
    // exposure time needs V4L2_EXPOSURE_MANUAL, so it starts out inactive.
    int64_t manual = 0;
    int inactive_error = 0;
    int busy_error = 0;
    int out_of_range_error = 0;
    uint32_t elems = 1;
};

constexpr uint32_t kTest = 0x0098f000;  // vivid's own test controls start here

// Row order is free, since add_ctrl sorts by id: Focus, Absolute stands before the automatic
// control it depends on.
const Preset kPreset[] = {
    {V4L2_CID_USER_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "User Controls", 0, 0, 0, 0},
    {V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 255, 1, 128,
     V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 255, 1, 128, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, "White Balance, Automatic", 0, 1, 1, 1,
     V4L2_CTRL_FLAG_UPDATE},
    {V4L2_CID_AUTOGAIN, V4L2_CTRL_TYPE_BOOLEAN, "Gain, Automatic", 0, 1, 1, 1,
     V4L2_CTRL_FLAG_UPDATE},
    // vivid's gain: inactive and volatile while automatic gain is on, and a set is still taken.
    {V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 255, 1, 100, V4L2_CTRL_FLAG_VOLATILE,
     V4L2_CID_AUTOGAIN, 0},
    {V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 2, 1, 1},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CTRL_TYPE_INTEGER, "White Balance Temperature", 2800,
     6500, 1, 4600, 0, V4L2_CID_AUTO_WHITE_BALANCE, 0},
    {V4L2_CID_CAMERA_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "Camera Controls", 0, 0, 0, 0},
    // uvcvideo's auto exposure: a menu whose camera lacks entries 0 and 2.
    {V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 3, 1, 3,
     V4L2_CTRL_FLAG_UPDATE},
    // uvcvideo refuses exposure while auto exposure is on (measured: EACCES).
    {V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Exposure Time, Absolute", 3, 2047, 1, 250,
     0, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL, EACCES},
    // Step 5: a set rounds (uvcvideo measured 123 -> 125).
    {V4L2_CID_FOCUS_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Focus, Absolute", 0, 250, 5, 0, 0,
     V4L2_CID_FOCUS_AUTO, 0, EACCES},
    {V4L2_CID_FOCUS_AUTO, V4L2_CTRL_TYPE_BOOLEAN, "Focus, Automatic Continuous", 0, 1, 1, 1,
     V4L2_CTRL_FLAG_UPDATE},
    // A set past the maximum clamps (uvcvideo measured 9999 -> 500).
    {V4L2_CID_ZOOM_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Zoom, Absolute", 100, 500, 1, 100},
    {kTest + 0, V4L2_CTRL_TYPE_BUTTON, "Button", 0, 0, 0, 0},
    {kTest + 1, V4L2_CTRL_TYPE_BOOLEAN, "Boolean", 0, 1, 1, 1},
    {kTest + 2, V4L2_CTRL_TYPE_INTEGER, "Integer 32 Bits", INT32_MIN, INT32_MAX, 1, 0},
    {kTest + 3, V4L2_CTRL_TYPE_INTEGER64, "Integer 64 Bits", INT64_MIN, INT64_MAX, 1, 0},
    {kTest + 4, V4L2_CTRL_TYPE_MENU, "Menu", 1, 4, 1, 3},
    {kTest + 5, V4L2_CTRL_TYPE_STRING, "String", 2, 4, 1, 0},
    {kTest + 6, V4L2_CTRL_TYPE_BITMASK, "Bitmask", 0, 0x8000250f, 0, 0x80000250},
    {kTest + 7, V4L2_CTRL_TYPE_INTEGER_MENU, "Integer Menu", 1, 4, 1, 2},
    {kTest + 8, V4L2_CTRL_TYPE_INTEGER, "Read-Only Integer 32 Bits", 0, 255, 1, 0,
     V4L2_CTRL_FLAG_READ_ONLY},
    // A driver that refuses what is out of range instead of clamping it.
    {kTest + 9, V4L2_CTRL_TYPE_INTEGER, "Strict Integer", 0, 100, 1, 50, 0, 0, 0, 0, 0, ERANGE},
    // Taken by the stream while it runs: GRABBED, and EBUSY for a set.
    {kTest + 10, V4L2_CTRL_TYPE_INTEGER, "Busy While Streaming", 0, 10, 1, 0, 0, 0, 0, 0, EBUSY},
    {kTest + 11, V4L2_CTRL_TYPE_INTEGER, "Disabled", 0, 1, 1, 0, V4L2_CTRL_FLAG_DISABLED},
    {kTest + 12, V4L2_CTRL_TYPE_U32, "U32 4 Element Array", 0, 255, 1, 0, 0, 0, 0, 0, 0, 0, 4},
};

}  // namespace

// Stops at the first refusal, keeping the rows already added. A second call on the same node fails
// at the first row, whose id is then a duplicate.
int add_camera_controls(Node& n) {
    for (const Preset& p : kPreset) {
        fake_v4l2_control c;
        fake_v4l2_control_init(&c);
        c.id = p.id;
        c.type = p.type;
        c.name = p.name;
        c.minimum = p.min;
        c.maximum = p.max;
        c.step = p.step;
        c.default_value = p.def;
        c.flags = p.flags;
        c.master_id = p.master;
        c.master_manual = p.manual;
        c.inactive_error = p.inactive_error;
        c.busy_error = p.busy_error;
        c.out_of_range_error = p.out_of_range_error;
        c.elems = p.elems;
        if (int e = add_ctrl(n, c)) return e;
    }
    // The loop has added every id looked up from here on, so none of these pointers is null, and
    // no insertion follows that could move them. Until its entries are filled in, a menu refuses
    // every in-range index with EINVAL.
    CtrlDef* plf = const_cast<CtrlDef*>(find_ctrl(n, V4L2_CID_POWER_LINE_FREQUENCY));
    plf->menu_names = {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}};
    CtrlDef* ae = const_cast<CtrlDef*>(find_ctrl(n, V4L2_CID_EXPOSURE_AUTO));
    ae->menu_names = {{1, "Manual Mode"}, {3, "Aperture Priority Mode"}};
    CtrlDef* menu = const_cast<CtrlDef*>(find_ctrl(n, kTest + 4));
    menu->menu_names = {{1, "Menu Item 1"}, {3, "Menu Item 3"}, {4, "Menu Item 4"}};
    // A set stores the index, not the entry's value: choosing 4 keeps 4, while the entry
    // 5000000000 needs more than 32 bits. Index 3 is a gap.
    CtrlDef* imenu = const_cast<CtrlDef*>(find_ctrl(n, kTest + 7));
    imenu->menu_values = {{1, 1}, {2, 2}, {4, 5000000000LL}};
    return 0;
}

}  // namespace fv
