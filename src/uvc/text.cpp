/*
 * Makes display text by masking bytes or formatting numbers, without shared state.
 */
#include "uvc/text.h"

#include <cstdio>

namespace uvc {

std::string printable(const std::string& text) {
    std::string out = text;
    // Replacement is per byte, so length is kept: a two-byte UTF-8 character becomes "__".
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '_';
    return out;
}

std::string decimal(double value) {
    // Ample for %g: -1.79769e+308 takes 13 characters plus the NUL.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

}  // namespace uvc
