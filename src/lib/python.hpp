// The one include of the Python C API for the Python surface.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
