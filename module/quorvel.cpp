// Python 2 entry point.  The module has no doc string.
#include "entries.hpp"

extern "C" __attribute__((visibility("default"))) void initquorvel(void) {
    Py_InitModule4("quorvel", quorvelMethods, NULL, NULL, PYTHON_API_VERSION);
}
