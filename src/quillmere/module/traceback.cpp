// module/traceback.cpp: traceback entries that name the failing statement of the callable or of the initialisation
#include "module/state.h"

#include <frameobject.h>

namespace quillmere {

namespace {

// Code objects behind the callable's entries, made on first use and kept for later entries with the
// same line number.  Line numbers are small (see template/lines.h).
constexpr int kCacheSize = 128;
PyObject* code_cache[kCacheSize] = {};

struct SavedError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
    void restore() { PyErr_SetRaisedException(exc); }
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    SavedError() { PyErr_Fetch(&type, &value, &tb); }
    void restore() { PyErr_Restore(type, value, tb); }
#endif
};

}  // namespace

void add_traceback(int line) {
    if (!PyErr_Occurred() || g.ns == nullptr) return;
    // The pending exception must survive the creation of the code object and the frame.
    SavedError pending;
    PyCodeObject* code = nullptr;
    if (line >= 0 && line < kCacheSize && code_cache[line] != nullptr) {
        code = reinterpret_cast<PyCodeObject*>(code_cache[line]);
        Py_INCREF(code);
    } else {
        code = PyCode_NewEmpty(kSourceLabel, kFrameName, line);
        if (code != nullptr && line >= 0 && line < kCacheSize) {
            Py_INCREF(code);
            code_cache[line] = reinterpret_cast<PyObject*>(code);
        }
    }
    if (code == nullptr) {
        PyErr_Clear();
        pending.restore();
        return;
    }
    PyThreadState* ts = PyThreadState_Get();
    PyFrameObject* frame = PyFrame_New(ts, code, g.ns, nullptr);
    Py_DECREF(code);
    if (frame == nullptr) PyErr_Clear();
    pending.restore();
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

void add_init_traceback(int line) {
    if (!PyErr_Occurred() || g.ns == nullptr) return;
    SavedError pending;
    PyCodeObject* code = PyCode_NewEmpty(kSourceLabel, kInitFrameName, line);
    PyFrameObject* frame = nullptr;
    if (code != nullptr) {
        frame = PyFrame_New(PyThreadState_Get(), code, g.ns, nullptr);
        Py_DECREF(code);
    }
    if (frame == nullptr) PyErr_Clear();
    pending.restore();
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace quillmere
