// The certified indexes of certified.hpp over many independent inputs at
// once, with the very bits of the one-input search.
//
// One search is a chain of dependent steps: the root iteration, then some 20
// midpoints of the replay, each waiting for the one before.  Searches of
// different inputs do not depend on each other, so here `lanes` of them run
// side by side, stage by stage: the roots of all lanes, then their
// certificates, then the replay of all lanes one midpoint at a time, each
// lane's decision a select instead of a branch.  The processor then overlaps
// the lanes' latencies instead of waiting out each chain in turn.
//
// Every lane is the search of certified<F>: the same bracket, root, zone and
// certificates, the same replay (the same midpoints and width test, a
// midpoint inside the zone decided by a real evaluation; the plain loop's
// bitwise early stop never fires on the inputs a lane takes, see push()), so
// a lane returns the plain bisection's double by the argument given there;
// only the order of the work differs.  A finished lane is frozen while the
// others go on.  An input outside its family's fast range, and a lane whose
// certificate fails, goes to the one-input kernel, which runs the plain
// bisection there.
#ifndef QUORVEL_BATCH_HPP
#define QUORVEL_BATCH_HPP

#include <math.h>
#include <string.h>

#include "bisect.hpp"
#include "brackets.hpp"
#include "certified.hpp"
#include "compiler.hpp"
#include "lanes.hpp"

QUORVEL_NAMESPACE_BEGIN

// f(constant<0>()), ..., f(constant<count - 1>()), each index a constant:
// arrays of vectors that only constants index stay in registers, where a
// loop over them (which the compiler may leave a loop) keeps them in memory,
// stored and loaded again at every pass.
template <int j> struct constant {
    constexpr operator int() const { return j; }
};
template <int count, int j = 0, class Fn> QUORVEL_ALWAYS_INLINE void each(Fn &&f) {
    if constexpr (j < count) {
        f(constant<j>());
        each<count, j + 1>(f);
    }
}

#if defined(QUORVEL_INTEGER_LANES)
// The families whose root runs on the wide lanes at once (certified.hpp), in
// the upper search that each runs: those whose root is g_root's v at a level,
// the Poisson and exponential indexes, upper and lower.  (The Bernoulli
// indexes' roots are mostly Halley's iteration, whose steps vary from lane to
// lane: they stay one after the other.)
template <class...> using void_type = void;
template <class F, class = void> struct lane_root {
    static constexpr bool on = false;
};
template <class F> struct lane_root<F, void_type<decltype(F::g_side)>> {
    static constexpr bool on = true;
    template <class T> static T root(T x, T d, T, long &steps, T &w) {
        return F::from_g(x, g_root_lanes<(F::g_side > 0)>(F::g_level(x, d), steps), w);
    }
};
template <class L> struct lane_root<Mirrored<L>, void_type<decltype(L::g_side)>> {
    static constexpr bool on = true;
    template <class T> static T root(T x, T d, T, long &steps, T &w) {
        return -L::from_g(x, g_root_lanes<(L::g_side > 0)>(L::g_level(x, d), steps), w);
    }
};
#endif

// Collects inputs, runs them `lanes` at a time and stores each result at the
// address given with its input (memcpy: any alignment).  An input that the
// fast path does not take is answered at once by `scalar`, the one-input
// kernel of the same family; the others wait for a full batch or flush().
template <class F>
class Batch {
    using vec = lanes::wide::vec;
    using mask = lanes::wide::mask;
    static constexpr int width = lanes::wide::width;
    // Vectors replayed side by side: enough independent chains to cover the
    // latency of a pass (an addition, a multiplication, a comparison and a
    // select), few enough that the slowest of them does not keep many lanes
    // waiting.
    static constexpr int groups = 4;

public:
    static constexpr int lanes = groups * width;
    using kernel = double (*)(double, double, double);
    explicit Batch(kernel scalar) : scalar_(scalar) {}

    // Besides the fast range of certified<F>, a lane takes a precision of
    // at least two units in the last place of every end (2^-51 e, with e the
    // larger magnitude of the ends), so that a midpoint is never one of the
    // ends and the plain loop ends by its width test alone: while u - l >
    // precision >= 2 ulp(e), the exact midpoint lies at least ulp(e) from each
    // end and the rounded one within ulp(e)/2 of it.  And e <= 2^1022, so that
    // l + u does not overflow and the midpoint is (l + u) * 0.5.  The other
    // inputs go to the one-input kernel.
    void push(double x, double d, double precision, char *dst) {
        const double l = F::lower(x, d), u = F::upper(x, d);
        const double e = fabs(l) > fabs(u) ? fabs(l) : fabs(u);
        if (!(takes<F>(x, d, l, u, precision) && precision >= 0x1p-51 * e && e <= 0x1p1022)) {
            store(dst, scalar_(x, d, precision));
            return;
        }
        x_[n_] = x, d_[n_] = d, p_[n_] = precision, l_[n_] = l, u_[n_] = u, dst_[n_] = dst;
        if (++n_ == lanes)
            run(lanes);
    }

    // The inputs still waiting, in the first lanes; the others stay idle.
    void flush() {
        if (n_ > 0)
            run(n_);
    }

private:
    static void store(char *dst, double r) { memcpy(dst, &r, sizeof r); }

    // The decisions of the lanes i to i + width - 1 where `in` marks their
    // midpoints m inside the zone: the divergence above the level; elsewhere
    // `up`.  Out of line, as it is rarely needed.
    QUORVEL_NOINLINE mask decide(mask in, vec m, mask up, int i) const {
        double at[width];
        lanes::wide::store(at, m);
        const int inside = lanes::wide::bits(in);
        int above = lanes::wide::bits(up) & ~inside;
        for (int k = 0; k < width; ++k)
            if (inside >> k & 1)
                above |= int(F::div(x_[i + k], at[k]) > d_[i + k]) << k;
        return lanes::wide::from_bits(above);
    }

    // The replay of lanes 0 to count * width - 1 from their zones [a, b]:
    // the last brackets go to L and U, and a lane still active at the cap
    // loses its ok.
    template <int count>
    void replay(const double *a, const double *b, bool *ok, double *L, double *U) const {
        // In every lane that push() took, each bracket end and each midpoint
        // is a finite double (positive in an upper search, at most 0 in a
        // mirrored lower one) and each zone end one or an infinity, so no
        // comparison of an active lane sees a NaN, and no midpoint is an end
        // (push()).
        using namespace lanes::wide;
        const vec half = splat(0.5);
        vec l[count], u[count], lo[count], hi[count], prec[count];
        mask on[count];
        each<count>([&](auto j) {
            const int i = width * j;
            l[j] = load(l_ + i), u[j] = load(u_ + i);
            lo[j] = load(a + i), hi[j] = load(b + i);
            prec[j] = load(p_ + i);
            // the bracket is wider than precision: push() checked
            int go = 0;
            for (int k = 0; k < width; ++k)
                go |= int(ok[i + k]) << k;
            on[j] = from_bits(go);
        });
        // Why it ends: a lane's midpoint lies strictly between its ends, each
        // pass replaces an end by it and so leaves a bracket of at most half
        // the width plus half a unit in the last place of the midpoint (the
        // rounding of l + u), which is at most a quarter of precision: from
        // a width of at most u <= 2^51 precision, 52 passes bring every lane's
        // width to precision or below.  The cap is never reached; a lane
        // still active there would go to the one-input kernel.
        for (long pass = 0; pass < max_passes; ++pass) {
            mask live = on[0];
            each<count>([&](auto j) { live = either(live, on[j]); });
            if (!any(live))
                break;
            vec m[count];
            mask up[count], in[count], zone = from_bits(0);
            each<count>([&](auto j) {
                m[j] = mul(add(l[j], u[j]), half);
                up[j] = gt(m[j], hi[j]);
                in[j] = but_not(on[j], either(lt(m[j], lo[j]), up[j]));
                zone = either(zone, in[j]);
            });
            // a midpoint inside its zone: the divergence decides
            if (QUORVEL_UNLIKELY(any(zone))) {
                each<count>([&](auto j) {
                    if (any(in[j]))
                        up[j] = decide(in[j], m[j], up[j], width * j);
                });
            }
            each<count>([&](auto j) {
                u[j] = select(both(on[j], up[j]), m[j], u[j]);
                l[j] = select(but_not(on[j], up[j]), m[j], l[j]);
                on[j] = both(on[j], gt(sub(u[j], l[j]), prec[j]));
            });
        }
        // every lane answers the midpoint of its last bracket
        each<count>([&](auto j) {
            lanes::wide::store(L + width * j, l[j]), lanes::wide::store(U + width * j, u[j]);
            const int still = bits(on[j]);
            for (int k = 0; k < width; ++k)
                ok[width * j + k] = ok[width * j + k] && !(still >> k & 1);
        });
    }

    // The searches of lanes 0 to used - 1.
    void run(int used) {
        double a[lanes] = {}, b[lanes] = {}, M[lanes], ca[lanes], cb[lanes];
        bool ok[lanes] = {};
        long steps = 0;
        zones(used, a, b, M, ok, steps);
        // Both certificates of every lane, independent evaluations; the one
        // at an end beyond the bracket is not needed and is not read.
        certificates(used, a, b, ca, cb);
        for (int i = 0; i < used; ++i) {
            open_ends(a[i], b[i], l_[i], u_[i]);
            ok[i] = certify(a[i], b[i], M[i], ok[i], d_[i], ca[i], cb[i]);
        }
        // Only the vectors of lanes in use replay.
        double L[lanes], U[lanes];
        replay_used(used, a, b, ok, L, U);
        for (int i = 0; i < used; ++i)
            store(dst_[i], ok[i] ? result_of<F>::of(midpoint(L[i], U[i]))
                                 : scalar_(x_[i], d_[i], p_[i]));
        n_ = 0;
    }

    // The zones of lanes 0 to used - 1 (zone<F>): on the lanes at once where
    // the family's root runs on them, each step zone<F>'s; else one after the
    // other: each is a short chain, and the processor starts the next lane's
    // while the last one's ends.
    void zones(int used, double *a, double *b, double *M, bool *ok, long &steps) const {
#if defined(QUORVEL_INTEGER_LANES)
        if constexpr (lane_root<F>::on) {
            for (int i = 0; i < used; i += width)
                lane_zones(i, used, a, b, M, ok, steps);
            return;
        }
#endif
        for (int i = 0; i < used; ++i) {
            const Zone z = zone<F>(x_[i], d_[i], l_[i], u_[i], p_[i], steps);
            a[i] = z.a, b[i] = z.b, M[i] = z.M, ok[i] = z.ok;
        }
    }

#if defined(QUORVEL_INTEGER_LANES)
    // zone<F> on the lanes i to i + width - 1, step by step (ok only for the
    // lanes in use).
    void lane_zones(int i, int used, double *a, double *b, double *M, bool *ok, long &steps) const {
        using namespace lanes::wide;
        static_assert(F::M > 2.0 * F::E + F::R, "the margin must cover twice the error bound");
        const value x{load(x_ + i)}, d{load(d_ + i)}, l{load(l_ + i)}, u{load(u_ + i)},
            precision{load(p_ + i)};
        const value tol{
            select(gt(precision.v, splat(0.0)), (precision * (1.0 / 32.0)).v, splat(0.0))};
        value w;
        const value q = lane_root<F>::root(x, d, tol, steps, w);
        const value m = F::M * unit * F::scale(x, d, l, u);
        const value delta = 4.0 * m * w + 0x1p-36 * value{magnitude(q.v)} + tol;
        const value za = q - delta, zb = q + delta;
        lanes::wide::store(a + i, select(lt(za.v, u.v), za.v, u.v));
        lanes::wide::store(b + i, select(gt(zb.v, l.v), zb.v, l.v));
        lanes::wide::store(M + i, m.v);
        // delta >= 0, false for a NaN
        const int zone = bits(either(gt(delta.v, splat(0.0)), eq(delta.v, splat(0.0))));
        for (int k = 0; k < width && i + k < used; ++k)
            ok[i + k] = (zone >> k & 1) != 0;
    }
#endif

    // div(x, a) and div(x, b) of lanes 0 to used - 1, on the lanes at once
    // where they have the integer operations of the lanes' log (each lane
    // then the double's bits, crmath.hpp), else one after the other.  Lanes
    // beyond `used`, whose values are zeros, may be evaluated too.
    void certificates(int used, const double *a, const double *b, double *ca, double *cb) const {
        if constexpr (lanes::wide::integer_lanes) {
            using lanes::wide::value;
            for (int i = 0; i < used; i += width) {
                const value x{lanes::wide::load(x_ + i)};
                lanes::wide::store(ca + i, F::divergence(x, value{lanes::wide::load(a + i)}).v);
                lanes::wide::store(cb + i, F::divergence(x, value{lanes::wide::load(b + i)}).v);
            }
        } else {
            for (int i = 0; i < used; ++i) {
                ca[i] = F::div(x_[i], a[i]);
                cb[i] = F::div(x_[i], b[i]);
            }
        }
    }

    void replay_used(int used, const double *a, const double *b, bool *ok, double *L,
                     double *U) const {
        static_assert(groups == 4, "one replay per count of vectors in use");
        if (used <= width)
            replay<1>(a, b, ok, L, U);
        else if (used <= 2 * width)
            replay<2>(a, b, ok, L, U);
        else
            replay<groups>(a, b, ok, L, U);
    }

    kernel scalar_;
    int n_ = 0;
    // an idle lane's values are never used, but are read: zeros
    double x_[lanes] = {}, d_[lanes] = {}, p_[lanes] = {}, l_[lanes] = {}, u_[lanes] = {};
    char *dst_[lanes] = {};
};

QUORVEL_NAMESPACE_END  // quorvel

#endif
