// outside/numpy.h: the body's calls of np.vstack, np.ones, np.argmax, np.sum, np.where and np.isnan
#pragma once

#include "outside/call.h"

namespace quillmere {

// Each helper receives the callee that the body has just fetched from `np`.  When that callee is
// NumPy's own function (the object imported at initialisation) and the arguments are plain
// ndarrays, the helper calls directly what NumPy's function itself would run, skipping its
// Python-level argument handling: the result is the same object kind, value and dtype.  Any other
// callee (a rebound `np`, a patched function) or argument is called as it is, positionally.

void capture_numpy(PyObject* numpy);  // initialisation, after `import numpy`

bool is_plain_ndarray(PyObject* a);  // exactly numpy.ndarray, no subclass

Ref np_vstack(PyObject* callee, PyObject* top, PyObject* bottom);  // callee([top, bottom])
Ref np_ones(PyObject* callee, PyObject* dims);                      // callee(dims)
Ref np_argmax(PyObject* callee, PyObject* a);                       // callee(a)
Ref np_sum(PyObject* callee, PyObject* a);                          // callee(a)
Ref np_where(PyObject* callee, PyObject* cond, bool* direct = nullptr);  // callee(cond)
                                  // *direct: the result is ndarray.nonzero()'s tuple of index arrays

// a[rows] for rows taken from such a tuple: the same array as the subscript, gathered with take()
// along axis 0 when a is a plain ndarray with at least one dimension.
Ref gather_rows(PyObject* a, PyObject* rows, bool rows_direct);
int np_isnan_true(PyObject* callee, PyObject* x);                   // truth of callee(x), -1 on error

// Truth of pure array expressions of the record test, -1 on error.  A one-element ndarray whose
// element is a float is compared through that element, which is what NumPy's element-wise
// comparison does with it; anything else goes through the interpreter's operators.
int ne_zero_true(PyObject* a);                                     // a != 0
int sense_and_compare_true(PyObject* is_sense, PyObject* stored, PyObject* best, int op);
                                                                   // is_sense & (stored <op> best)

}  // namespace quillmere
