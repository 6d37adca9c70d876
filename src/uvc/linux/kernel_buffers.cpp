#include "uvc/linux/kernel_buffers.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace uvc {

class KernelBuffers::Lease final : public PixelLease {
public:
    Lease(std::shared_ptr<KernelBuffers> buffers, uint32_t index)
        : buffers_(std::move(buffers)), index_(index) {}
    ~Lease() override { buffers_->give_back(index_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

private:
    // Keeps the mappings alive as long as the frame shows one of them.
    std::shared_ptr<KernelBuffers> buffers_;
    uint32_t index_;
};

KernelBuffers::KernelBuffers(bool lending) : owner_(::getpid()) {
    // Without the eventfd the capture thread would not hear of returns: the stream copies instead.
    if (lending) returns_fd_ = v4l2::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

KernelBuffers::~KernelBuffers() {
    for (uint32_t i = 0; i < buffers_.size(); ++i) unmap(i);
}

void KernelBuffers::unmap(uint32_t index) noexcept {
    V4L2Buffer& b = buffers_[index];
    if (b.start != nullptr && b.start != MAP_FAILED) ::munmap(b.start, b.length);
    b.start = nullptr;
}

std::unique_ptr<PixelLease> KernelBuffers::lend(const std::shared_ptr<KernelBuffers>& self,
                                                uint32_t index) {
    MutexLock lock(self->mutex_);
    if (self->is_lent_.empty()) self->is_lent_.resize(self->buffers_.size());
    auto lease = std::make_unique<Lease>(self, index);
    self->is_lent_[index] = true;
    return lease;
}

void KernelBuffers::give_back(uint32_t index) noexcept {
    if (owner_ != ::getpid()) return;
    {
        MutexLock lock(mutex_);
        is_lent_[index] = false;
        if (!open_) {
            // The stream is over: nobody else shows this buffer any more.
            unmap(index);
            return;
        }
        try {
            returned_.push_back(index);
        } catch (...) {
            // Out of memory: the buffer stays out of the driver's hands, as one held for good.
            return;
        }
    }
    const uint64_t one = 1;
    (void)!::write(returns_fd_.get(), &one, sizeof one);
}

void KernelBuffers::take_returned(std::vector<uint32_t>& out) {
    uint64_t count = 0;
    (void)!::read(returns_fd_.get(), &count, sizeof count);
    MutexLock lock(mutex_);
    out.swap(returned_);
    returned_.clear();
}

void KernelBuffers::close() {
    // In a child made by fork each mapping is the child's own copy, unmapped with this object.
    if (owner_ != ::getpid()) return;
    MutexLock lock(mutex_);
    open_ = false;
    returned_.clear();
    for (uint32_t i = 0; i < buffers_.size(); ++i)
        if (i >= is_lent_.size() || !is_lent_[i]) unmap(i);
}

}  // namespace uvc
