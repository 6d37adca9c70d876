// How devices and callables cross between the interpreter and the capture threads.
#include <mutex>
#include <vector>

#include "module/bindings.h"

namespace korvex {

namespace {

// Runs a Python callable on a thread the interpreter did not create.
struct PythonCallback {
    nb::object callable;

    void operator()() const {
        // Once the interpreter is finalizing a thread must not attach again; by then every device
        // has been stopped by the shutdown hook, so only a late straggler can get here.
        if (Py_IsFinalizing()) return;
        PyGILState_STATE state = PyGILState_Ensure();
        {
            // The call may destroy this closure (a callback that drops the last reference to its
            // own device), so it runs on a reference of its own.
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

std::function<void()> wrap_callback(nb::object callable) {
    return PythonCallback{std::move(callable)};
}

std::shared_ptr<uvc::Device> adopt_device(std::shared_ptr<uvc::Device> device) {
    remember(device);
    uvc::Device* raw = device.get();
    return std::shared_ptr<uvc::Device>(raw, [owner = std::move(device)](uvc::Device*) mutable {
        // The stop runs detached; the destruction itself runs attached, because the device's
        // callbacks hold Python references.
        stop_detached(*owner);
        owner.reset();
    });
}

void register_shutdown_hook() {
    nb::module_ atexit = nb::module_::import_("atexit");
    atexit.attr("register")(nb::cpp_function([] {
        std::vector<std::shared_ptr<uvc::Device>> live;
        {
            std::lock_guard<std::mutex> lock(g_devices_mutex);
            for (const auto& w : g_devices)
                if (auto d = w.lock()) live.push_back(std::move(d));
            g_devices.clear();
        }
        for (const auto& d : live) stop_detached(*d);
    }));
}

}  // namespace korvex
