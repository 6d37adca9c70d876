// The small pool of native threads that large conversions split their rows over.
#pragma once

#include <cstddef>

namespace uvc {

// The pool's size: the number of threads that share one large conversion, the calling thread
// included (1: every conversion runs on its caller alone). Until set_band_threads is called it is
// default_band_threads().
//
// Threading: any thread, at any time, also while conversions run: a conversion started before a
// change finishes with the threads it had or on its caller.
size_t band_threads();
// Throws std::invalid_argument for 0 or more than max_band_threads().
void set_band_threads(size_t threads);
// The machine's cores this process may run on (its CPU affinity), capped at 8: beyond that the
// memory bus, not the cores, bounds a conversion.
size_t default_band_threads();
constexpr size_t max_band_threads() { return 256; }

// Calls work(band) once for each band in [0, bands), on the calling thread and on up to
// band_threads() - 1 threads of the pool at once, and returns when every call has returned.
// `work` must not throw. Calls from many threads at once share the pool's threads; each call
// also runs bands itself, so it never waits for a pool thread to become free.
void run_bands(size_t bands, void (*work)(void* context, size_t band), void* context);

}  // namespace uvc
