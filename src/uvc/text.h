// Text from a camera or its driver, made fit to show.
#pragma once

#include <string>

namespace uvc {

// Printable ASCII stays; anything else (control bytes, bytes of other encodings) becomes '_', so
// that text from the kernel is valid UTF-8 and one line.
std::string printable(const std::string& text);

// A number as people write it: at most six significant digits, no trailing zeros (30, 12.5,
// 0.125, 29.97), as printf's %g gives it.
std::string decimal(double value);

}  // namespace uvc
