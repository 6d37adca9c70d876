// korvex.DeviceError: a RuntimeError that also tells the errno behind a device's failure; the
// notes that name a failure's cause in plain words; korvex.PermissionWarning.
#include <grp.h>
#include <sys/stat.h>

#include <nanobind/stl/string.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "module/bindings.h"
#include "uvc/device_error.h"

namespace korvex {

namespace {

constexpr const char* kDeviceErrorDoc =
    "A device step that failed with an errno: a RuntimeError whose message is the step's own, "
    "with the errno in `errno`, its text in `strerror`, and a note in the traceback showing both "
    "(led by the cause in plain words where it is known: another program using the camera, a "
    "node the user may not open and the group that may)";

constexpr const char* kPermissionWarningDoc =
    "Warned by list_devices (once per node and process) for a video node it passed over because "
    "this user may not open it: the node may be a camera. The text names the node, its group "
    "and how to join it";

PyObject* g_permission_warning = nullptr;

bool is_refusal(int error) { return error == EACCES || error == EPERM; }

// The name of the group owning the node, when its members may read and write it; empty
// otherwise, or when it cannot be told.
std::string group_of(const std::string& node) {
    struct stat st;
    if (::stat(node.c_str(), &st) != 0) return {};
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return {};
    std::vector<char> buffer(4096);
    group entry;
    group* found = nullptr;
    while (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return found != nullptr && found->gr_name != nullptr ? std::string(found->gr_name)
                                                         : std::string();
}

// The errno as OSError prints it, led by the cause in plain words where there is one to tell.
std::string cause_note(int error, const std::string& node) {
    const std::string errno_text = "[Errno " + std::to_string(error) + "] " + std::strerror(error);
    if (error == EBUSY) return "another program is using the camera (" + errno_text + ")";
    if (is_refusal(error) && !node.empty()) return errno_text + ": " + permission_hint(node);
    return errno_text;
}

// The message stays the library's; the cause rides along as attributes and a note, as OSError
// shows it.
void translate_device_error(const std::exception_ptr& p, void* payload) {
    try {
        std::rethrow_exception(p);
    } catch (const uvc::DeviceError& e) {
        nb::handle type(static_cast<PyObject*>(payload));
        const int error = e.error();
        // glibc answers every known errno with a constant string, on any thread.
        const std::string text = std::strerror(error);
        try {
            nb::object exc = type(e.what());
            exc.attr("errno") = error;
            exc.attr("strerror") = text;
            const std::string cause = cause_note(error, e.node());
            if (compat::add_note(exc.ptr(), cause.c_str()) != 0) throw nb::python_error();
            if (!e.note().empty() && compat::add_note(exc.ptr(), e.note().c_str()) != 0)
                throw nb::python_error();
            PyErr_SetObject(type.ptr(), exc.ptr());
        } catch (nb::python_error& failed) {
            failed.restore();
        } catch (const std::exception&) {
            // Out of memory, say: the message and type at least.
            PyErr_SetString(type.ptr(), e.what());
        }
    }
}

}  // namespace

std::string permission_hint(const std::string& node) {
    const std::string group = group_of(node);
    if (group.empty() || group == "root")
        return node +
               " is not open to this user: ask whoever administers the machine for "
               "access (cameras usually belong to group 'video')";
    return node + " belongs to group '" + group + "': add the user to it (sudo usermod -aG " +
           group + " $USER) and log in again";
}

[[noreturn]] void raise_with_note(PyObject* type, const std::string& message,
                                  const std::string& note) {
    nb::object exc = nb::handle(type)(message);
    if (compat::add_note(exc.ptr(), note.c_str()) != 0) throw nb::python_error();
    PyErr_SetObject(type, exc.ptr());
    throw nb::python_error();
}

void warn_refused(const std::vector<uvc::RefusedNode>& refused) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    for (const uvc::RefusedNode& node : refused) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!warned.insert(node.path).second) continue;
        }
        const std::string text = "list_devices() passed over " + node.path + " (" +
                                 std::strerror(node.error) +
                                 "), which may be a camera: " + permission_hint(node.path);
        // Raised as an error when the warnings filter says so.
        if (PyErr_WarnEx(g_permission_warning, text.c_str(), 1) != 0) throw nb::python_error();
    }
}

void bind_errors(nb::module_& m) {
    nb::dict attributes;
    attributes["errno"] = nb::none();
    attributes["strerror"] = nb::none();
    PyObject* type = PyErr_NewExceptionWithDoc("korvex.DeviceError", kDeviceErrorDoc,
                                               PyExc_RuntimeError, attributes.ptr());
    if (type == nullptr) throw nb::python_error();
    // The module holds one reference; the translator's is never given back, so the type outlives
    // every exception that could still be translated.
    m.attr("DeviceError") = nb::handle(type);
    nb::register_exception_translator(translate_device_error, type);
}

void bind_permission_warning(nb::module_& m) {
    // One reference is kept for ever, as DeviceError's: warnings may come until the very end.
    g_permission_warning = PyErr_NewExceptionWithDoc(
        "korvex.PermissionWarning", kPermissionWarningDoc, PyExc_UserWarning, nullptr);
    if (g_permission_warning == nullptr) throw nb::python_error();
    m.attr("PermissionWarning") = nb::handle(g_permission_warning);
}

}  // namespace korvex
