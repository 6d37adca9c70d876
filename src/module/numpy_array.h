// The NumPy arrays the module hands out, exported through a numpy.array looked up once.
//
// nanobind exports an ndarray to NumPy by importing numpy anew on every export, and each import
// looks the name up in sys.modules under that dictionary's lock: one lock shared by every frame of
// every thread. On a free-threaded interpreter it is also how a script that ends while daemon
// threads read frames hangs for good: a daemon thread that was handed the lock as it woke can no
// longer attach once finalization has begun, and the finalizing thread, which clears sys.modules,
// waits for that lock forever. NumpyArray is built exactly as nanobind's NumPy ndarray (its stub
// name too) and differs only in that export.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace korvex {

// Every NumpyArray has an owner that keeps its bytes alive (the Python Frame, or a capsule that
// frees them): exported, it is a view of them, never a copy of its own.
template <class... Args>
struct NumpyArray : nanobind::ndarray<nanobind::numpy, Args...> {
    using nanobind::ndarray<nanobind::numpy, Args...>::ndarray;
};

namespace nb = nanobind;

// Looks numpy.array up, once, as the module is initialised (ImportError without NumPy).
void import_numpy_array();

// numpy.array(view, copy=copy) for an object exporting the buffer protocol: a new reference, or
// null with an exception set.
PyObject* numpy_array_of(PyObject* view, bool copy) noexcept;

}  // namespace korvex

namespace nanobind::detail {

template <class... Args>
struct type_caster<korvex::NumpyArray<Args...>> {
    using Array = korvex::NumpyArray<Args...>;
    using Exported = ndarray<numpy, Args...>;
    NB_TYPE_CASTER(Array, make_caster<Exported>::Name)

    // Only ever handed out.
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }

    static handle from_cpp(const Value& array, rv_policy policy, cleanup_list* cleanup) noexcept {
        // A copy, when asked for, is NumPy's, as nanobind's own export makes it.
        const bool copy = policy == rv_policy::copy || policy == rv_policy::move;
        PyObject* view = ndarray_export(array.handle(), array_api::value,
                                        copy ? rv_policy::reference : policy, cleanup);
        if (view == nullptr) return {};
        PyObject* result = korvex::numpy_array_of(view, copy);
        Py_DECREF(view);
        return result;
    }
};

}  // namespace nanobind::detail
