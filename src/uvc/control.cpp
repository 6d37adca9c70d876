/*
 * Turns a control type into a fixed lower-case string literal, which lives as long as the program,
 * so callers never free it.
 */
#include "uvc/control.h"

namespace uvc {

const char* control_type_name(ControlType type) {
    switch (type) {
        case ControlType::Integer: return "integer";
        case ControlType::Boolean: return "boolean";
        case ControlType::Menu: return "menu";
        case ControlType::IntegerMenu: return "integer_menu";
        case ControlType::Button: return "button";
        case ControlType::Integer64: return "integer64";
        case ControlType::Bitmask: return "bitmask";
        case ControlType::String: return "string";
    }
    // Reached only when the value matches no enumerator, such as one cast from an integer: callers
    // get an empty string, not null.
    return "";
}

}  // namespace uvc
