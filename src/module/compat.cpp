// The stable-ABI module's way to the interpreter calls outside the limited API (compat.h).
#include "module/compat.h"

#if defined(Py_LIMITED_API)

#include <dlfcn.h>

namespace korvex::compat {

namespace {

template <typename F>
F find(const char* name, const char* older_name) {
    void* p = dlsym(RTLD_DEFAULT, name);
    if (p == nullptr) p = dlsym(RTLD_DEFAULT, older_name);
    return reinterpret_cast<F>(p);
}

}  // namespace

// Resolved while the module's library is loaded, before any of its code can run.
const Calls calls{
    find<int (*)()>("Py_IsFinalizing", "_Py_IsFinalizing"),
    find<PyThreadState* (*)()>("PyThreadState_GetUnchecked", "_PyThreadState_UncheckedGet"),
    find<PyObject* (*)(PyTypeObject*)>("PyType_GetDict", "PyType_GetDict"),
};

bool check_import() {
    if (calls.is_finalizing != nullptr && calls.thread_state_unchecked != nullptr &&
        calls.type_get_dict != nullptr)
        return true;
    PyErr_SetString(
        PyExc_ImportError,
        "korvex: this interpreter exports neither Py_IsFinalizing nor _Py_IsFinalizing, "
        "or neither PyThreadState_GetUnchecked nor _PyThreadState_UncheckedGet, or no "
        "PyType_GetDict");
    return false;
}

}  // namespace korvex::compat

#endif
