// numpy_api.h: NumPy's C-API for the binding files; bindings.cpp imports the table at load time.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL morvex_ARRAY_API
#ifndef MORVEX_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/random/bitgen.h>
