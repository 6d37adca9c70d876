#include "module/numpy_array.h"

#include <atomic>

namespace korvex {

namespace {

// numpy.array and the keyword names ("copy",), each a reference kept for the life of the process.
// Threads that race to look them up each make their own, and all but the first drop theirs.
std::atomic<PyObject*> g_array{nullptr};
std::atomic<PyObject*> g_copy_kwnames{nullptr};

PyObject* kept(std::atomic<PyObject*>& slot, PyObject* made) {
    if (made == nullptr) return nullptr;
    PyObject* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made)) return made;
    Py_DECREF(made);
    return expected;
}

PyObject* numpy_array_function() {
    if (PyObject* f = g_array.load(std::memory_order_acquire)) return f;
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) return nullptr;
    PyObject* f = PyObject_GetAttrString(numpy, "array");
    Py_DECREF(numpy);
    return kept(g_array, f);
}

PyObject* copy_kwnames() {
    if (PyObject* k = g_copy_kwnames.load(std::memory_order_acquire)) return k;
    return kept(g_copy_kwnames, Py_BuildValue("(s)", "copy"));
}

}  // namespace

PyObject* numpy_array_of(PyObject* view, bool copy) noexcept {
    PyObject* array = numpy_array_function();
    PyObject* kwnames = array == nullptr ? nullptr : copy_kwnames();
    if (kwnames == nullptr) return nullptr;
    PyObject* args[] = {view, copy ? Py_True : Py_False};
    return PyObject_Vectorcall(array, args, 1, kwnames);
}

}  // namespace korvex
