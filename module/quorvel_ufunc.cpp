// quorvel_ufunc: the kernels as NumPy ufuncs.  Every scalar kernel is an
// elementwise ufunc, the KL-LCB lower indexes beside the upper ones: one
// template makes the divergences' loops, its element types from the
// kernel's parameter types, each element going to the kernel as the scalar
// entry would hand it over; the indexes' loops hand their arrays to the
// kernels over arrays (_klucbBern_many, ...).  The kernel's double is stored
// unchanged, so every element equals the scalar entry's result bit for bit.  maxEV and the empirical
// index klucbEmp are generalized ufuncs over rows, each row of maxEV what the
// scalar maxEV gives for it.  Broadcasting, out=, where= and casting are
// NumPy's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <cfenv>
#include <limits>
#include <type_traits>
#include <utility>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include "../kernels/quorvel.h"

namespace {

// Every loop has NumPy's type PyUFuncGenericFunction, whose dimension and
// stride pointers became const in later NumPy releases: taken from the typedef.
template <class F> struct loop_args;
template <class D, class S> struct loop_args<void (*)(char **, D, S, void *)> {
    using dims = D;
    using steps = S;
};
using dims_t = loop_args<PyUFuncGenericFunction>::dims;
using steps_t = loop_args<PyUFuncGenericFunction>::steps;

// NumPy's type number of each element type.
template <class T> constexpr char npy_type = NPY_NOTYPE;
template <> constexpr char npy_type<double> = NPY_DOUBLE;
template <> constexpr char npy_type<int> = NPY_INT;
template <> constexpr char npy_type<long> = NPY_LONG;
template <> constexpr char npy_type<unsigned long> = NPY_ULONG;

// Elements are read and written with memcpy: NumPy's operands need not be
// aligned.
template <class T> inline T load(const char *at) {
    T v;
    memcpy(&v, at, sizeof v);
    return v;
}

inline void store(char *at, double v) { memcpy(at, &v, sizeof v); }

// An exception from inside a loop, which may run without the interpreter
// lock: the lock is taken to raise.
void raise_error(PyObject *type, const char *message) {
    PyGILState_STATE s = PyGILState_Ensure();
    PyErr_SetString(type, message);
    PyGILState_Release(s);
}

// NaN and infinite results, and the comparisons and logarithms on the way to
// them, are what the kernels define, not floating-point errors: the
// exception flags NumPy reads after a loop are cleared, so a ufunc warns (or
// raises under numpy.errstate) where the scalar entry would not either.
inline void clear_fp_flags() { std::feclearexcept(FE_ALL_EXCEPT); }

// Whether every one of the n elements at `at` (stride step) fits a kernel
// parameter of type A; if not, an OverflowError with the words of the
// argument parser's "i".  Only an element type wider than A can miss.
template <class A, class T>
bool in_range(const char *at, npy_intp n, npy_intp step) {
    if constexpr (sizeof(T) > sizeof(A)) {
        for (npy_intp k = 0; k < n; ++k, at += step) {  // the n elements
            const T v = load<T>(at);
            bool below = false;
            if constexpr (std::is_signed_v<T>)
                below = v < static_cast<T>(std::numeric_limits<A>::min());
            if (below || v > static_cast<T>(std::numeric_limits<A>::max())) {
                raise_error(PyExc_OverflowError, below ? "signed integer is less than minimum"
                                                       : "signed integer is greater than maximum");
                return false;
            }
        }
    }
    return true;
}

// The type numbers of one loop, its inputs' then its outputs', as NumPy reads
// them: N chars.
template <size_t N> struct codes { char c[N]; };

// ---------------------------------------------------------------------------
// Elementwise loops.  elementwise<K, T...>::loop runs kernel K, of parameter
// types A..., over elements of types T..., one per parameter, into a double
// output.  NumPy hands it dims[0] elements and a stride per operand.  NumPy
// runs the loops of ufuncs without object operands with the interpreter lock
// released once they are long enough (over 500 elements), so a loop must not
// release it again, and holds it only to raise.
template <auto K, class... T> struct elementwise;

template <class... A, double (*K)(A...), class... T>
struct elementwise<K, T...> {
    static_assert(sizeof...(A) == sizeof...(T), "one element type per kernel parameter");

    static void loop(char **args, dims_t dims, steps_t steps, void *) {
        run(args, dims[0], steps, std::index_sequence_for<T...>());
    }

    template <size_t... I>
    static void run(char **args, npy_intp n, steps_t steps, std::index_sequence<I...>) {
        if (!(in_range<A, T>(args[I], n, steps[I]) && ...))
            return;
        const char *in[] = {args[I]...};
        char *out = args[sizeof...(T)];
        const npy_intp out_step = steps[sizeof...(T)];
        for (npy_intp k = 0; k < n; ++k) {  // the n elements
            store(out, K(static_cast<A>(load<T>(in[I]))...));
            ((in[I] += steps[I]), ...);
            out += out_step;
        }
        clear_fp_flags();
    }

    static constexpr codes<sizeof...(T) + 1> types = {{npy_type<T>..., NPY_DOUBLE}};
};

// An index over arrays: its loop hands NumPy's strided operands to the
// index's array form (quorvel.h), which runs several searches at a time, each
// with the one-input kernel's bits.  The array forms count steps in doubles:
// operands that are not aligned doubles (which NumPy's buffering makes rare)
// go to it one element at a time.
typedef void (*over_arrays)(ptrdiff_t, const double *, ptrdiff_t, const double *, ptrdiff_t,
                            const double *, ptrdiff_t, double *, ptrdiff_t);

inline bool aligned(const char *at, npy_intp step) {
    return reinterpret_cast<uintptr_t>(at) % alignof(double) == 0 &&
           step % static_cast<npy_intp>(sizeof(double)) == 0;
}

template <over_arrays M> struct arrays {
    static void loop(char **args, dims_t dims, steps_t steps, void *) {
        const npy_intp n = dims[0];
        constexpr npy_intp size = sizeof(double);
        if (aligned(args[0], steps[0]) && aligned(args[1], steps[1]) &&
            aligned(args[2], steps[2]) && aligned(args[3], steps[3])) {
            const double *x = reinterpret_cast<const double *>(args[0]);
            const double *d = reinterpret_cast<const double *>(args[1]);
            const double *third = reinterpret_cast<const double *>(args[2]);
            M(n, x, steps[0] / size, d, steps[1] / size, third, steps[2] / size,
              reinterpret_cast<double *>(args[3]), steps[3] / size);
        } else {
            for (npy_intp k = 0; k < n; ++k) {  // the n elements
                const double x = load<double>(args[0] + k * steps[0]);
                const double d = load<double>(args[1] + k * steps[1]);
                const double third = load<double>(args[2] + k * steps[2]);
                double r;
                M(1, &x, 0, &d, 0, &third, 0, &r, 0);
                store(args[3] + k * steps[3], r);
            }
        }
        clear_fp_flags();
    }

    static constexpr codes<4> types = {{NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE}};
};

// ---------------------------------------------------------------------------
// Loops over rows, for the kernels that take arrays.  A row is n doubles,
// `step` bytes apart; the kernels read and write contiguous aligned rows of
// an int length.

// The interpreter's allocator that needs no lock (the module links no library
// of its own, not even the C library).
#if PY_MAJOR_VERSION >= 3
inline void *allocate(size_t bytes) { return PyMem_RawMalloc(bytes); }
inline void release(void *at) { PyMem_RawFree(at); }
#else
inline void *allocate(size_t bytes) { return PyMem_Malloc(bytes); }  // malloc itself
inline void release(void *at) { PyMem_Free(at); }
#endif

// The rows that one loop call hands to a kernel: each row itself where it is
// contiguous and aligned (the common case, at no cost), else a copy in room
// made on first need, `count` rows of n, freed with the loop.
class Rows {
public:
    Rows(npy_intp n, int count) : n_(n), count_(count) {}
    ~Rows() { release(room_); }
    Rows(const Rows &) = delete;
    Rows &operator=(const Rows &) = delete;

    // Whether n fits the kernels' int; if not, a ValueError naming f.
    bool fit(const char *f) const {
        if (n_ <= INT_MAX)
            return true;
        PyGILState_STATE s = PyGILState_Ensure();
        PyErr_Format(PyExc_ValueError, "%s: rows of %zd entries, more than %d", f,
                     static_cast<Py_ssize_t>(n_), INT_MAX);
        PyGILState_Release(s);
        return false;
    }

    // Input row i at `at`: the row itself or its copy; NULL with a
    // MemoryError set when no room can be made.
    const double *in(int i, const char *at, npy_intp step) {
        if (direct(at, step))
            return reinterpret_cast<const double *>(at);
        double *r = room(i);
        if (r != NULL)
            for (npy_intp k = 0; k < n_; ++k, at += step)  // the row's n entries
                r[k] = load<double>(at);
        return r;
    }

    // Where the kernel writes an output row bound for `at`: the row itself
    // where it is contiguous, aligned and apart from the input rows a and b
    // (which the kernel reads while it writes), else the last room; NULL with
    // a MemoryError set when no room can be made.
    double *out(char *at, npy_intp step, const double *a, const double *b) {
        if (direct(at, step) && apart(at, a) && apart(at, b))
            return reinterpret_cast<double *>(at);
        return room(count_ - 1);
    }

    // The output row r, written where out() said, moved to `at` if it was
    // not written there.
    void put(char *at, npy_intp step, const double *r) const {
        if (r == reinterpret_cast<const double *>(at))
            return;
        for (npy_intp k = 0; k < n_; ++k, at += step)  // the row's n entries
            store(at, r[k]);
    }

private:
    bool direct(const char *at, npy_intp step) const {
        return (step == sizeof(double) || n_ <= 1) &&
               reinterpret_cast<uintptr_t>(at) % alignof(double) == 0;
    }

    bool apart(const char *at, const double *r) const {
        const uintptr_t o = reinterpret_cast<uintptr_t>(at), i = reinterpret_cast<uintptr_t>(r);
        const uintptr_t bytes = static_cast<uintptr_t>(n_) * sizeof(double);
        return o + bytes <= i || i + bytes <= o;
    }

    double *room(int i) {
        if (room_ == NULL) {
            room_ = static_cast<double *>(allocate(static_cast<size_t>(count_) *
                                                 static_cast<size_t>(n_ > 0 ? n_ : 1) *
                                                 sizeof(double)));
            if (room_ == NULL) {
                raise_error(PyExc_MemoryError, "no room for a copy of a row");
                return NULL;
            }
        }
        return room_ + static_cast<npy_intp>(i) * n_;
    }

    npy_intp n_;
    int count_;
    double *room_ = NULL;
};

// maxEV, (n),(n),()->(n): for each of the dims[0] outer indexes, rows of p
// and V of dims[1] entries and a budget give a row of the maximizing
// distribution.  steps[0..3] are the outer strides of p, V, the budget and
// the result; steps[4], steps[5] and steps[6] the strides within the rows of
// p, V and the result.  Run with or without the interpreter lock, as NumPy
// decides, as the elementwise loops are.
void maxEV_loop(char **args, dims_t dims, steps_t steps, void *) {
    Rows rows(dims[1], 3);
    if (!rows.fit("maxEV"))
        return;
    const int size = static_cast<int>(dims[1]);
    const char *p_at = args[0], *V_at = args[1], *d_at = args[2];
    char *Uq_at = args[3];
    for (npy_intp k = 0; k < dims[0]; ++k) {  // the dims[0] rows
        const double *p = rows.in(0, p_at, steps[4]);
        const double *V = rows.in(1, V_at, steps[5]);
        double *Uq = p != NULL && V != NULL ? rows.out(Uq_at, steps[6], p, V) : NULL;
        if (Uq == NULL)
            return;
        _maxEV(size, p, V, load<double>(d_at), Uq);
        rows.put(Uq_at, steps[6], Uq);
        p_at += steps[0], V_at += steps[1], d_at += steps[2], Uq_at += steps[3];
    }
    clear_fp_flags();
}

// klucbEmp, (n),(n),()->(): for each of the dims[0] outer indexes, rows of p
// and V of dims[1] entries and a level give the optimal value.  steps[0..3]
// are the outer strides of p, V, the level and the result; steps[4] and
// steps[5] the strides within the rows of p and V.
void klucbEmp_loop(char **args, dims_t dims, steps_t steps, void *) {
    Rows rows(dims[1], 2);
    if (!rows.fit("klucbEmp"))
        return;
    const int size = static_cast<int>(dims[1]);
    const char *p_at = args[0], *V_at = args[1], *d_at = args[2];
    char *out = args[3];
    for (npy_intp k = 0; k < dims[0]; ++k) {  // the dims[0] rows
        const double *p = rows.in(0, p_at, steps[4]);
        const double *V = rows.in(1, V_at, steps[5]);
        if (p == NULL || V == NULL)
            return;
        store(out, _klucbEmp(size, p, V, load<double>(d_at)));
        p_at += steps[0], V_at += steps[1], d_at += steps[2], out += steps[3];
    }
    clear_fp_flags();
}

// ---------------------------------------------------------------------------
// The ufuncs: each with its loops, their type numbers and the number of its
// inputs, which NumPy keeps for the life of the process.

// An elementwise ufunc over the loops L..., each of one set of element types,
// all of one kernel.
template <class L, class... More> struct ufunc {
    using row = std::remove_const_t<decltype(L::types)>;
    static constexpr int ntypes = 1 + sizeof...(More), nin = sizeof(row) - 1;
    static inline PyUFuncGenericFunction funcs[] = {L::loop, More::loop...};
    static inline row types[] = {L::types, More::types...};
};

// A kernel of doubles alone has the one float64 loop.
template <auto K> struct doubles;
template <class... A, double (*K)(A...)> struct doubles<K> {
    using type = ufunc<elementwise<K, A...>>;
};
template <auto K> using plain = typename doubles<K>::type;

// An index: its loop over arrays.
template <over_arrays M> using index = ufunc<arrays<M>>;

// The number of trials n: the scalar entry reads it as a C int, taking any
// integer within range and refusing floats.  An int loop, and loops over the
// widest signed and unsigned integers that raise the parser's OverflowError
// beyond that range, make NumPy's casting do the same: every integer type
// casts safely to one of them, and no float does.
using klBin_ufunc = ufunc<elementwise<_klBin, double, double, int>,
                          elementwise<_klBin, double, double, long>,
                          elementwise<_klBin, double, double, unsigned long>>;

// A generalized ufunc over float64 rows with the one loop F: p, V and a
// budget in, a row or a number out.
template <PyUFuncGenericFunction F> struct rows_ufunc {
    using row = codes<4>;
    static constexpr int ntypes = 1, nin = 3;
    static inline PyUFuncGenericFunction funcs[] = {F};
    static inline row types[] = {{{NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE}}};
};

// No loop takes data.
void *no_data[] = {NULL, NULL, NULL};

struct entry {
    const char *name;
    PyUFuncGenericFunction *funcs;
    char *types;
    int ntypes, nin;
    const char *signature;  // NULL: elementwise
    const char *doc;
};

// Each doc string starts with the arguments' names, as NumPy's own signature
// line names them x1, x2, ...
#define UFUNC(name, U, signature, params, text)                                           \
    {#name, U::funcs, reinterpret_cast<char *>(U::types), U::ntypes, U::nin, signature,  \
     #name "(" params "): " text}
#define ELEMENTWISE(name, U, params, text) UFUNC(name, U, NULL, params, text)
#define UPPER ": the largest q >= x with KL divergence at most d, to within precision."
#define LOWER ": the smallest q <= x with KL divergence at most d, to within precision."

const entry table[] = {
    ELEMENTWISE(klBern, plain<_klBern>, "x, y",
                "KL divergence of Bernoulli distributions of means x and y."),
    ELEMENTWISE(klBin, klBin_ufunc, "x, y, n",
                "KL divergence of binomial distributions of n trials and means x and y; "
                "n an integer."),
    ELEMENTWISE(klPoisson, plain<_klPoisson>, "x, y",
                "KL divergence of Poisson distributions of means x and y."),
    ELEMENTWISE(klExp, plain<_klExp>, "x, y",
                "KL divergence of exponential distributions of means x and y."),
    ELEMENTWISE(klGamma, plain<_klGamma>, "x, y, a",
                "KL divergence of Gamma distributions of means x and y and common shape a."),
    ELEMENTWISE(klGauss, plain<_klGauss>, "x, y, sig2",
                "KL divergence of Gaussian distributions of means x and y and common "
                "variance sig2."),
    ELEMENTWISE(klucbGauss, index<_klucbGauss_many>, "x, d, sig2",
                "Upper confidence index for Gaussian observations of variance sig2: "
                "x + sqrt(2 sig2 d)."),
    ELEMENTWISE(klucbPoisson, index<_klucbPoisson_many>, "x, d, precision",
                "Upper confidence index for Poisson observations" UPPER),
    ELEMENTWISE(klucbBern, index<_klucbBern_many>, "x, d, precision",
                "Upper confidence index for Bernoulli observations" UPPER),
    ELEMENTWISE(klucbExp, index<_klucbExp_many>, "x, d, precision",
                "Upper confidence index for exponential observations" UPPER),
    ELEMENTWISE(klucbGamma, index<_klucbGamma_many>, "x, d, precision",
                "Upper confidence index for Gamma observations of shape 1" UPPER),
    ELEMENTWISE(kllcbGauss, index<_kllcbGauss_many>, "x, d, sig2",
                "Lower confidence index for Gaussian observations of variance sig2: "
                "x - sqrt(2 sig2 d)."),
    ELEMENTWISE(kllcbPoisson, index<_kllcbPoisson_many>, "x, d, precision",
                "Lower confidence index for Poisson observations" LOWER),
    ELEMENTWISE(kllcbBern, index<_kllcbBern_many>, "x, d, precision",
                "Lower confidence index for Bernoulli observations" LOWER),
    ELEMENTWISE(kllcbExp, index<_kllcbExp_many>, "x, d, precision",
                "Lower confidence index for exponential observations" LOWER),
    ELEMENTWISE(kllcbGamma, index<_kllcbGamma_many>, "x, d, precision",
                "Lower confidence index for Gamma observations of shape 1" LOWER),
    UFUNC(maxEV, rows_ufunc<maxEV_loop>, "(n),(n),()->(n)", "p, V, klMax",
          "per row of p and V (n entries each) and budget klMax, the distribution q "
          "maximizing sum q V subject to KL(p, q) <= klMax, as quorvel.maxEV gives it; "
          "rows of n = 0 give rows of 0 entries."),
    UFUNC(klucbEmp, rows_ufunc<klucbEmp_loop>, "(n),(n),()->()", "p, V, d",
          "Empirical KL-UCB index per row of p and V (n entries each) and level d: the "
          "largest sum q V over distributions q with KL(p, q) <= d, p taken in proportion, "
          "to rounding; rows of n = 0 give NaN."),
};
#undef LOWER
#undef UPPER
#undef ELEMENTWISE
#undef UFUNC

const char module_doc[] =
    "KL divergences, KL-UCB and KL-LCB indexes and KL-constrained maximization as "
    "NumPy ufuncs: each result equals the scalar function's for the same arguments, "
    "bit for bit.";

// NumPy's array and ufunc interfaces, the version, the lane form, then one
// ufunc per row; false with an exception set if any step fails.
bool fill(PyObject *m) {
    if (m == NULL || _import_array() < 0 || _import_umath() < 0)
        return false;
    if (PyModule_AddStringConstant(m, "__version__", QUORVEL_VERSION) < 0)
        return false;
    // the lanes of the index loops, chosen before any loop runs: the widest
    // the processor runs, or the narrower one QUORVEL_LANES names
    if (PyModule_AddStringConstant(m, "__lane_form__", _lanes(NULL)) < 0)
        return false;
    for (const entry &e : table) {  // every row
        PyObject *f = PyUFunc_FromFuncAndDataAndSignature(
            e.funcs, no_data, e.types, e.ntypes, e.nin, 1, PyUFunc_None, e.name, e.doc, 0,
            e.signature);
        if (f == NULL)
            return false;
        if (PyModule_AddObject(m, e.name, f) < 0) {
            Py_DECREF(f);
            return false;
        }
    }
    return true;
}

#if PY_MAJOR_VERSION >= 3
PyModuleDef quorvel_ufuncModuleDef = {
    PyModuleDef_HEAD_INIT, "quorvel_ufunc", module_doc, -1, NULL, NULL, NULL, NULL, NULL,
};
#else
PyMethodDef no_methods[] = {{NULL, NULL, 0, NULL}};
#endif

}  // namespace

#if PY_MAJOR_VERSION >= 3
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_quorvel_ufunc(void) {
    PyObject *m = PyModule_Create2(&quorvel_ufuncModuleDef, 1013);
#ifdef Py_GIL_DISABLED
    // Nothing here is written after fill(): the tables above are read only,
    // and every loop keeps its rows and batches on its own stack or in room
    // of its own.  The module runs without the interpreter lock.
    if (m != NULL && PyUnstable_Module_SetGIL(m, Py_MOD_GIL_NOT_USED) < 0)
        Py_CLEAR(m);
#endif
    if (m != NULL && !fill(m)) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
#else
extern "C" __attribute__((visibility("default"))) void initquorvel_ufunc(void) {
    PyObject *m = Py_InitModule4("quorvel_ufunc", no_methods, module_doc, NULL,
                                 PYTHON_API_VERSION);
    fill(m);
}
#endif
