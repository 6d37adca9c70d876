#include "module/numpy_array.h"

namespace korvex {

namespace {

// numpy.array and the keyword names ("copy",), references kept for the life of the process. Set
// by the module's initialisation, before any thread can reach an export: an export never imports
// (a thread that still waited in the import of numpy when the script ended would hold the same
// locks at exit as nanobind's own export does).
PyObject* g_array = nullptr;
PyObject* g_copy_kwnames = nullptr;

}  // namespace

void import_numpy_array() {
    nb::object array = nb::module_::import_("numpy").attr("array");
    nb::object kwnames = nb::make_tuple("copy");
    g_array = array.release().ptr();
    g_copy_kwnames = kwnames.release().ptr();
}

PyObject* numpy_array_of(PyObject* view, bool copy) noexcept {
    PyObject* args[] = {view, copy ? Py_True : Py_False};
    return PyObject_Vectorcall(g_array, args, 1, g_copy_kwnames);
}

}  // namespace korvex
