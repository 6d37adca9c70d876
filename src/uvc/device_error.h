// A device failure whose cause the kernel told.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace uvc {

// Thrown where a step of a device fails with an errno (a camera held by another program: EBUSY;
// no permission: EACCES; unplugged: ENODEV). what() is the step's message alone, the same text as
// a failure without a cause; error() is the errno. The Python layer raises it as
// korvex.DeviceError, which is a RuntimeError.
class DeviceError : public std::runtime_error {
public:
    DeviceError(const std::string& message, int error, std::string node = {})
        : std::runtime_error(message), error_(error), node_(std::move(node)) {}

    int error() const noexcept { return error_; }
    // The node the failing call tried to open, when the step was an open (its owner and group
    // tell a caller refused permission what to change); empty otherwise.
    const std::string& node() const noexcept { return node_; }

private:
    int error_;
    std::string node_;
};

}  // namespace uvc
