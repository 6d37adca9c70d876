// The fake's camera controls: the model a node's controls answer from (the ioctls themselves are
// handlers in ioctl_handlers.cpp), and the camera preset of fake_v4l2_add_camera_controls.
#pragma once

#include <linux/videodev2.h>

#include <string>

#include "model.h"

namespace fv {

// The control `id` of the node, or null.
const CtrlDef* find_ctrl(const Node& n, uint32_t id);
// The current value of a number control on this device instance (its default until set).
int64_t ctrl_value(const Device& dev, const CtrlDef& c);
std::string ctrl_string(const Device& dev, const CtrlDef& c);
// QUERY_EXT_CTRL's answer for the control, its flags as they stand now (INACTIVE while its
// master is not in manual, GRABBED while it is busy).
void fill_query(const Node& n, const Device& dev, const CtrlDef& c, v4l2_query_ext_ctrl* q);
// The control after `id` that a QUERY_EXT_CTRL with these NEXT flags reaches, or null.
const CtrlDef* next_ctrl(const Node& n, uint32_t id, uint32_t next_flags);
// The value a set of `asked` leaves, as the driver rules it (clamp and round, or refuse): 0 or
// -errno, with *kept the value to store.
int validate_number(const CtrlDef& c, int64_t asked, int64_t* kept);
// The check of a set that does not depend on the value: read-only, busy, inactive. 0 or -errno.
int may_set(const Node& n, const Device& dev, const CtrlDef& c);
// Adds the preset: vivid's user controls and test controls of every type, and uvcvideo's camera
// controls with their automatic modes (README: Controls).
int add_camera_controls(Node& n);
int add_ctrl(Node& n, const fake_v4l2_control& cfg);

}  // namespace fv
