// The method table shared by the Python 2 and Python 3 entry points.
#ifndef QUORVEL_ENTRIES_HPP
#define QUORVEL_ENTRIES_HPP

#include <Python.h>

extern PyMethodDef quorvelMethods[];

#endif
