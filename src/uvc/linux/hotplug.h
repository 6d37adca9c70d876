// The hot-plug watch's event parsing, kept free of the kernel so that hostile records can be fed to
// it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace uvc {

// Walks the inotify records of one read, `size` bytes at `records` (no alignment needed), and
// calls `on_event(IN_CREATE or IN_DELETE, wd)` for each record that creates or deletes the entry
// named `node_name`. A record that claims more bytes than the read holds ends the walk without
// being read, and so does `on_event` returning false.
void for_each_node_event(const char* records, size_t size, std::string_view node_name,
                         const std::function<bool(uint32_t event, int wd)>& on_event);

}  // namespace uvc
