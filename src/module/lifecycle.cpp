// How devices and callables cross between the interpreter and the capture threads.
#include <pthread.h>

#include <mutex>
#include <vector>

#include "module/bindings.h"

namespace korvex {

namespace {

// What a device's callback wrappers share with the device's last Python owner. That owner must not
// join the capture thread while one of the callbacks runs there: the thread that drops the last
// reference is often not the one that made the callback drop it (free-threaded CPython frees an
// object on the thread that created it, at a moment of its own choosing), and it may hold a lock
// that the callback waits for. So the owner hands the device over instead, and the callback
// destroys it on its own thread once the call has returned. The whole story, the backend's side
// included (a stop from a callback, the last reference dropped in one, the interpreter shutting
// down while devices stream), is told in the README's design notes ("Callbacks that stop or
// destroy their own device").
struct CallbackGate {
    std::mutex mutex;
    bool in_call = false;  // a callback of the device is running
    bool closing = false;  // the last owner has let go: no further callback starts
    std::shared_ptr<uvc::Device> handed_over;
};

// Runs a Python callable on a thread the interpreter did not create.
struct PythonCallback {
    nb::object callable;
    std::shared_ptr<CallbackGate> gate;

    void operator()() const {
        // Once the interpreter is finalizing a thread must not attach again; by then every device
        // has been stopped by the shutdown hook, so only a late straggler can get here.
        if (Py_IsFinalizing()) return;
        // Destroying the device destroys this closure, so what is needed after the call is local.
        const std::shared_ptr<CallbackGate> g = gate;
        {
            std::lock_guard<std::mutex> lock(g->mutex);
            if (g->closing) return;
            g->in_call = true;
        }
        PyGILState_STATE state = PyGILState_Ensure();
        {
            nb::object target = callable;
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
        }
        std::shared_ptr<uvc::Device> handed_over;
        {
            std::lock_guard<std::mutex> lock(g->mutex);
            g->in_call = false;
            handed_over = std::move(g->handed_over);
        }
        // Still attached: the device's callbacks hold Python references.
        handed_over.reset();
        PyGILState_Release(state);
    }
};

// Devices handed to Python, so that shutdown can stop those still streaming.
std::mutex g_devices_mutex;
std::vector<std::weak_ptr<uvc::Device>> g_devices;

void remember(const std::shared_ptr<uvc::Device>& device) {
    std::lock_guard<std::mutex> lock(g_devices_mutex);
    std::erase_if(g_devices, [](const std::weak_ptr<uvc::Device>& w) { return w.expired(); });
    g_devices.push_back(device);
}

// Joining a capture thread while attached could wait forever for a callback that needs the
// interpreter (a collection pauses every attached thread), so the join happens detached.
void stop_detached(uvc::Device& device) {
    if (PyThreadState_GetUnchecked() != nullptr) {
        nb::gil_scoped_release release;
        device.stop();
    } else {
        device.stop();
    }
}

}  // namespace

std::shared_ptr<uvc::Device> adopt_device(std::shared_ptr<uvc::Device> device,
                                          std::optional<nb::object> on_connected,
                                          std::optional<nb::object> on_disconnected) {
    auto gate = std::make_shared<CallbackGate>();
    if (on_connected && !on_connected->is_none())
        device->set_on_connected(PythonCallback{std::move(*on_connected), gate});
    if (on_disconnected && !on_disconnected->is_none())
        device->set_on_disconnected(PythonCallback{std::move(*on_disconnected), gate});
    remember(device);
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
            // The stop runs detached; the destruction itself runs attached, because the device's
            // callbacks hold Python references.
            stop_detached(*owner);
            owner.reset();
        });
}

void register_shutdown_hook() {
    // A fork while another thread holds the list would leave the child's copy locked for good, and
    // the child's exit hook waiting on it.
    static const int forks_watched = ::pthread_atfork(
        [] { g_devices_mutex.lock(); }, [] { g_devices_mutex.unlock(); },
        [] { g_devices_mutex.unlock(); });
    (void)forks_watched;
    nb::module_ atexit = nb::module_::import_("atexit");
    atexit.attr("register")(nb::cpp_function([] {
        std::vector<std::shared_ptr<uvc::Device>> live;
        {
            std::lock_guard<std::mutex> lock(g_devices_mutex);
            for (const auto& w : g_devices)
                if (auto d = w.lock()) live.push_back(std::move(d));
            g_devices.clear();
        }
        for (const auto& d : live) {
            stop_detached(*d);
            // A callable that refers back to its device (a lambda through the script's globals,
            // a bound method of the object holding it) closes a cycle through C++ that the
            // collector cannot see; letting go of the callables here lets finalization free the
            // device and everything they hold. No callback runs after this hook anyway.
            d->set_on_connected({});
            d->set_on_disconnected({});
        }
    }));
}

}  // namespace korvex
