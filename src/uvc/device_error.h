// A device failure whose cause the kernel told.
#pragma once

#include <stdexcept>
#include <string>

namespace uvc {

// Thrown where a step of a device fails with an errno (a camera held by another program: EBUSY;
// no permission: EACCES; unplugged: ENODEV). what() is the step's message alone, the same text as
// a failure without a cause; error() is the errno. The Python layer raises it as
// korvex.DeviceError, which is a RuntimeError.
class DeviceError : public std::runtime_error {
public:
    DeviceError(const std::string& message, int error) : std::runtime_error(message), error_(error) {}

    int error() const noexcept { return error_; }

private:
    int error_;
};

}  // namespace uvc
