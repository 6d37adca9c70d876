// What sysfs and udev's /dev/v4l links say about a node, laid out in the fake's folders as the
// kernel and udev lay them out, and the redirection of the paths that reach them.
#pragma once

#include <string>

#include "model.h"

namespace fv {

// The folder inside the fake's tree that stands for `path` when it is "/sys/class/video4linux",
// "/dev/v4l" or a path below either, else an empty string. Needs s.mu held.
std::string identity_path(State& s, const char* path);
// True for the paths identity_path redirects; takes no lock.
bool is_identity_path(const char* path);

// Gives the node a USB camera's identity: driver uvcvideo, bus_info usb-0000:00:14.0-<port>, the
// sysfs device folders with idVendor, idProduct, serial (when not null), bInterfaceNumber and the
// node's index, and udev's by-id and by-path links. Replaces what an earlier call made. 0 or
// -errno.
int set_usb_identity(State& s, Node& n, uint16_t vid, uint16_t pid, const char* serial,
                     const std::string& port, unsigned interface);
// Puts a metadata node beside the video node's USB interface, as uvcvideo's second node (index
// 1, its device folder the same interface), with the video node's driver, bus_info and card.
// -EINVAL when the video node has no USB identity.
int set_meta_identity(State& s, Node& meta, const Node& video);

}  // namespace fv
