// quorvel_ufunc: every scalar kernel as a NumPy ufunc, the KL-LCB lower
// indexes beside the upper ones.  One template makes every loop: its element
// types come from the kernel's parameter types, each element goes to the
// kernel as the scalar entry would hand it over, and the kernel's double is
// stored unchanged, so every element equals the scalar entry's result bit for
// bit.  Broadcasting, out=, where= and casting are NumPy's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <string.h>
#include <cfenv>
#include <limits>
#include <type_traits>
#include <utility>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include "../kernels/batch.hpp"
#include "../kernels/quorvel.h"

namespace {

template <class... T> struct types {};

// NumPy's type number of each element type.
template <class T> struct npy_type;
template <> struct npy_type<double> { static constexpr char value = NPY_DOUBLE; };
template <> struct npy_type<int> { static constexpr char value = NPY_INT; };
template <> struct npy_type<long> { static constexpr char value = NPY_LONG; };
template <> struct npy_type<unsigned long> { static constexpr char value = NPY_ULONG; };

template <class T> inline T load(const char *p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// An element of type T for a kernel parameter of type A: always in range
// unless T is a wider integer than A.
template <class A, class T> constexpr bool narrows = sizeof(T) > sizeof(A);

// Whether every one of the n elements at p (stride step) fits an A; if not,
// an OverflowError with the words of the argument parser's "i".  The loop may
// run without the interpreter lock, so it takes the lock to raise.
template <class A, class T>
bool in_range(const char *p, npy_intp n, npy_intp step) {
    if constexpr (narrows<A, T>) {
        for (npy_intp k = 0; k < n; ++k, p += step) {
            const T v = load<T>(p);
            bool below = false;
            if constexpr (std::is_signed_v<T>)
                below = v < static_cast<T>(std::numeric_limits<A>::min());
            if (below || v > static_cast<T>(std::numeric_limits<A>::max())) {
                PyGILState_STATE s = PyGILState_Ensure();
                PyErr_SetString(PyExc_OverflowError, below
                                ? "signed integer is less than minimum"
                                : "signed integer is greater than maximum");
                PyGILState_Release(s);
                return false;
            }
        }
    }
    return true;
}

// The family of the certified search behind an upper index kernel, whose
// loop runs its searches several at a time (batch.hpp); void for the others.
template <auto K> struct family { using type = void; };
template <> struct family<_klucbBern> { using type = quorvel::BernFamily; };
template <> struct family<_klucbPoisson> { using type = quorvel::PoissonFamily; };
template <> struct family<_klucbExp> { using type = quorvel::ExpFamily; };
template <> struct family<_klucbGamma> { using type = quorvel::ExpFamily; };  // shape 1

// The inner loop of kernel K over elements of types T..., one per parameter,
// and a double output.  NumPy hands it n elements and a stride per operand.
// NumPy runs the loops of ufuncs without object operands with the interpreter
// lock released once they are long enough (over 500 elements), so a loop must
// not release it again, and holds it only to raise.
template <auto K, class... A, class... T, size_t... I>
void run(types<A...>, types<T...>, std::index_sequence<I...>, char **args, npy_intp n,
         const npy_intp *steps) {
    if (!(in_range<A, T>(args[I], n, steps[I]) && ...))
        return;
    const char *in[] = {args[I]...};
    char *out = args[sizeof...(T)];
    const npy_intp out_step = steps[sizeof...(T)];
    using F = typename family<K>::type;
    if constexpr (!std::is_void_v<F>) {
        // The same doubles as K's, found lanes at a time; each result is
        // stored once its batch has run (or at once where K answers alone).
        // Every input is read before any later result is stored, as below.
        quorvel::Batch<F> batch(K);
        for (npy_intp k = 0; k < n; ++k) {
            batch.push(load<T>(in[I])..., out);
            ((in[I] += steps[I]), ...);
            out += out_step;
        }
        batch.flush();
    } else {
        for (npy_intp k = 0; k < n; ++k) {
            const double r = K(static_cast<A>(load<T>(in[I]))...);
            memcpy(out, &r, sizeof r);
            ((in[I] += steps[I]), ...);
            out += out_step;
        }
    }
    // NaN and infinite results, and the comparisons and logarithms on the way
    // to them, are what the kernels define, not floating-point errors: the
    // exception flags NumPy reads after the loop are cleared, so a ufunc
    // warns (or raises under numpy.errstate) where the scalar entry would not
    // either.
    std::feclearexcept(FE_ALL_EXCEPT);
}

// The loop's signature is NumPy's PyUFuncGenericFunction, whose dimension and
// stride pointers became const in later NumPy releases: taken from the typedef.
template <class F> struct generic;
template <class Dims, class Steps>
struct generic<void (*)(char **, Dims, Steps, void *)> {
    template <auto K, class... T>
    static void loop(char **args, Dims dims, Steps steps, void *) {
        run<K>(params<K>(), types<T...>(), std::index_sequence_for<T...>(), args, dims[0], steps);
    }

    template <class... A> static types<A...> params_of(double (*)(A...));
    template <auto K> using params = decltype(params_of(K));
};
using loops = generic<PyUFuncGenericFunction>;

template <auto K, class... T>
constexpr PyUFuncGenericFunction loop_for(types<T...>) { return loops::loop<K, T...>; }

template <class... T> constexpr int arity(types<T...>) { return sizeof...(T); }

// The type numbers of one loop: its inputs, then the double output.
template <size_t N> struct row { char c[N]; };

template <class... T> constexpr row<sizeof...(T) + 1> codes(types<T...>) {
    return {{npy_type<T>::value..., NPY_DOUBLE}};
}

// One ufunc: kernel K with one loop per list of element types Sigs.  The
// tables live as long as the process, as NumPy expects.
template <auto K, class... Sigs>
struct ufunc {
    static inline PyUFuncGenericFunction funcs[] = {loop_for<K>(Sigs())...};
    static inline void *data[] = {(static_cast<void>(Sigs()), nullptr)...};
    static inline decltype(codes(loops::params<K>())) rows[] = {codes(Sigs())...};

    static PyObject *make(const char *name, const char *doc) {
        return PyUFunc_FromFuncAndData(funcs, data, reinterpret_cast<char *>(rows),
                                       static_cast<int>(sizeof...(Sigs)),
                                       arity(loops::params<K>()), 1, PyUFunc_None, name, doc, 0);
    }
};

// A kernel whose parameters are all doubles has the one float64 loop.
template <auto K> using plain = ufunc<K, loops::params<K>>;

// The number of trials n: the scalar entry reads it as a C int, taking any
// integer within range and refusing floats.  An int loop, and loops over the
// widest signed and unsigned integers that raise the parser's OverflowError
// beyond that range, make NumPy's casting do the same: every integer type
// casts safely to one of them, and no float does.
using klBin_ufunc = ufunc<_klBin, types<double, double, int>, types<double, double, long>,
                          types<double, double, unsigned long>>;

struct entry {
    const char *name;
    PyObject *(*make)(const char *, const char *);
    const char *doc;
};

// Each doc string starts with the arguments' names, as NumPy's own signature
// line names them x1, x2, ...; all are elementwise.
#define UFUNC(name, ufunc, params, text) {#name, ufunc::make, #name "(" params "): " text}
const entry table[] = {
    UFUNC(klBern, plain<_klBern>, "x, y",
          "KL divergence of Bernoulli distributions of means x and y."),
    UFUNC(klBin, klBin_ufunc, "x, y, n",
          "KL divergence of binomial distributions of n trials and means x and y; n an integer."),
    UFUNC(klPoisson, plain<_klPoisson>, "x, y",
          "KL divergence of Poisson distributions of means x and y."),
    UFUNC(klExp, plain<_klExp>, "x, y",
          "KL divergence of exponential distributions of means x and y."),
    UFUNC(klGamma, plain<_klGamma>, "x, y, a",
          "KL divergence of Gamma distributions of means x and y and common shape a."),
    UFUNC(klGauss, plain<_klGauss>, "x, y, sig2",
          "KL divergence of Gaussian distributions of means x and y and common variance sig2."),
    UFUNC(klucbGauss, plain<_klucbGauss>, "x, d, sig2",
          "Upper confidence index for Gaussian observations of variance sig2: x + sqrt(2 sig2 d)."),
    UFUNC(klucbPoisson, plain<_klucbPoisson>, "x, d, precision",
          "Upper confidence index for Poisson observations: the largest q >= x with KL divergence at most d, to within precision."),
    UFUNC(klucbBern, plain<_klucbBern>, "x, d, precision",
          "Upper confidence index for Bernoulli observations: the largest q >= x with KL divergence at most d, to within precision."),
    UFUNC(klucbExp, plain<_klucbExp>, "x, d, precision",
          "Upper confidence index for exponential observations: the largest q >= x with KL divergence at most d, to within precision."),
    UFUNC(klucbGamma, plain<_klucbGamma>, "x, d, precision",
          "Upper confidence index for Gamma observations of shape 1: the largest q >= x with KL divergence at most d, to within precision."),
    UFUNC(kllcbGauss, plain<_kllcbGauss>, "x, d, sig2",
          "Lower confidence index for Gaussian observations of variance sig2: x - sqrt(2 sig2 d)."),
    UFUNC(kllcbPoisson, plain<_kllcbPoisson>, "x, d, precision",
          "Lower confidence index for Poisson observations: the smallest q <= x with KL divergence at most d, to within precision."),
    UFUNC(kllcbBern, plain<_kllcbBern>, "x, d, precision",
          "Lower confidence index for Bernoulli observations: the smallest q <= x with KL divergence at most d, to within precision."),
    UFUNC(kllcbExp, plain<_kllcbExp>, "x, d, precision",
          "Lower confidence index for exponential observations: the smallest q <= x with KL divergence at most d, to within precision."),
    UFUNC(kllcbGamma, plain<_kllcbGamma>, "x, d, precision",
          "Lower confidence index for Gamma observations of shape 1: the smallest q <= x with KL divergence at most d, to within precision."),
};
#undef UFUNC

const char module_doc[] =
    "KL divergences and KL-UCB and KL-LCB indexes as NumPy ufuncs: each element "
    "equals the scalar function's result for the same arguments, bit for bit.";

// NumPy's array and ufunc interfaces, then one ufunc per row; false with an
// exception set if any step fails.
bool fill(PyObject *m) {
    if (m == NULL || _import_array() < 0 || _import_umath() < 0)
        return false;
    for (const entry &e : table) {
        PyObject *f = e.make(e.name, e.doc);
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
