// The bisection indexes with few divergence evaluations and the very bits of
// the plain bisection.
//
// The plain search evaluates the divergence at some 20 midpoints, each waiting
// for the decision before it.  Here the root is found first, to about 11
// digits or a thirty-second of precision, by a series or Halley's iteration
// in a variable where the divergence is well conditioned; a narrow zone [a, b] around it is then certified with two
// evaluations of the very code that the plain search runs; and the plain
// search is replayed midpoint by midpoint (the same midpoints, the same width
// test, the same early stop), with the divergence evaluated only at the
// midpoints inside the zone.  A midpoint below a is decided "not above d"
// and one above b "above d" without an evaluation, and this is the decision
// that the plain search takes there:
//
//   Let D be the divergence in exact arithmetic of the clamped arguments and
//   E a bound on |computed - D| over the bracket.  D does not decrease from
//   the reference mean upwards (every midpoint lies at or above it), so for
//   m < a, computed(m) <= D(m) + E <= D(a) + E <= computed(a) + 2E, and the
//   certificate computed(a) <= d - M with M > 2E (plus the rounding of d - M)
//   makes computed(m) <= d; likewise computed(b) >= d + M makes computed(m)
//   > d for m > b.  The computed divergence itself is not monotone at the
//   scale of E, which is why the zone between is evaluated, not guessed.
//
// The bounds E below rest on one assumption about the platform: log returns
// a double within one unit in the last place of the exact logarithm (the
// tests check this against mpmath on a sample).  Every other operation is
// one IEEE rounding, |error| <= u |result| with u = 2^-53.  Where a
// certificate fails (a poor root, a divergence too flat for its rounding) or
// the inputs leave the ranges below, the plain bisection runs instead.
//
// The replay is the plain loop (bisect_by, in the form bisect_ahead that
// takes its decisions by selects) with its decisions taken from the zone, so
// it ends exactly where the plain loop ends, and within the same bound.
#ifndef QUORVEL_CERTIFIED_HPP
#define QUORVEL_CERTIFIED_HPP

#include <math.h>

#include "compiler.hpp"

#include "bisect.hpp"
#include "brackets.hpp"
#include "divergence_formulas.hpp"

namespace quorvel {

// What a search cost: divergence evaluations (certificates included), steps
// of the root iteration, and whether the plain bisection ran.
struct Tally {
    long evaluations = 0;
    long steps = 0;
    bool plain = false;   // the plain bisection ran
    bool failed = false;  // ... because a certificate failed
};

constexpr double unit = 0x1p-53;  // the unit roundoff u of binary64

// One Halley step on g(v) = (v - 1) - log v - D, g' = (v - 1)/v, g'' = 1/v^2,
// written over v^2 so that it costs one division.
inline double halley_step_g(double v, double D) {
    const double w = v - 1.0;
    const double g = w - log(v) - D;
    return (2.0 * g * w * v) / (2.0 * w * w - g);
}

// The root v of v - 1 - log v = D on the side of 1 given by sign (+1: v > 1,
// -1: v < 1), for a root q = x v (v > 1) or x / v (v < 1) within tol_x * x.
// For small D the series about v = 1 in t = +-sqrt(2D), the inverse of
// D = w^2/2 - w^3/3 + w^4/4 - ... for v = 1 + w:
//   v = 1 + t + t^2/3 + t^3/36 - t^4/270 + t^5/4320 + t^6/17010 - 139 t^7/5443200 ...,
// whose relative truncation error stays below 4e-5 |t|^7 for |t| <= 0.3
// (checked against mpmath), so that where that moves q by less than tol_x * x
// no step is needed.  For large D, v = 1 + D + log v (v > 1) or
// v = e^-(1 + D + v) ~ e^-(1 + D) (v < 1).  Then Halley steps until the last one is below 2^-14 relative,
// after which the error is of the order of its cube.
inline double g_root(double D, double sign, double tol_x, long &steps) {
    double v;
    if (D < 1.5) {
        const double t = sign * sqrt(D + D);
        v = 1.0 + t * (1.0 + t * (1.0 / 3.0 + t * (1.0 / 36.0 + t * (-1.0 / 270.0 + t * (1.0 / 4320.0
                     + t * (1.0 / 17010.0))))));
        const double t2 = t * t, e = 4e-5 * fabs(t2 * t2 * t2 * t);
        if (D < 0.045 && (sign > 0 ? e * v <= tol_x : e <= tol_x * v))
            return v;
    } else if (sign > 0) {
        v = 1.0 + D + log(1.0 + D + log(1.0 + D));
    } else {
        v = exp(-(1.0 + D));
    }
    for (int i = 0; i < 6; ++i) {
        const double s = halley_step_g(v, D);
        ++steps;
        double nv = v - s;
        // keep the iterate on its side of 1, where g is monotone
        if (!(sign > 0 ? nv > 1.0 : nv < 1.0)) nv = (v + 1.0) * 0.5;
        if (!(nv > 0.0)) nv = v * 0.5;
        v = nv;
        if (fabs(s) <= 0x1p-14 * v)
            break;
    }
    return v;
}

// The families.  Each gives its divergence (the inline one the plain search
// uses), its bracket, the range of inputs it takes the fast path for, a root
// estimate q with the inverse w of the divergence's slope there, and three
// constants in units of u times scale(x, d, l, u), each stated where it is
// derived: E bounds |computed - D| at the points the certificate argument
// uses, R the rounding of d - M and d + M, and the margin M, which must
// exceed 2E + R (zone() checks this at compile time).  An upper family's
// search variable is q itself; a lower one runs mirrored (see Mirrored).
//
// The fast ranges take the means at and beyond the clamps too: there the
// divergence is that of the clamp constant, which the root uses as its p,
// and the bound E holds as it is (it assumes nothing of p but the clamps).

struct BernFamily {
    static double div(double x, double m) { return bern(x, m); }
    static double lower(double x, double) { return x; }
    static double upper(double x, double d) { return bracket::bern_upper(x, d); }
    // A level not so small that the rounding of the divergence swamps it,
    // and not above 30, where the rounding R of d -+ M is bounded below.
    static bool fast(double x, double d) {
        return x >= 0.0 && x <= 1.0 && d >= 0x1p-40 && d <= 30.0;
    }
    // The root as a series about p, on the side of p given by sign (+1 above,
    // -1 below).  With s = q - p and v = p (1 - p),
    //   kl(p, p + s) = p g(1 + s/p) + (1 - p) g(1 - s/(1 - p)),  g(1 + e) = e - log(1 + e),
    //                = sum_{k>=2} s^k/k ((-1)^k p^(1-k) + (1 - p)^(1-k)),
    // whose first term is s^2/(2v).  With t = sqrt(2 d v), z = t/v =
    // sqrt(2d/v) and s = t y, kl = d reads y^2 + sum_{k>=3} b_k z^(k-2) y^k = 1,
    // b_k = (2/k)((-1)^k (1-p)^(k-1) + p^(k-1)), which inverts to
    //   y = 1 + c_1 z + c_2 z^2 + ...,
    // each c_j a polynomial in r = 1 - 2p of the parity of j (c_j(-r) =
    // (-1)^j c_j(r), from the symmetry p -> 1-p, s -> -s):
    //   c_1 = r/3,  c_2 = -1/16 + 13/144 r^2,  c_3 = r (-1/40 + 23/1080 r^2), ...
    // By that symmetry the root below p is the same series in -t and -z.
    // Taken to c_8, its error is below 3.4e-7 |t| z^9 for |z| <= 1.5 and p in
    // [2^-40, 1 - 2^-40] (bench/bern_series.py derives the c_j and measures
    // this against a bisection of the divergence written with log1p): with
    // 1e-6 |t| z^9 below tol the series is the root, with no step.  (An
    // estimate too low would only fail a certificate.)
    template <int sign>
    static double series_root(double p, double d, double &err, double &w) {
        const double r = 1.0 - 2.0 * p, rr = r * r, v = p * (1.0 - p);
        // t and 1/v side by side, then z: a product after the square root
        // rather than a square root after a division
        const double st = sqrt((d + d) * v), t = sign > 0 ? st : -st, iv = 1.0 / v, z = t * iv;
        const double at = st, az = sign > 0 ? z : -z;
        // The inverse slope w = q (1 - q)/|s| = v/|s| -+ r - |s| is at most
        // 1/(|z| y) + 1, and y is above 0.57 for |z| <= 1.5 (on a grid of r
        // and z): 2/|z| + 1 = 2 |t|/(2d) + 1, whose division waits for nothing.
        w = 2.0 * at * (1.0 / (d + d)) + 1.0;
        const double c1 = r * (1.0 / 3.0);
        const double c2 = -0.0625 + rr * 0.090277777777777776;
        const double c3 = r * (-0.025000000000000001 + rr * 0.021296296296296296);
        const double c4 = 0.0032552083333333335
                          + rr * (-0.0075520833333333334 + rr * 0.0045283564814814813);
        const double c5 = r * (0.0010912698412698413
                               + rr * (-0.001917989417989418 + rr * 0.00088550852439741332));
        const double c6 = -0.0001220703125
                          + rr * (0.0003652808779761905
                                  + rr * (-0.0004300750248015873 + rr * 0.00016132801017783657));
        const double c7 = r * (-3.1001984126984125e-05
                               + rr * (9.576168430335097e-05
                                       + rr * (-8.7494488536155201e-05 + rr * 2.7633867332941407e-05)));
        const double c8 = 3.3484564887152777e-06
                          + rr * (-1.369738704943783e-05
                                  + rr * (2.2053480288479205e-05
                                          + rr * (-1.6427762410744906e-05 + rr * 4.4803850706904773e-06)));
        // q = p + t y = (p + t) + t z e with e = c_1 + c_2 z + ... + c_8 z^7 by
        // Estrin's scheme: the powers of z and the pairs of terms side by side
        const double z2 = z * z, z4 = z2 * z2, tz = t * z;
        const double e = (c1 + c2 * z) + z2 * (c3 + c4 * z)
                         + z4 * ((c5 + c6 * z) + z2 * (c7 + c8 * z));
        err = az <= 1.5 ? 1e-6 * at * (z4 * z4 * az) : INFINITY;  // false for a NaN z too
        return (p + t) + tz * e;
    }
    // Halley on f(q) = kl(p, q) - d, f' = (q - p)/w, f'' = (p (1-q)^2 + (1-p) q^2)/w^2
    // with w = q (1 - q), for the root above p where the series is not close
    // enough.  The start is the root of the chi-square form (q - p)^2 = 2 d q (1 - q)
    // averaged with a series, or, where that lies above 0.85 and twice as
    // close to 1 as p, the root of the form for q near 1,
    // -(1-p) log(1-q) = d + H(p) with H the entropy of p (kl(p, q) with
    // log q taken as 0).  The iteration stops once a step is below 2^-14 of
    // the distance to p or to 1, or the error it leaves below tol.
    static double halley_root(double p, double d, double tol, long &steps, double &w) {
        const double a = 1.0 + 2.0 * d, c = p + d;
        double q = (c + sqrt(c * c - a * p * p)) / a;
        // the form for q near 1 underestimates kl, so its root lies above the true one
        const auto near_one = [&] {
            const double h = -(p * log(p) + (1.0 - p) * log(1.0 - p));
            return 1.0 - exp(-(h + d) / (1.0 - p));
        };
        if (q > 0.85 && 1.0 - q < 0.5 * (1.0 - p)) {
            q = near_one();
        } else {
            // The series q = p + s + (1 - 2p) s^2 / (6v), s = sqrt(2 d v),
            // v = p (1 - p), errs by about as much the other way: their mean
            // is some fifty times closer (measured on bandit-like inputs).
            const double v = p * (1.0 - p), t = sqrt(2.0 * d * v);
            const double qs = p + t + (1.0 - 2.0 * p) * t * t / (6.0 * v);
            const double mean = (q + qs) * 0.5;
            if (mean > p && mean < 1.0)
                q = mean;
            // near 1, no start above that bound (the mean can overshoot there)
            if (q > 0.85) {
                const double h = near_one();
                q = h < q ? h : q;
            }
        }
        // At or beyond the clamp 1 - eps the divergence no longer grows: the
        // root is taken at 1, which certifies the upper end of the bracket.
        w = 0.0;
        if (!(q < one_minus_eps))
            return 1.0;
        // at most 10 steps; a poor root only fails a certificate
        for (int i = 0; i < 10; ++i) {
            const double r = 1.0 - q;
            const double f = p * log(p / q) + (1.0 - p) * log((1.0 - p) / r) - d;
            const double e = q - p, qr = q * r;
            const double s = (2.0 * f * e * qr) / (2.0 * e * e - f * (p * r * r + (1.0 - p) * q * q));
            ++steps;
            double nq = q - s;
            if (!(nq > p)) nq = (q + p) * 0.5;
            if (!(nq < 1.0)) nq = (q + 1.0) * 0.5;
            q = nq;
            if (!(q < one_minus_eps))
                return 1.0;
            const double gap = q - p < 1.0 - q ? q - p : 1.0 - q;
            // the error left is of the order of |s|^3 / gap^2
            if (fabs(s) <= 0x1p-14 * gap || fabs(s) * s * s <= tol * gap * gap)
                break;
        }
        w = q * (1.0 - q) / (q - p);
        return q;
    }
    // The series of x itself: at a clamped x (0 or 1) v is 0 and its error
    // bound NaN, so that Halley's iteration takes the clamped p, and the
    // clamp stays out of the series' chain of latencies.
    static double root(double x, double d, double tol, long &steps, double &w) {
        double err, wz;
        const double qs = series_root<1>(x, d, err, wz);
        // within tol, or well within the 2^-36 q the zone allows for the root's error
        if ((err <= tol || err <= 0x1p-40 * qs) && qs + err < one_minus_eps) {
            w = wz;
            return qs;
        }
        return halley_root(clamp_prob(x), d, tol, steps, w);
    }
    static double scale(double, double, double, double) { return 1.0; }
    // For q >= p, with t1 = log(p/q) <= 0 <= t2 = log((1-p)/(1-q)):
    // |error| <= u (3.1 + 4.1 p|t1| + 5.1 (1-p) t2) (the quotient p/q adds u
    // to t1 before the log's 2u|t1|; 1 - p, 1 - q and their quotient 3u to t2;
    // the products and the sum one rounding each), and p|t1| + (1-p) t2 =
    // D + 2p|t1| <= D + 2(q - p) <= D + 2 with D <= 34.6 after the clamps:
    // E <= 200u.  For q <= p the roles of the two terms swap and the same sum
    // bounds them.  R: d <= 30, so the rounding of d -+ M is below 31u.
    static constexpr double E = 200.0, R = 31.0, M = 1024.0;
};

struct PoissonFamily {
    static double div(double x, double m) { return poisson(x, m); }
    static double lower(double x, double) { return x; }
    static double upper(double x, double d) { return bracket::poisson_upper(x, d); }
    static bool fast(double x, double d) {
        return x >= 0.0 && x <= 0x1p60 && d > 0.0 && d <= 1e6;
    }
    // q = p v with v - 1 - log v = d / p, v > 1, p the clamped mean.
    // The slope 1 - p/q is (v - 1)/v.
    static double root(double x, double d, double tol, long &steps, double &w) {
        const double p = clamp_low(x);
        const double v = g_root(d / p, 1.0, tol / p, steps);
        w = v / (v - 1.0);
        return p * v;
    }
    static double scale(double, double, double, double u) { return u; }
    // For y >= x, with t = log(x/y): |error| <= u (1.01 x + 3.01 x|t| + (y - x)
    // + D) <= 5.1 u y, since x|t| <= y - x and D <= y - x; y is at most the
    // upper end U of the bracket, the scale.  R: d <= U and M is far below.
    static constexpr double E = 5.1, R = 1.01, M = 32.0;
};

struct ExpFamily {
    static double div(double x, double m) { return expo(x, m); }
    static double lower(double x, double d) { return bracket::exp_lower(x, d); }
    static double upper(double x, double d) { return bracket::exp_upper(x, d); }
    static bool fast(double x, double d) {
        return x >= 1e-10 && x <= 1e100 && d > 0.0 && d <= 500.0;
    }
    // q = x / r with r - 1 - log r = d, r < 1.
    // The slope (1 - x/q)/q is v (1 - v)/x.
    static double root(double x, double d, double tol, long &steps, double &w) {
        const double v = g_root(d, -1.0, tol / x, steps);
        w = x / (v * (1.0 - v));
        return x / v;
    }
    static double scale(double, double d, double, double) { return 1.0 + d; }
    // For r = x/y <= 1: |error| <= u (2.02 + 2|log r| + D) <= u (4.1 + 3D),
    // as |log r| = D + (1 - r); at the points the argument uses D <= d + M,
    // so E <= u (7.1 + 3d) <= 7.1 u (1 + d).  R: the rounding of d -+ M.
    static constexpr double E = 7.1, R = 1.1, M = 32.0;
};

// The lower families, in the coordinate q; Mirrored turns each into the
// upper search that the lower index runs.  Each keeps its upper family's
// divergence and fast range, and states what differs below q = x.

struct LcbBernFamily : BernFamily {
    static double lower(double x, double d) { return bracket::lcb_bern_lower(x, d); }
    static double upper(double x, double) { return x; }
    // The series below p, or Halley's iteration above 1 - p, whose root q'
    // gives q = 1 - q' (kl(p, q) = kl(1 - p, 1 - q)); w is the same.
    static double root(double x, double d, double tol, long &steps, double &w) {
        double err, wz;
        const double qs = BernFamily::series_root<-1>(x, d, err, wz);
        if ((err <= tol || err <= 0x1p-40 * qs) && qs - err > eps) {
            w = wz;
            return qs;
        }
        return 1.0 - BernFamily::halley_root(1.0 - clamp_prob(x), d, tol, steps, w);
    }
    // E, R and M: the upper family's (its E covers both sides of p).
};

struct LcbPoissonFamily : PoissonFamily {
    static double lower(double x, double d) { return bracket::lcb_poisson_lower(x, d); }
    static double upper(double x, double) { return x; }
    // q = p v with v - 1 - log v = d / p, v < 1; the slope's size p/q - 1 is
    // (1 - v)/v.
    static double root(double x, double d, double tol, long &steps, double &w) {
        const double p = clamp_low(x);
        const double v = g_root(d / p, -1.0, tol / p, steps);
        w = v / (1.0 - v);
        return p * v;
    }
    static double scale(double x, double d, double, double) { return x + d; }
    // For y <= x, with t = log(x/y) >= 0: |error| <= u (2.01 x + 2.01 x t
    // + D), and x t = D + (x - y) <= D + x, so E <= u (4.1 x + 3.1 D); at the
    // points the argument uses D <= d + M, so E <= 4.1 u (x + d).
    static constexpr double E = 4.1, R = 1.01, M = 32.0;
};

struct LcbExpFamily : ExpFamily {
    static double lower(double x, double d) { return bracket::lcb_exp_lower(x, d); }
    static double upper(double x, double d) { return bracket::lcb_exp_upper(x, d); }
    // q = x / r with r - 1 - log r = d, r > 1; the slope's size (x/q - 1)/q
    // is r (r - 1)/x.  g_root's tolerance is on r, in units of x, and
    // q = x / r moves by at most x times the error of r >= 1.
    static double root(double x, double d, double tol, long &steps, double &w) {
        const double r = g_root(d, 1.0, tol / x, steps);
        w = x / (r * (r - 1.0));
        return x / r;
    }
    // The scale 1 + d, as above.  For r = x/y >= 1: r - 1 - log r = D with
    // log r <= r/e gives r <= 1.6 (1 + D); the roundings of r, r - 1, log r
    // and the difference then sum to at most u (5.8 + 5.8 D), and D <= d + M
    // where the argument uses it, so E <= 7.1 u (1 + d).
    static constexpr double E = 7.1, R = 1.1, M = 32.0;
};

// Whether the certified search takes an input with the bracket [l, u]: one in
// its family's fast range, with a bracket the plain search would narrow.
template <class F>
inline bool takes(double x, double d, double l, double u, double precision) {
    return F::fast(x, d) && isfinite(l) && isfinite(u) && l < u && u - l > precision;
}

// The zone [a, b] about the root, within the bracket [l, u], that the
// certificates at a and b are to confirm with the margin M; ok is false
// where it is not a zone at all (a NaN half-width) or a certificate failed.
struct Zone {
    double a, b, M;
    bool ok;
};

template <class F>
inline Zone zone(double x, double d, double l, double u, double precision, long &steps) {
    static_assert(F::M > 2.0 * F::E + F::R, "the margin must cover twice the error bound");
    // How far from the root the zone may reach at no cost: a midpoint
    // lands in a zone of width precision/16 about once in eight searches.
    const double tol = precision > 0.0 ? precision * (1.0 / 32.0) : 0.0;
    double w;
    const double q = F::root(x, d, tol, steps, w);
    const double M = F::M * unit * F::scale(x, d, l, u);
    // Half the zone: four times the distance at which the divergence moves
    // by M, 2^-36 relative for the error of the root, and tol.
    const double delta = 4.0 * M * w + 0x1p-36 * fabs(q) + tol;
    const double a = q - delta, b = q + delta;
    return {a < u ? a : u, b > l ? b : l, M, delta >= 0.0};
}

// The zone as the replay reads it: an end beyond the bracket [l, u] (finite)
// becomes an infinity, as no midpoint lies beyond it, and needs no
// certificate.
inline void open_ends(double &a, double &b, double l, double u) {
    a = a > l ? a : -INFINITY;
    b = b < u ? b : INFINITY;
}

// The verdict on a zone [a, b] of margin M, its ends opened, from the
// divergence ca at a and cb at b (either is not read at an infinite end, and
// need not be computed there): the zone holds if it was one (ok) and each
// certificate at a finite end holds.  The one-input and the batched search
// both decide by this.
inline bool certify(double a, double b, double M, bool ok, double d, double ca, double cb) {
    return ok && (a == -INFINITY || ca <= d - M) && (b == INFINITY || cb >= d + M);
}

// The plain search with the decision at a midpoint below a or above b taken
// from the certified zone by a select (bisect_ahead), and the divergence
// evaluated inside it.  Out of line: a loop of its own, away from the root
// iteration's code (measured with the replay by branches: the exponential
// index 10 to 17% faster).
template <class F>
QUORVEL_NOINLINE double replay(double x, double d, double l, double u, double precision,
                               const Zone &z, long &evaluations) {
    return bisect_ahead(l, u, precision, z.a, z.b, [&](double m) {
        ++evaluations;
        return F::div(x, m) > d;
    });
}

// The result of a search in the family's coordinate: an upper index's as
// it is, a lower index's mirrored back.
template <class F> struct result_of { static double of(double r) { return r; } };

// A lower index as an upper search.  In negated coordinates m' = -q the
// candidate mean grows as q shrinks, so the smallest q in [lower, upper] with
// div(x, q) <= d is minus the largest m' in [-upper, -lower] with div(x, -m')
// <= d, and div(x, -m') does not decrease in m'.  Negation is exact, so the
// widths are the same doubles, and (l' + u') * 0.5 = -((l + u) * 0.5) for
// every bracket whose ends are not opposite (a zero sum of opposite ends is
// +0 both ways; none of these brackets is symmetric about 0 with iterations
// to run).  Every decision is then the direct search's, with the same
// iteration count and the same reasons to end, and the result is the direct
// search's, but for the sign of a zero result, which the final 0.0 - m'
// makes +0.  The certificate argument holds as it is in m'.
template <class L>
struct Mirrored {
    static double div(double x, double m) { return L::div(x, -m); }
    static double lower(double x, double d) { return -L::upper(x, d); }
    static double upper(double x, double d) { return -L::lower(x, d); }
    static bool fast(double x, double d) { return L::fast(x, d); }
    static double root(double x, double d, double tol, long &steps, double &w) {
        return -L::root(x, d, tol, steps, w);
    }
    static double scale(double x, double d, double l, double u) { return L::scale(x, d, -u, -l); }
    static constexpr double E = L::E, R = L::R, M = L::M;
};
template <class L> struct result_of<Mirrored<L>> { static double of(double r) { return 0.0 - r; } };

using LowerBern = Mirrored<LcbBernFamily>;
using LowerPoisson = Mirrored<LcbPoissonFamily>;
using LowerExp = Mirrored<LcbExpFamily>;

// The plain bisection of a family, the reference of the search below.
template <class F>
inline double plain(double x, double d, double precision, long &evaluations) {
    return result_of<F>::of(bisect(x, d, F::div, F::lower(x, d), F::upper(x, d), precision,
                                   evaluations));
}

// The index of a family, bit for bit the plain bisection of its divergence
// over its bracket.
template <class F>
inline double certified(double x, double d, double precision, Tally &tally) {
    const double l = F::lower(x, d), u = F::upper(x, d);
    if (takes<F>(x, d, l, u, precision)) {
        Zone z = zone<F>(x, d, l, u, precision, tally.steps);
        if (z.ok) {
            // The replay reads the zone's ends, not the verdict: it runs
            // first, and the certificates, which do not depend on it, are
            // evaluated while its chain runs (measured: 1 to 6% faster than
            // the verdict first); a failed certificate (rare) discards it.
            const double a = z.a, b = z.b;
            open_ends(z.a, z.b, l, u);
            const double r = replay<F>(x, d, l, u, precision, z, tally.evaluations);
            const bool low = z.a != -INFINITY, high = z.b != INFINITY;
            tally.evaluations += low + high;
            if (certify(z.a, z.b, z.M, z.ok, d, low ? F::div(x, a) : 0.0, high ? F::div(x, b) : 0.0))
                return result_of<F>::of(r);
        }
        tally.failed = true;
    }
    tally.plain = true;
    return result_of<F>::of(bisect(x, d, F::div, l, u, precision, tally.evaluations));
}

// The same, for an exported kernel, which reports nothing of the cost.
template <class F>
inline double certified(double x, double d, double precision) {
    Tally tally;
    return certified<F>(x, d, precision, tally);
}

}  // namespace quorvel

#endif
