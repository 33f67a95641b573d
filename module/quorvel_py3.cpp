// Python 3 entry point.
#include "entries.hpp"

namespace {

// Positional: the field names differ between 3.4 (m_reload) and later (m_slots).
PyModuleDef quorvelModuleDef = {
    PyModuleDef_HEAD_INIT, "quorvel", "", -1, quorvelMethods, NULL, NULL, NULL, NULL,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_quorvel(void) {
    PyObject *m = PyModule_Create2(&quorvelModuleDef, 1013);
#ifdef Py_GIL_DISABLED
    // The module keeps no state of its own, and its one shared table, NumPy's,
    // is imported once under a lock (entries.cpp): it runs without the
    // interpreter lock.
    if (m != NULL && PyUnstable_Module_SetGIL(m, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(m);
        return NULL;
    }
#endif
    return m;
}
