// Formats, sizes and intervals: what a node offers and how it picks among them.
#pragma once

#include "model.h"

namespace fv {

// The format in force and the line and image sizes that follow from it; with row_padding, every
// row of every plane is that many bytes longer than its image bytes.
void set_geometry(Device& d, uint32_t fourcc, uint32_t w, uint32_t h, uint32_t row_padding = 0);
void default_tables(Node& n);
// The nearest size on offer (unchanged when the format has no size table).
void nearest_size(const Node& n, uint32_t fourcc, uint32_t* w, uint32_t* h);
v4l2_fract nearest_interval(const Node& n, const Device& d, v4l2_fract want);
void clamp_interval(const Node& n, Device& d);
void fill_pix(const Device& d, v4l2_pix_format* pix);
// The record of f->type (the node's buffer type): v4l2_pix_format or, multi-planar, its
// v4l2_pix_format_mplane with the node's plane-count answer.
void fill_format(const Node& n, const Device& d, v4l2_format* f);
// S_FMT (set) or TRY_FMT: answers the format that would be, or is now, in force.
int negotiate_fmt(Node& n, Device& dev, v4l2_format* f, bool set);

}  // namespace fv
