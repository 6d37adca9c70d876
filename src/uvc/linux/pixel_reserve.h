// Recycled pixel storage: the blocks of frames that have been let go, kept for the next images of
// the same stream so that the capture thread's copy lands in pages that are already mapped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "uvc/frame.h"

namespace uvc {

// Freeing a multi-megabyte block hands its pages back to the kernel, and filling the next one
// faults them in again, page by page: at 1080p and above that costs as much as the copy itself.
// At most kMaxBlocks blocks are kept, each of exactly the stream's image size; the reserve is
// emptied when the stream stops, so a stopped device holds none.
//
// Threading: any thread may give a block back (a frame dies wherever its last holder lets go);
// one mutex guards the blocks and is held only to move a vector in or out.
class PixelReserve final : public PicturePool {
public:
    static constexpr size_t kMaxBlocks = 2;

    // From now on keep blocks of exactly `bytes` (0: keep none) and drop any others.
    void reset(size_t bytes) {
        std::array<std::vector<uint8_t>, kMaxBlocks> dropped;  // freed outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        block_bytes_ = bytes;
        for (size_t i = 0; i < count_; ++i) dropped[i] = std::move(blocks_[i]);
        count_ = 0;
    }

    // A block of exactly `bytes` bytes holding an old image; an empty vector if none is kept.
    std::vector<uint8_t> take(size_t bytes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == 0 || bytes != block_bytes_) return {};
        return std::move(blocks_[--count_]);
    }

    void give(std::vector<uint8_t>&& block) noexcept override {
        if (block.capacity() == 0) return;
        std::vector<uint8_t> dropped;  // freed outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        if (block.size() != block_bytes_ || block.capacity() != block_bytes_ ||
            count_ == kMaxBlocks) {
            dropped = std::move(block);
            return;
        }
        // Kept at its size: the next image overwrites every byte.
        blocks_[count_++] = std::move(block);
    }

    size_t blocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

    // Held across fork() by the device's fork handlers, so that the child's copy is consistent.
    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    size_t block_bytes_ = 0;
    size_t count_ = 0;
    std::array<std::vector<uint8_t>, kMaxBlocks> blocks_;
};

// The allocator a frame is created with (std::allocate_shared: still one allocation for the
// record and its count). When the last holder lets the frame go, its pixel block goes back to the
// reserve of the device that made it instead of to the heap; once that device is gone, the block
// is freed as usual.
template <class T>
struct RecyclingAllocator {
    using value_type = T;

    explicit RecyclingAllocator(std::weak_ptr<PixelReserve> r) noexcept : reserve(std::move(r)) {}
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>& other) noexcept : reserve(other.reserve) {}

    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }

    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    void destroy(U* p) noexcept {
        if constexpr (std::is_same_v<U, Frame>) {
            if (auto r = reserve.lock()) r->give(std::move(p->pixel_data));
        }
        p->~U();
    }

    template <class U>
    bool operator==(const RecyclingAllocator<U>& other) const noexcept {
        return !reserve.owner_before(other.reserve) && !other.reserve.owner_before(reserve);
    }
    template <class U>
    bool operator!=(const RecyclingAllocator<U>& other) const noexcept {
        return !(*this == other);
    }

    std::weak_ptr<PixelReserve> reserve;
};

}  // namespace uvc
