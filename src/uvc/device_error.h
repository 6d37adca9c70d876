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
//
// note() says more of the cause where the library can tell it for certain (a USB bus without room
// for the stream: which cameras hold it); empty otherwise. Python shows it as a second note.
class DeviceError : public std::runtime_error {
public:
    DeviceError(const std::string& message, int error, std::string node = {}, std::string note = {})
        : std::runtime_error(message),
          error_(error),
          node_(std::move(node)),
          note_(std::move(note)) {}

    int error() const noexcept { return error_; }
    // The node the failing call tried to open, when the step was an open (its owner and group
    // tell a caller refused permission what to change); empty otherwise.
    const std::string& node() const noexcept { return node_; }
    const std::string& note() const noexcept { return note_; }

private:
    int error_;
    std::string node_;
    std::string note_;
};

}  // namespace uvc
