// How devices and callables cross between the interpreter and the capture threads.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "module/bindings.h"

namespace korvex {

namespace {

// What a device's callback wrappers share with the device's Python object and its last owner.
//
// The callables live here, not in the backend's std::function objects, so that the Python
// Device can show them to the garbage collector (device_traverse): a callable that refers back to
// its own device (a closure over it, a bound method of an object holding it) closes a cycle
// through C++ that the collector would otherwise never see, leaving the device streaming and
// holding its camera for good.
//
// That owner must not join the capture thread while one of the callbacks runs there: the thread
// that drops the last reference is often not the one that made the callback drop it (free-threaded
// CPython frees an object on the thread that created it, at a moment of its own choosing), and it
// may hold a lock that the callback waits for. So the owner hands the device over instead, and the
// callback destroys it on its own thread once the call has returned. The whole story, the
// backend's side included (a stop from a callback, the last reference dropped in one, the
// interpreter shutting down while devices stream), is told in docs/design.md ("Callbacks that
// stop or destroy their own device").
//
// Threading: every member is guarded by `mutex`, which is held only for moments that run no
// Python code and never wait (no attached thread can be paused holding it, so the collector's
// traverse may take it while the world is stopped). The callables are copied, and dropped, only
// by attached threads.
struct CallbackGate {
    std::mutex mutex;
    bool in_call = false;  // a callback of the device is running
    bool closing = false;  // the last owner has let go, or the collector found the device
                           // unreachable, or the interpreter is shutting down: no callback starts
    std::shared_ptr<uvc::Device> handed_over;
    nb::object on_connected;
    nb::object on_disconnected;

    // Empties both callables; the references are dropped by the caller's locals after the lock.
    std::pair<nb::object, nb::object> take_callables() {
        std::lock_guard<std::mutex> lock(mutex);
        return {std::move(on_connected), std::move(on_disconnected)};
    }
};

// Set once the exit hook begins: from then on no callback starts, and no device starts again.
std::atomic<bool> g_shutting_down{false};

// Starts that are under way, so that the exit hook can wait for them to end before it stops
// every device: a start that began before the hook streams until the hook stops it, one that
// begins after is refused.
std::mutex g_starts_mutex;
std::condition_variable g_starts_done;
int g_starts = 0;

// Set on the thread that runs the exit hook, which goes on to run the rest of finalization.
thread_local bool t_runs_exit_hook = false;

#if defined(Py_GIL_DISABLED)
// Set by the exit hook once every device is stopped: from then on other threads stay attached
// (Detached). Threads between their look at it and the end of their detach are counted, and the
// hook waits for the count to reach 0; the mutex and condition variable only carry the wake-up.
std::atomic<bool> g_stay_attached{false};
std::atomic<int> g_detaching{0};
std::mutex g_detaching_mutex;
std::condition_variable g_all_detached;
#endif

#if !defined(Py_GIL_DISABLED)
// Whether this interpreter ends a thread that attaches after finalization began (with
// pthread_exit), rather than leaving it asleep as 3.14 does.
bool late_attach_ends_thread() {
#if defined(Py_LIMITED_API)
    static const bool ends = Py_Version < 0x030E0000;
    return ends;
#else
    return PY_VERSION_HEX < 0x030E0000;
#endif
}

// Set by the exit hook once every device is stopped: from then on only the hook's thread attaches
// again (Detached).
std::atomic<bool> g_closed{false};
// Threads that have decided to attach and have not yet done so, which the hook waits for; the
// mutex and condition variable only carry the wake-up.
std::atomic<int> g_attaching{0};
std::mutex g_attaching_mutex;
std::condition_variable g_all_attached;

void attached() {
    if (g_attaching.fetch_sub(1) == 1 && g_closed.load()) {
        std::lock_guard<std::mutex> lock(g_attaching_mutex);
        g_all_attached.notify_all();
    }
}
#endif

// Runs one of a device's Python callables on a thread the interpreter did not create.
struct PythonCallback {
    std::shared_ptr<CallbackGate> gate;
    bool connected;  // on_connected, else on_disconnected

    void operator()() const {
        // Once the interpreter is finalizing a thread must not attach again; by then every device
        // has been stopped by the shutdown hook, so only a late straggler can get here.
        if (Py_IsFinalizing() || g_shutting_down.load()) return;
        // Destroying the device destroys this closure, so what is needed after the call is local.
        const std::shared_ptr<CallbackGate> g = gate;
        PyGILState_STATE state = PyGILState_Ensure();
        nb::object target;
        {
            // Attached first: a collection stops the world only between attached threads'
            // steps, so the copy below is either seen by it (the callable then stays alive) or
            // made after the device's finalizer closed the gate (and then not made at all).
            std::lock_guard<std::mutex> lock(g->mutex);
            if (!g->closing && !g_shutting_down.load()) {
                target = connected ? g->on_connected : g->on_disconnected;
                if (target.is_valid()) g->in_call = true;
            }
        }
        if (!target.is_valid()) {
            PyGILState_Release(state);
            return;
        }
        try {
            target();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("korvex hot-plug callback");
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            PyErr_WriteUnraisable(target.ptr());
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a hot-plug callback");
            PyErr_WriteUnraisable(target.ptr());
        }
        target.reset();
        std::shared_ptr<uvc::Device> handed_over;
        {
            std::lock_guard<std::mutex> lock(g->mutex);
            g->in_call = false;
            handed_over = std::move(g->handed_over);
        }
        // Still attached: destroying the device drops Python references.
        handed_over.reset();
        PyGILState_Release(state);
    }
};

// Devices handed to Python, by address, with their gates: so that shutdown can stop those still
// streaming, and the collector can find a Python Device's callables.
struct Adopted {
    std::weak_ptr<uvc::Device> device;
    std::weak_ptr<CallbackGate> gate;
};
std::mutex g_devices_mutex;
std::unordered_map<const uvc::Device*, Adopted> g_devices;

void remember(const std::shared_ptr<uvc::Device>& device,
              const std::shared_ptr<CallbackGate>& gate) {
    std::lock_guard<std::mutex> lock(g_devices_mutex);
    std::erase_if(g_devices, [](const auto& entry) { return entry.second.device.expired(); });
    g_devices.insert_or_assign(device.get(), Adopted{device, gate});
}

std::shared_ptr<CallbackGate> gate_of(PyObject* self) {
    if (!nb::inst_ready(self)) return nullptr;
    const uvc::Device* device = nb::inst_ptr<uvc::Device>(self);
    std::lock_guard<std::mutex> lock(g_devices_mutex);
    const auto it = g_devices.find(device);
    return it == g_devices.end() ? nullptr : it->second.gate.lock();
}

// Joining a capture thread while attached could wait forever for a callback that needs the
// interpreter (a collection pauses every attached thread), so the join happens detached.
void stop_detached(uvc::Device& device) {
    if (PyThreadState_GetUnchecked() != nullptr) {
        Detached release;
        device.stop();
    } else {
        device.stop();
    }
}

// The Python Device's part in garbage collection. The Python object is the only owner of its
// device that Python code can reach (every other holder, an iterator of its frames say, holds the
// Python object), so the callables the device holds are, to the collector, held by that object.
int device_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const std::shared_ptr<CallbackGate> gate = gate_of(self);
    if (!gate) return 0;
    std::lock_guard<std::mutex> lock(gate->mutex);
    Py_VISIT(gate->on_connected.ptr());
    Py_VISIT(gate->on_disconnected.ptr());
    return 0;
}

// Called by the collector on a device it found unreachable, before it clears anything of the
// cycle: from here on no callback of the device starts (the objects a callable needs may be
// cleared next). A callback running right now holds its callable, which keeps the cycle alive. A
// device that another object's finalizer brings back to life keeps the gate closed (the
// collector calls this once per object): it streams on without callbacks.
void device_finalize(PyObject* self) {
    if (const std::shared_ptr<CallbackGate> gate = gate_of(self)) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->closing = true;
    }
}

int device_clear(PyObject* self) {
    if (const std::shared_ptr<CallbackGate> gate = gate_of(self)) {
        auto dropped = gate->take_callables();
        (void)dropped;
    }
    return 0;
}

PyType_Slot g_device_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(device_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(device_clear)},
                                {Py_tp_finalize, reinterpret_cast<void*>(device_finalize)},
                                {0, nullptr}};

}  // namespace

#if defined(Py_GIL_DISABLED)
Detached::Detached() noexcept : state_(nullptr) {
    if (t_runs_exit_hook) {
        state_ = PyEval_SaveThread();
        return;
    }
    // Counted before the look at g_stay_attached, which the hook sets before it looks at the
    // count: either the hook waits for this detach to end, or this thread stays attached.
    g_detaching.fetch_add(1);
    if (!g_stay_attached.load()) state_ = PyEval_SaveThread();
    if (g_detaching.fetch_sub(1) == 1 && g_stay_attached.load()) {
        std::lock_guard<std::mutex> lock(g_detaching_mutex);
        g_all_detached.notify_all();
    }
}
#else
Detached::~Detached() {
    const bool counted = late_attach_ends_thread() && !t_runs_exit_hook;
    if (counted) {
        // Counted before the look at g_closed, which the hook sets before it looks at the count:
        // either the hook waits for this thread, or this thread sees the hook has closed.
        g_attaching.fetch_add(1);
        if (g_closed.load()) {
            attached();
            // The process is ending; this thread waits for it without using the processor.
            for (;;) ::pause();
        }
    }
    PyEval_RestoreThread(state_);
    if (counted) attached();
}
#endif

PyType_Slot* device_type_slots() { return g_device_slots; }

void hide_device_finalizer(nb::handle device_type) {
    // The type's finalizer slot comes with a __del__ wrapper in its dictionary, a member the class
    // does not have and a stub entry with no types. Removed from the dictionary directly (deleting
    // the attribute would clear the slot too); the slot itself stays, and is what the collector
    // calls.
    PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(device_type.ptr()));
    if (dict == nullptr) throw nb::python_error();
    const int r = PyDict_DelItemString(dict, "__del__");
    Py_DECREF(dict);
    if (r != 0) throw nb::python_error();
    PyType_Modified(reinterpret_cast<PyTypeObject*>(device_type.ptr()));
}

namespace {

// Runs a start of a device, refused once the exit hook has begun.
template <class Start>
void counted_start(Start start) {
    {
        std::lock_guard<std::mutex> lock(g_starts_mutex);
        if (g_shutting_down.load())
            throw std::runtime_error("Cannot start a device: the interpreter is shutting down");
        ++g_starts;
    }
    struct Done {
        ~Done() {
            std::lock_guard<std::mutex> lock(g_starts_mutex);
            if (--g_starts == 0) g_starts_done.notify_all();
        }
    } done;
    start();
}

}  // namespace

void start_device(uvc::Device& device, uint32_t width, uint32_t height, uint32_t fps,
                  uvc::Format capture_format, std::optional<uvc::Format> output_format) {
    counted_start([&] { device.start(width, height, fps, capture_format, output_format); });
}

void start_mode_device(uvc::Device& device, const uvc::Mode& mode,
                       std::optional<uvc::Format> output_format) {
    counted_start([&] { device.start_mode(mode, output_format); });
}

std::shared_ptr<uvc::Device> adopt_device(std::shared_ptr<uvc::Device> device,
                                          std::optional<nb::object> on_connected,
                                          std::optional<nb::object> on_disconnected) {
    auto gate = std::make_shared<CallbackGate>();
    if (on_connected && !on_connected->is_none()) {
        gate->on_connected = std::move(*on_connected);
        device->set_on_connected(PythonCallback{gate, true});
    }
    if (on_disconnected && !on_disconnected->is_none()) {
        gate->on_disconnected = std::move(*on_disconnected);
        device->set_on_disconnected(PythonCallback{gate, false});
    }
    remember(device, gate);
    uvc::Device* raw = device.get();
    return std::shared_ptr<uvc::Device>(
        raw, [owner = std::move(device), gate = std::move(gate)](uvc::Device*) mutable {
            {
                std::lock_guard<std::mutex> lock(gate->mutex);
                gate->closing = true;
                if (gate->in_call) {
                    gate->handed_over = std::move(owner);
                    return;
                }
            }
            // The stop runs detached; the destruction itself runs attached, because the
            // callables hold Python references.
            stop_detached(*owner);
            owner.reset();
            auto dropped = gate->take_callables();
            (void)dropped;
        });
}

void register_shutdown_hook() {
    // A fork while another thread holds the list, the count of starts or the count of threads
    // attaching (detaching, free-threaded) would leave the child's copy locked for good, and the
    // child's exit hook waiting on it (none of these locks is held while another is taken). What
    // the counts count in the parent is done by threads the child does not have, so its exit hook
    // must not wait for them; and a condition variable may still count the parent's waiters,
    // which a broadcast in the child would wait for.
    static const int forks_watched = ::pthread_atfork(
        [] {
            g_devices_mutex.lock();
            g_starts_mutex.lock();
#if defined(Py_GIL_DISABLED)
            g_detaching_mutex.lock();
#else
            g_attaching_mutex.lock();
#endif
        },
        [] {
#if defined(Py_GIL_DISABLED)
            g_detaching_mutex.unlock();
#else
            g_attaching_mutex.unlock();
#endif
            g_starts_mutex.unlock();
            g_devices_mutex.unlock();
        },
        [] {
            g_starts = 0;
            new (&g_starts_done) std::condition_variable;
#if defined(Py_GIL_DISABLED)
            g_detaching.store(0);
            new (&g_all_detached) std::condition_variable;
            g_detaching_mutex.unlock();
#else
            g_attaching.store(0);
            new (&g_all_attached) std::condition_variable;
            g_attaching_mutex.unlock();
#endif
            g_starts_mutex.unlock();
            g_devices_mutex.unlock();
        });
    (void)forks_watched;
    nb::module_ atexit = nb::module_::import_("atexit");
    atexit.attr("register")(nb::cpp_function([] {
        t_runs_exit_hook = true;
        {
            // Starts under way run out first (detached: they never need the interpreter, but a
            // callback that a start's join waits for may); none begins after this.
            Detached release;
            std::unique_lock<std::mutex> lock(g_starts_mutex);
            g_shutting_down.store(true);
            g_starts_done.wait(lock, [] { return g_starts == 0; });
        }
        std::vector<std::pair<std::shared_ptr<uvc::Device>, std::shared_ptr<CallbackGate>>> live;
        {
            std::lock_guard<std::mutex> lock(g_devices_mutex);
            for (const auto& [address, adopted] : g_devices)
                if (auto d = adopted.device.lock())
                    live.emplace_back(std::move(d), adopted.gate.lock());
        }
        for (const auto& [device, gate] : live) {
            stop_detached(*device);
            // A callable that refers back to its device through something the collector does
            // not clear at exit (the script's globals) would keep the device and everything the
            // callable holds alive to the end; letting go of the callables here lets finalization
            // free them. No callback runs after this hook.
            if (gate) {
                {
                    std::lock_guard<std::mutex> lock(gate->mutex);
                    gate->closing = true;
                }
                auto dropped = gate->take_callables();
                (void)dropped;
            }
        }
#if defined(Py_GIL_DISABLED)
        {
            // Every device is stopped: no call of the module can block from here on.
            Detached release;
            std::unique_lock<std::mutex> lock(g_detaching_mutex);
            g_stay_attached.store(true);
            g_all_detached.wait(lock, [] { return g_detaching.load() == 0; });
        }
#else
        if (late_attach_ends_thread()) {
            // Every device is stopped, so the waits and stops of other threads are coming back;
            // each either attaches now or, from here on, sleeps for good.
            Detached release;
            std::unique_lock<std::mutex> lock(g_attaching_mutex);
            g_closed.store(true);
            g_all_attached.wait(lock, [] { return g_attaching.load() == 0; });
        }
#endif
    }));
}

}  // namespace korvex
