// The hot-plug watch's parsing of inotify records, fed whatever one read could return: records cut
// short, lengths past the end, names without a NUL, masks with any bits.
//
// Input: one byte saying after how many reported events the callback asks to stop (0: never), then
// the bytes of the read.
#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "uvc/linux/hotplug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t stop_after = data[0];
    const char* records = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    constexpr std::string_view kNode = "video0";

    size_t events = 0;
    uvc::for_each_node_event(records, length, kNode, [&](uint32_t event, int) {
        if (event != IN_CREATE && event != IN_DELETE) std::abort();
        ++events;
        return stop_after == 0 || events < stop_after;
    });
    // Every reported event is a whole record of its own that holds the node's name.
    if (events > length / (sizeof(inotify_event) + kNode.size())) std::abort();
    if (stop_after != 0 && events > stop_after) std::abort();
    return 0;
}
