// module/traceback.cpp: traceback entries that name the failing statement of the callable or of the initialisation
#include "module/state.h"

#include <frameobject.h>

namespace quillmere {

namespace {

// Code objects behind the entries, made on first use and kept for later entries with the same frame
// name and line number.  Line numbers are small (see template/lines.h).
constexpr int kCacheSize = 128;
PyObject* code_cache[kCacheSize] = {};
PyObject* init_code_cache[kCacheSize] = {};

// An empty code object whose first line is the entry's line: a frame that never ran reports the
// first line of its code on every supported interpreter, so no frame field is written.  When the
// entry cannot be made, the pending exception goes on without it.
void push_entry(PyCodeObject* code) {
    SavedError pending;  // kept out while the frame is made, restored before the entry is added
    PyFrameObject* frame = nullptr;
    if (code != nullptr) frame = PyFrame_New(PyThreadState_Get(), code, g.ns, nullptr);
    if (frame == nullptr) PyErr_Clear();
    pending.restore();
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// A new reference to the cached code object of (name, line), or null when it cannot be made; the
// pending exception is kept either way.
PyCodeObject* code_for(PyObject** cache, const char* name, int line) {
    const bool cached = line >= 0 && line < kCacheSize;
    if (cached && cache[line] != nullptr) {
        Py_INCREF(cache[line]);
        return reinterpret_cast<PyCodeObject*>(cache[line]);
    }
    SavedError pending;
    PyCodeObject* code = PyCode_NewEmpty(kSourceLabel, name, line);
    if (code == nullptr) PyErr_Clear();
    pending.restore();
    if (code != nullptr && cached) {
        Py_INCREF(code);
        cache[line] = reinterpret_cast<PyObject*>(code);
    }
    return code;
}

}  // namespace

void add_traceback(int line) {
    if (!PyErr_Occurred() || g.ns == nullptr) return;
    PyCodeObject* code = code_for(code_cache, kFrameName, line);
    push_entry(code);
    Py_XDECREF(code);
}

void add_init_traceback(int line) {
    if (!PyErr_Occurred() || g.ns == nullptr) return;
    PyCodeObject* code = code_for(init_code_cache, kInitFrameName, line);
    push_entry(code);
    Py_XDECREF(code);
}

}  // namespace quillmere
