// placeholder, replaced by the real initialisation
#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "quillmere", nullptr, -1, nullptr};
PyMODINIT_FUNC PyInit_quillmere(void) { return PyModule_Create(&def); }
