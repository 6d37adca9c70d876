// Why a USB camera's stream found no room on its bus: what sysfs shows without root about the
// controller, the cameras streaming on it and what each reserves, told as a note to STREAMON's
// ENOSPC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uvc/device.h"

namespace uvc::bus {

// The host controller and port of a uvcvideo node's bus_info ("usb-0000:00:14.0-1.2" gives
// "0000:00:14.0"); empty for a node that is not on USB.
std::string controller_of(const std::string& bus_info);

// Bytes per (micro)frame an uncompressed mode moves at `speed_mbps` (8000 microframes a second at
// high speed, 1000 frames at full speed), rounded up; 0 where that is not known (MJPEG, whose
// size the camera decides; a speed without microframes or frames of that kind; no rate).
uint64_t mode_need(Format format, uint32_t width, uint32_t height, double fps, unsigned speed_mbps);

// The note for a stream of node `node_name` (below /sys/class/video4linux) asked for
// width x height at fps in `format` that STREAMON refused with ENOSPC: the controller and the
// bus's speed, each other camera streaming on the bus with its streaming interface's alternate
// setting and what that reserves, what this mode needs, and what would fit (modes of `offered`,
// MJPEG, another controller). Empty whenever sysfs does not tell all of that for certain: a node
// not on USB, an attribute missing or malformed, descriptors cut short or inconsistent, an
// active alternate setting the descriptors do not have.
std::string busy_note(const std::string& node_name, const std::string& bus_info, Format format,
                      uint32_t width, uint32_t height, uint32_t fps,
                      const std::vector<Mode>& offered);

}  // namespace uvc::bus
