// Camera controls (exposure, focus, white balance, ...): what a control is, the values it takes,
// and the errors of reading and setting one.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace uvc {

enum class ControlType { Integer, Boolean, Menu, IntegerMenu, Button, Integer64, Bitmask, String };

// "integer", "boolean", "menu", "integer_menu", "button", "integer64", "bitmask", "string".
const char* control_type_name(ControlType type);

// A control's value: none (a button, a write-only control, a value that could not be read), a
// boolean, a number (every integer type and a menu's index), or a string.
using ControlValue = std::variant<std::monostate, bool, int64_t, std::string>;

// One entry of a menu: a name for a menu, a number for an integer menu.
struct MenuEntry {
    int64_t index = 0;
    std::string name;
    int64_t value = 0;
};

struct ControlFlags {
    bool read_only = false;
    bool write_only = false;
    bool inactive = false;     // has no effect now (its automatic mode is on, say)
    bool is_volatile = false;  // changes by itself: read it again rather than remember it
    bool grabbed = false;      // in use by a stream: sets fail while it runs
    bool update = false;       // setting it may change other controls
    bool slider = false;
    bool execute_on_write = false;
};

// One control as the driver describes it.
struct Control {
    uint32_t id = 0;
    std::string name;   // as v4l2-ctl spells it: "exposure_time_absolute"
    std::string label;  // the driver's own words: "Exposure Time, Absolute"
    ControlType type = ControlType::Integer;
    int64_t minimum = 0;  // for a string: its shortest and longest length in bytes
    int64_t maximum = 0;
    uint64_t step = 0;
    int64_t default_value = 0;
    ControlFlags flags;
    ControlValue value;           // current
    std::vector<MenuEntry> menu;  // menus only, in index order; indexes the driver skips are absent
    // The driver's name of the control's class ("User Controls", "Camera Controls"), from the
    // class control it lists before the class's members; empty when it lists none.
    std::string class_name;
};

// Which control: its id, or its name as Control::name spells it.
using ControlKey = std::variant<uint32_t, std::string>;

// What a caller asks a control to become, as a binding hands it over.
struct ControlRequest {
    enum class Kind { None, Bool, Int, IntTooBig, Str, Other };
    Kind kind = Kind::None;
    bool boolean = false;
    int64_t integer = 0;
    std::string text;       // Str
    std::string type_name;  // the caller's type, for the message of a wrong one
};

// A failure to read or set a control. The kinds map to the errors a caller expects: an unknown
// control, a value of the wrong type, a value out of range, a set the driver refused, a camera
// that cannot be reached.
class ControlError : public std::runtime_error {
public:
    enum class Kind { Unknown, WrongType, OutOfRange, Refused, Gone };
    ControlError(Kind kind, const std::string& message, int error = 0)
        : std::runtime_error(message), kind_(kind), error_(error) {}
    Kind kind() const { return kind_; }
    int error() const { return error_; }  // the driver's errno, 0 where the library decided

private:
    Kind kind_;
    int error_;
};

}  // namespace uvc
