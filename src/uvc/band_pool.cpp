#include "uvc/band_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace uvc {

namespace {

// One call of run_bands: its bands are claimed one at a time by whichever thread comes first.
//
// Threading: lives on its caller's stack; `next` and `unwoken` are read and written with the
// pool's mutex held, `remaining` is also read without it. A pool thread finds a job only through
// the queue, which it leaves with its last band's claim, so no thread reaches a job whose
// remaining count has reached 0.
struct Job {
    void (*work)(void*, size_t);
    void* context;
    size_t bands;
    size_t next = 0;  // the next band to claim
    // Bands not yet finished: written with the mutex held, read by the spinning caller without.
    std::atomic<size_t> remaining{0};
    size_t unwoken = 0;  // pool threads still to be woken for it
};

// What the pool's threads and the callers share. A forked child gets a new one (the threads of
// the old one do not exist there, and its locks or condition variables may have been in use by
// them), and the old one is left behind unreleased.
//
// Threading: `jobs`, `generation`, `workers` and every Job in `jobs` are guarded by `mutex`;
// `resize` serialises starting and stopping the threads, taken before `mutex` when both are.
struct State {
    std::mutex resize;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable job_done;
    std::deque<Job*> jobs;    // calls with bands still unclaimed, oldest first
    uint64_t generation = 0;  // a thread started for another generation ends
    std::vector<std::thread> workers;
    std::atomic<size_t> queued{0};     // jobs.size(), read without the mutex by spinning threads
    std::atomic<bool> started{false};  // the threads are started on the first banded call
    std::atomic<size_t> size{1};
};

State* g_state = nullptr;
std::once_flag g_once;

// Claims the job's next band; the job leaves the queue with its last one. `mutex` is held.
size_t claim(State& s, Job& job) {
    const size_t band = job.next++;
    if (job.next == job.bands) {
        auto it = std::find(s.jobs.begin(), s.jobs.end(), &job);
        if (it != s.jobs.end()) s.jobs.erase(it);
        s.queued.store(s.jobs.size(), std::memory_order_relaxed);
    }
    return band;
}

void finish_band(State& s, Job& job) {
    // The last band's thread touches nothing of the job after this: its caller may see remaining
    // reach 0, return and destroy it at once. The notification, of the pool's own condition
    // variable, is for a caller that has gone to sleep, with the mutex held so that it cannot miss
    // it between its test and its wait.
    if (job.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) s.job_done.notify_all();
}

// How long a thread stays awake after its last band before it sleeps: waking a sleeping thread
// (on a virtual machine, a halted virtual CPU) takes longer than a band of a 1080p frame, so that
// conversions in quick succession would otherwise run on their callers alone.
constexpr auto kStayAwake = std::chrono::microseconds(100);

// Spins until `ready` or kStayAwake has passed; true when ready.
template <class Ready>
bool stay_awake(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kStayAwake;
    do {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            __builtin_ia32_pause();
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Each thread that joins a job wakes up to two more, outside the mutex: a wake-up is a system call
// (and on a virtual machine an interrupt to another virtual CPU) that costs about as long as a
// tenth of a 1080p band, so one caller waking every thread would start its own band late and the
// last thread's later still. `mutex` is held; returns how many to notify once it is released.
size_t take_wakes(Job& job) {
    const size_t n = job.next < job.bands ? std::min<size_t>(job.unwoken, 2) : 0;
    job.unwoken -= n;
    return n;
}

// Takes the mutex, trying for a while before sleeping on it: the pool's threads come for it all
// at once when a job arrives, each for a few instructions, and a thread put to sleep on a taken
// mutex is woken only a wake-up later (7-20 us here), so that the last thread would start its
// band that much later.
void lock_soon(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < 4096; ++i) {
        if (lock.try_lock()) return;
        __builtin_ia32_pause();
    }
    lock.lock();
}

void notify(State& s, size_t n) {
    for (size_t i = 0; i < n; ++i) s.work_ready.notify_one();
}

void worker(State* s, uint64_t generation) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        if (s->jobs.empty() && s->generation == generation) {
            lock.unlock();
            stay_awake([s] { return s->queued.load(std::memory_order_relaxed) != 0; });
            lock_soon(lock);
        }
        s->work_ready.wait(lock, [&] { return s->generation != generation || !s->jobs.empty(); });
        if (s->generation != generation) return;
        Job& job = *s->jobs.front();
        const size_t band = claim(*s, job);
        const size_t wakes = take_wakes(job);
        lock.unlock();
        notify(*s, wakes);
        job.work(job.context, band);
        lock_soon(lock);
        finish_band(*s, job);
    }
}

// Starts size - 1 threads (the caller of each conversion is the last one). `resize` is held.
// Threads that cannot be created are done without: the callers run their bands.
void start_workers(State& s) {
    std::vector<std::thread> started;
    uint64_t generation;
    {
        std::lock_guard lock(s.mutex);
        generation = s.generation;
    }
    const size_t wanted = s.size.load() - 1;
    for (size_t i = 0; i < wanted; ++i) {
        try {
            started.emplace_back(worker, &s, generation);
        } catch (const std::system_error&) {
            break;
        }
    }
    std::lock_guard lock(s.mutex);
    s.workers = std::move(started);
}

void stop_workers(State& s) {
    std::vector<std::thread> old;
    {
        std::lock_guard lock(s.mutex);
        ++s.generation;
        old.swap(s.workers);
    }
    s.work_ready.notify_all();
    for (auto& t : old) t.join();
}

void before_fork() {
    g_state->resize.lock();
    g_state->mutex.lock();
}

void after_fork_parent() {
    g_state->mutex.unlock();
    g_state->resize.unlock();
}

void after_fork_child() {
    State* fresh = new State;
    fresh->size.store(g_state->size.load());
    g_state = fresh;
}

State& state() {
    std::call_once(g_once, [] {
        // Never destroyed: a conversion may still run on a daemon thread while the process exits.
        g_state = new State;
        g_state->size.store(default_band_threads());
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    });
    return *g_state;
}

}  // namespace

size_t default_band_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t cores = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(CPU_COUNT(&set));
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return std::clamp<size_t>(cores, 1, 8);
}

size_t band_threads() { return state().size.load(std::memory_order_relaxed); }

void set_band_threads(size_t threads) {
    if (threads == 0 || threads > max_band_threads())
        throw std::invalid_argument("conversion threads must be from 1 to " +
                                    std::to_string(max_band_threads()) + ", not " +
                                    std::to_string(threads));
    State& s = state();
    std::lock_guard resize(s.resize);
    if (s.size.load() == threads) return;
    s.size.store(threads);
    if (!s.started.load()) return;
    stop_workers(s);
    start_workers(s);
}

void run_bands(size_t bands, void (*work)(void*, size_t), void* context) {
    State& s = state();
    if (bands <= 1 || s.size.load(std::memory_order_relaxed) <= 1) {
        for (size_t b = 0; b < bands; ++b) work(context, b);
        return;
    }
    if (!s.started.load(std::memory_order_acquire)) {
        std::lock_guard resize(s.resize);
        if (!s.started.load()) {
            start_workers(s);
            s.started.store(true, std::memory_order_release);
        }
    }
    Job job{work, context, bands};
    job.remaining.store(bands, std::memory_order_relaxed);
    std::unique_lock lock(s.mutex);
    const size_t helpers = std::min(bands - 1, s.workers.size());
    if (helpers == 0) {
        lock.unlock();
        for (size_t b = 0; b < bands; ++b) work(context, b);
        return;
    }
    job.unwoken = helpers;
    s.jobs.push_back(&job);
    s.queued.store(s.jobs.size(), std::memory_order_relaxed);
    while (job.next < job.bands) {
        const size_t band = claim(s, job);
        const size_t wakes = take_wakes(job);
        lock.unlock();
        notify(s, wakes);
        work(context, band);
        lock_soon(lock);
        finish_band(s, job);
    }
    // The last bands are the pool's: waiting for them awake spares the wake-up of this thread,
    // which costs as much as waking a pool thread. The job may be left as soon as remaining is 0:
    // its last writer touches only the pool's state after that.
    lock.unlock();
    if (stay_awake([&] { return job.remaining.load(std::memory_order_acquire) == 0; })) return;
    lock.lock();
    s.job_done.wait(lock, [&] { return job.remaining.load(std::memory_order_acquire) == 0; });
}

}  // namespace uvc
