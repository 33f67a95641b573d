// Python entries: each parses its positional arguments, calls its kernel and
// returns the result.  Nothing else happens here.
#define PY_SSIZE_T_CLEAN
#include "entries.hpp"

#include <limits.h>
#include <stddef.h>
#include <atomic>
#include <tuple>
#include <utility>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "../kernels/quorvel.h"

namespace {

// Scalar entries.  One template serves all eleven: the argument format comes
// from the kernel's parameter types ("d" per double, "i" per int), the parsed
// values go to the kernel in parse order, and its double comes back as a new
// float, NaN and infinities included.

template <class T> struct code;
template <> struct code<double> { static constexpr char value = 'd'; };
template <> struct code<int> { static constexpr char value = 'i'; };

// The common call, every argument an exact float for a double parameter,
// read straight from the tuple: what the parser's "d" gives for a float.
// Anything else goes through the parser, which converts or raises.
inline bool fast(PyObject *o, double &v) {
    if (!PyFloat_CheckExact(o))
        return false;
    v = PyFloat_AS_DOUBLE(o);
    return true;
}
inline bool fast(PyObject *, int &) { return false; }

template <auto K> struct scalar;

template <class... A, double (*K)(A...)>
struct scalar<K> {
    static constexpr char format[] = {code<A>::value..., '\0'};

    template <size_t... I>
    static PyObject *call(PyObject *args, std::index_sequence<I...>) {
        std::tuple<A...> v;
        if (!(PyTuple_GET_SIZE(args) == sizeof...(A) &&
              (fast(PyTuple_GET_ITEM(args, I), std::get<I>(v)) && ...)) &&
            !PyArg_ParseTuple(args, format, &std::get<I>(v)...))
            return NULL;
        return PyFloat_FromDouble(K(std::get<I>(v)...));
    }

    static PyObject *entry(PyObject *, PyObject *args) {
        return call(args, std::index_sequence_for<A...>{});
    }
};

// maxEV on anything NumPy turns into a one-dimensional array of doubles.

// NumPy's array interface is imported on the first call, so that the module
// and its scalar entries need no NumPy.
//
// Every later call, from any thread, reads the table that the import fills
// (PyArray_API): `imported` says, with release and acquire, that the table is
// filled and accepted, and no call reads it before.  One thread imports at a
// time.  From 3.13 on the others wait on import_lock, and PyMutex waits with
// the thread detached from the interpreter: with the interpreter lock, the
// lock is released while they wait, so the importer, whose import of NumPy
// hands it over, can take it back; on the free-threaded build a collection
// can stop the world meanwhile.  Before 3.13 there is always the interpreter
// lock, and a second thread that enters while the import has handed it over
// imports again: NumPy's own import lock makes it wait for the first, and it
// writes the same table, under the interpreter lock, as every write here is.
std::atomic<bool> imported{false};

#if PY_VERSION_HEX >= 0x030D0000
PyMutex import_lock;  // zero: unlocked

struct importing {
    importing() { PyMutex_Lock(&import_lock); }
    ~importing() { PyMutex_Unlock(&import_lock); }
};
#else
struct importing {
    importing() {}
};
#endif

bool numpy_ready() {
    if (imported.load(std::memory_order_acquire))
        return true;
    importing one_at_a_time;
    if (imported.load(std::memory_order_relaxed))  // imported while this thread waited
        return true;
    if (_import_array() >= 0) {
        imported.store(true, std::memory_order_release);
        return true;
    }
    // The import may have filled the table before refusing it (a NumPy of
    // another ABI): empty it again, so that no later call uses it.
    PyArray_API = NULL;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // NumPy's reason as text, the same way under Python 2 and 3.
    PyObject *why = value != NULL ? PyObject_Str(value) : NULL;
#if PY_MAJOR_VERSION >= 3
    const char *reason = why != NULL ? PyUnicode_AsUTF8(why) : NULL;
#else
    const char *reason = why != NULL ? PyString_AsString(why) : NULL;
#endif
    PyErr_Clear();
    if (reason != NULL)
        PyErr_Format(PyExc_ImportError, "maxEV needs NumPy, which cannot be imported: %s", reason);
    else
        PyErr_SetString(PyExc_ImportError, "maxEV needs NumPy, which cannot be imported");
    Py_XDECREF(why);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return false;
}

// Whether a is one-dimensional with no more entries than an int counts; if
// not, a ValueError says which.
bool is_vector(PyArrayObject *a, const char *name) {
    if (PyArray_NDIM(a) != 1) {
        PyErr_Format(PyExc_ValueError, "maxEV: %s must be one-dimensional, not %d-dimensional",
                     name, PyArray_NDIM(a));
        return false;
    }
    if (PyArray_DIM(a, 0) > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "maxEV: %s has %zd entries, more than %d",
                     name, (Py_ssize_t)PyArray_DIM(a, 0), INT_MAX);
        return false;
    }
    return true;
}

// Whether the kernel can read a as it stands: a one-dimensional, aligned,
// C-contiguous float64 array in native byte order of n entries.  Checked
// again right before the kernel reads, because converting one argument runs
// Python code (__float__, __array__) that may reshape or retype the other.
bool readable(PyArrayObject *a, npy_intp n) {
    return PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == n && PyArray_TYPE(a) == NPY_DOUBLE &&
           PyArray_ISCARRAY_RO(a) && PyArray_ISNOTSWAPPED(a);
}

// A new reference to obj as an aligned, C-contiguous float64 array (obj
// itself when it already is one), or NULL with an exception set.  Arrays are
// checked for their shape and length before any conversion copies them.
PyArrayObject *as_vector(PyObject *obj, const char *name) {
    if (PyArray_Check(obj)) {
        PyArrayObject *a = reinterpret_cast<PyArrayObject *>(obj);
        if (!is_vector(a, name))
            return NULL;
        // Already what the kernel reads (the common call): taken as it is.
        if (PyArray_CheckExact(obj) && readable(a, PyArray_DIM(a, 0))) {
            Py_INCREF(obj);
            return a;
        }
    }
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(
        PyArray_FROM_OTF(obj, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (a != NULL && !is_vector(a, name)) {
        Py_DECREF(a);
        return NULL;
    }
    return a;
}

// Below this many entries the kernel runs in less time than it takes to hand
// the interpreter lock over.
constexpr npy_intp release_lock_from = 2048;

PyObject *maxEV(PyObject *, PyObject *args) {
    PyObject *arg1 = NULL, *arg2 = NULL;
    double klMax;
    if (!PyArg_ParseTuple(args, "OOd", &arg1, &arg2, &klMax))
        return NULL;
    if (!numpy_ready())
        return NULL;

    PyArrayObject *arr1 = as_vector(arg1, "p");
    if (arr1 == NULL)
        return NULL;
    PyArrayObject *arr2 = as_vector(arg2, "V");
    if (arr2 == NULL) {
        Py_DECREF(arr1);
        return NULL;
    }
    // Converting V may have run Python code that reshaped p: check p again.
    if (!(PyArray_NDIM(arr1) == 1 && readable(arr1, PyArray_DIM(arr1, 0)))) {
        PyErr_SetString(PyExc_ValueError, "maxEV: p changed while V was converted to an array");
        Py_DECREF(arr1);
        Py_DECREF(arr2);
        return NULL;
    }
    npy_intp n = PyArray_DIM(arr1, 0);
    if (PyArray_DIM(arr2, 0) != n) {
        PyErr_Format(PyExc_ValueError, "maxEV: p and V must have the same length, not %zd and %zd",
                     (Py_ssize_t)n, (Py_ssize_t)PyArray_DIM(arr2, 0));
        Py_DECREF(arr1);
        Py_DECREF(arr2);
        return NULL;
    }
    PyObject *out = PyArray_New(&PyArray_Type, 1, &n, NPY_DOUBLE, NULL, NULL, 0, 0, NULL);
    // Nothing between this check and the kernel's reads runs Python code.
    if (out != NULL && !(readable(arr1, n) && readable(arr2, n))) {
        PyErr_SetString(PyExc_ValueError,
                        "maxEV: p or V changed while the other was converted to an array");
        Py_CLEAR(out);
    }
    if (out != NULL) {
        const double *p = static_cast<const double *>(PyArray_DATA(arr1));
        const double *q = static_cast<const double *>(PyArray_DATA(arr2));
        double *res = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out)));
        const int size = static_cast<int>(n);
        if (n >= release_lock_from) {
            Py_BEGIN_ALLOW_THREADS
            _maxEV(size, p, q, klMax, res);
            Py_END_ALLOW_THREADS
        } else {
            _maxEV(size, p, q, klMax, res);
        }
    }
    Py_DECREF(arr1);
    Py_DECREF(arr2);
    return out;
}

}  // namespace

#define SCALAR(name, doc) {#name, scalar<_##name>::entry, METH_VARARGS, doc}

PyMethodDef quorvelMethods[] = {
    SCALAR(klBern, "klBern(x, y): Calculate the binary Quorvel-Leibler divergence."),
    SCALAR(klBin, "klBin(x, y, n): Calculate the Quorvel-Leibler divergence for Binomial distributions of same n."),
    SCALAR(klPoisson, "klPoisson(x, y): Calculate the Quorvel-Leibler divergence for Poisson distributions."),
    SCALAR(klExp, "klExp(x, y): Calculate the Quorvel-Leibler for Exponential distributions."),
    SCALAR(klGamma, "klGamma(x, y, a=1): Calculate the Quorvel-Leibler for Gamma distributions."),
    SCALAR(klGauss, "klGauss(x, y, sig2): Calculate the Quorvel-Leibler for Gaussian distributions."),
    SCALAR(klucbGauss, "klucbGauss(x, d, sig2, precision=0.): UCB for Gaussian observations."),
    SCALAR(klucbPoisson, "klucbPoisson(x, d, precision=1e-6): UCB for Poisson observations."),
    SCALAR(klucbBern, "klucbBern(x, d, precision=1e-6): UCB for Bernoulli observations."),
    SCALAR(klucbExp, "klucbExp(x, d, precision=1e-6): UCB for Exponential observations."),
    SCALAR(klucbGamma, "klucbGamma(x, d, precision=1e-6): UCB for Gamma observations."),
    {"maxEV", maxEV, METH_VARARGS, "maxEV(p, V, klMax): maximize linear function under KL constraint."},
    {NULL, NULL, 0, NULL},
};
