// Mode enumeration's reading of the driver's answers, fed hostile ones: records of any kind and
// content (zero intervals, huge sizes, unknown types), lists that end anywhere or never.
//
// Input: one byte whose bit 0 makes size lists and bit 1 interval lists endless once the input
// runs out (the driver then keeps answering with records of no known kind); then the answers in
// the order they are asked for, each a status byte (odd: the list ends here) followed by the bytes
// the driver writes over the zero-filled record.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "uvc/linux/enumeration.h"

namespace {

class Driver {
public:
    Driver(const uint8_t* data, size_t size) : data_(data), left_(size) {}

    // Fills `record` as the kernel would and returns the call's result.
    template <typename Record>
    int answer(Record& record, bool endless) {
        if (left_ == 0) return endless ? 0 : -EINVAL;
        const uint8_t status = *data_++;
        --left_;
        if (status & 1) return -EINVAL;
        const size_t n = left_ < sizeof record ? left_ : sizeof record;
        std::memcpy(&record, data_, n);
        data_ += n;
        left_ -= n;
        ++answered_;
        return 0;
    }

    size_t answered() const { return answered_; }

private:
    const uint8_t* data_;
    size_t left_;
    size_t answered_ = 0;  // answers taken from the input
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool endless_sizes = data[0] & 1, endless_intervals = data[0] & 2;
    Driver driver(data + 1, size - 1);

    // Each list must be asked for from index 0 up, and never past the cut-off.
    std::map<uint32_t, uint32_t> next_size_index;
    uint32_t next_interval_index = 0, asked_width = 0, asked_height = 0;
    bool size_is_discrete = false;

    const std::vector<uvc::FormatInfo> formats = uvc::collect_formats(uvc::EnumerationCalls{
        [&](uint32_t fourcc, uint32_t index, v4l2_frmsizeenum& size_answer) {
            if (index != next_size_index[fourcc]++ || index >= uvc::kMaxEnumEntries) std::abort();
            std::memset(&size_answer, 0, sizeof size_answer);
            size_answer.index = index;
            size_answer.pixel_format = fourcc;
            const int rc = driver.answer(size_answer, endless_sizes);
            size_is_discrete = rc == 0 && size_answer.type == V4L2_FRMSIZE_TYPE_DISCRETE;
            asked_width = size_answer.discrete.width;
            asked_height = size_answer.discrete.height;
            next_interval_index = 0;
            return rc;
        },
        [&](uint32_t fourcc, uint32_t width, uint32_t height, uint32_t index,
            v4l2_frmivalenum& ival) {
            // Intervals are asked only for the discrete size just answered.
            if (!size_is_discrete || width != asked_width || height != asked_height) std::abort();
            if (index != next_interval_index++ || index >= uvc::kMaxEnumEntries) std::abort();
            std::memset(&ival, 0, sizeof ival);
            ival.index = index;
            ival.pixel_format = fourcc;
            ival.width = width;
            ival.height = height;
            return driver.answer(ival, endless_intervals);
        }});

    // A mode comes only from an answer the driver gave.
    if (formats.size() > driver.answered()) std::abort();
    for (const uvc::FormatInfo& f : formats)
        if (f.format != uvc::Format::NV12 && f.format != uvc::Format::YUY2) std::abort();
    return 0;
}
