// The interpreter calls the module makes, under the names of their newest CPython, on every CPython
// from 3.10 on. Earlier versions have the same functions under private names; the module built
// against the stable ABI (one build for 3.12 and every later version) finds two of them outside
// the limited API and reaches them in the running interpreter instead. Each call does on every
// version what it does on the newest: no behaviour differs between builds.
#pragma once

#include <Python.h>

namespace korvex::compat {

// BaseException.add_note; 0, or -1 with an exception set.
inline int add_note(PyObject* exc, const char* note) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* result = PyObject_CallMethod(exc, "add_note", "s", note);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
#else
    // add_note came with 3.11; it keeps its notes in __notes__, where 3.10 keeps this one after
    // any already there (3.10's traceback does not print them).
    PyObject* text = PyUnicode_FromString(note);
    if (text == nullptr) return -1;
    PyObject* notes = PyObject_GetAttrString(exc, "__notes__");
    if (notes == nullptr || !PyList_Check(notes)) {
        PyErr_Clear();
        Py_XDECREF(notes);
        notes = PyList_New(0);
    }
    int result = notes == nullptr ? -1 : PyList_Append(notes, text);
    if (result == 0) result = PyObject_SetAttrString(exc, "__notes__", notes);
    Py_XDECREF(notes);
    Py_DECREF(text);
    return result;
#endif
}

// False, with ImportError set, where the module cannot run: in a subinterpreter (from 3.12 on the
// interpreter refuses it itself, by the module's slot), or, for the stable-ABI module, in an
// interpreter that exports neither name of one of the calls below.
#if defined(Py_LIMITED_API)
// Looked up when the module's library is loaded: the 3.13 name first, then the one 3.12 exports.
struct Calls {
    int (*is_finalizing)();
    PyThreadState* (*thread_state_unchecked)();
    PyObject* (*type_get_dict)(PyTypeObject*);  // 3.12's own name
};
extern const Calls calls;
bool check_import();
#else
inline bool check_import() {
#if PY_VERSION_HEX < 0x030C0000
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "module korvex does not support loading in subinterpreters");
        return false;
    }
#endif
    return true;
}
#endif

}  // namespace korvex::compat

#if defined(Py_LIMITED_API)
static inline int Py_IsFinalizing() { return korvex::compat::calls.is_finalizing(); }
static inline PyThreadState* PyThreadState_GetUnchecked() {
    return korvex::compat::calls.thread_state_unchecked();
}
static inline PyObject* PyType_GetDict(PyTypeObject* type) {
    return korvex::compat::calls.type_get_dict(type);
}
#elif PY_VERSION_HEX < 0x030D0000
static inline int Py_IsFinalizing() { return _Py_IsFinalizing(); }
static inline PyThreadState* PyThreadState_GetUnchecked() { return _PyThreadState_UncheckedGet(); }
#if PY_VERSION_HEX < 0x030C0000
// 3.12 made the type's dictionary reachable only through this call; before, it is tp_dict.
static inline PyObject* PyType_GetDict(PyTypeObject* type) { return Py_XNewRef(type->tp_dict); }
#endif
#endif
