// Python 3 entry point.
#include "entries.hpp"

namespace {

// Positional: the field names differ between 3.4 (m_reload) and later (m_slots).
PyModuleDef quorvelModuleDef = {
    PyModuleDef_HEAD_INIT, "quorvel", "", -1, quorvelMethods, NULL, NULL, NULL, NULL,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_quorvel(void) {
    return PyModule_Create2(&quorvelModuleDef, 1013);
}
