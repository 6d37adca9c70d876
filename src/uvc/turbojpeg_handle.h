// The TurboJPEG handles that decoding and compression keep, one of each per thread.
#pragma once

#include <turbojpeg.h>

#include <memory>
#include <string>

namespace uvc::jpeg {

// Owns one TurboJPEG handle of the kind `Init` makes (tjInitDecompress, tjInitCompress), made
// when first asked for and destroyed with its owner. drop() lets it go after a failed call, so
// that no half-read header or half-written state of that call reaches the next: the next get()
// makes a fresh one.
//
// Threading: a handle may not be used by two threads at once, and making one costs more than a
// small frame's work, so each thread keeps its own (thread_local) and only that thread uses it.
template <tjhandle (*Init)()>
class TurboHandle {
public:
    // The handle; null, with TurboJPEG's message in `error`, when none could be made.
    tjhandle get(std::string& error) {
        if (!handle_) handle_.reset(Init());
        if (!handle_) error = tjGetErrorStr2(nullptr);
        return handle_.get();
    }
    void drop() { handle_.reset(); }

private:
    struct Destroy {
        void operator()(tjhandle h) const { tjDestroy(h); }
    };
    std::unique_ptr<void, Destroy> handle_;  // tjhandle is a void*
};

using Decompressor = TurboHandle<tjInitDecompress>;
using Compressor = TurboHandle<tjInitCompress>;

}  // namespace uvc::jpeg
