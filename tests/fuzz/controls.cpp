// Control enumeration's reading of the driver's answers, fed hostile ones: descriptions of any
// type, flags, range and name bytes, menus of any size with entries that do not belong, ids that
// stop growing, lists that end anywhere or never.
//
// Input: one byte whose bit 0 makes the control list endless once the input runs out (the driver
// then keeps describing new integer controls) and bit 1 makes every menu question past the input
// succeed; then the answers in the order they are asked for, each a status byte (bit 0: EINVAL,
// the list or the entry ends here; bit 1 with bit 0 clear: ENODEV, the camera went) followed by
// the bytes the driver writes over the zero-filled record.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "uvc/linux/controls.h"

namespace {

class Driver {
public:
    Driver(const uint8_t* data, size_t size) : data_(data), left_(size) {}

    // Fills `record` as the kernel would and returns the call's result; `fallback` answers once
    // the input has run out (0 after filling the record itself, or an error).
    template <typename Record, typename Fallback>
    int answer(Record& record, Fallback fallback) {
        if (left_ == 0) return fallback(record);
        const uint8_t status = *data_++;
        --left_;
        if (status & 1) return -EINVAL;
        if (status & 2) return -ENODEV;
        const size_t n = left_ < sizeof record ? left_ : sizeof record;
        std::memcpy(&record, data_, n);
        data_ += n;
        left_ -= n;
        return 0;
    }

private:
    const uint8_t* data_;
    size_t left_;
};

bool well_named(const std::string& name) {
    if (name.empty() || name.front() == '_' || name.back() == '_') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok || (c == '_' && name[i + 1] == '_')) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool endless_list = data[0] & 1, endless_menus = data[0] & 2;
    Driver driver(data + 1, size - 1);
    constexpr uint32_t kNext = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;

    int queries = 0;
    uint32_t expected_id = kNext;  // what the next question must ask
    uint32_t described = 0;        // the control whose menu may be asked for now
    int64_t next_menu_index = INT64_MIN;
    uint32_t invented = 0x00980900;

    uvc::controls::ControlCalls calls{
        [&](uint32_t id, v4l2_query_ext_ctrl& q) {
            if (id != expected_id || ++queries > uvc::controls::kMaxControls) std::abort();
            std::memset(&q, 0, sizeof q);
            q.id = id;
            const int r = driver.answer(q, [&](v4l2_query_ext_ctrl& rec) {
                if (!endless_list) return -EINVAL;
                rec.id = ++invented;
                rec.type = V4L2_CTRL_TYPE_INTEGER;
                rec.maximum = 1;
                rec.step = 1;
                std::memcpy(rec.name, "Endless", 7);
                return 0;
            });
            if (r == 0) {
                expected_id = (q.id & ~kNext) | kNext;
                described = q.id & ~kNext;
                next_menu_index = INT64_MIN;
            }
            return r;
        },
        [&](uint32_t id, uint32_t index, v4l2_querymenu& m) {
            // Only the control just described, each index once, in order.
            if (id != described || static_cast<int64_t>(index) <= next_menu_index) std::abort();
            next_menu_index = index;
            std::memset(&m, 0, sizeof m);
            m.id = id;
            m.index = index;
            return driver.answer(m, [&](v4l2_querymenu& rec) {
                if (!endless_menus) return -EINVAL;
                std::memcpy(rec.name, "Entry", 5);
                return 0;
            });
        }};

    std::vector<uvc::Control> found;
    (void)uvc::controls::collect_controls(calls, true, found);

    uint32_t last_id = 0;
    for (const uvc::Control& c : found) {
        if (c.id <= last_id && last_id != 0) std::abort();
        last_id = c.id;
        if (!well_named(c.name) && c.name.rfind("control_0x", 0) != 0) std::abort();
        if (c.minimum > c.maximum) std::abort();
        for (char ch : c.label)
            if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e)
                std::abort();
        if (c.type == uvc::ControlType::String &&
            (c.minimum < 0 || c.maximum > uvc::controls::kMaxStringLength || c.step == 0))
            std::abort();
        if (static_cast<int64_t>(c.menu.size()) > uvc::controls::kMaxMenuEntries) std::abort();
        int64_t previous = INT64_MIN;
        for (const uvc::MenuEntry& e : c.menu) {
            if (e.index <= previous || e.index < c.minimum || e.index > c.maximum) std::abort();
            previous = e.index;
        }
    }
    return 0;
}
