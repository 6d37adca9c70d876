// Runs a function when the scope ends, unless dismissed: the one release path of a multi-step
// acquisition, so that every early exit releases exactly what had been acquired.
#pragma once

#include <utility>

namespace uvc {

template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() {
        if (armed_) f_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    // Everything acquired is kept: the function will not run.
    void dismiss() { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

}  // namespace uvc
