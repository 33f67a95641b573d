// The bisection indexes with few divergence evaluations and the very bits of
// the plain bisection.
//
// The plain search evaluates the divergence at some 20 midpoints, each waiting
// for the decision before it.  Here the root is found first, to about 11
// digits or a thirty-second of precision, by a series, a fitted polynomial
// or Halley's iteration in a variable where the divergence is well
// conditioned; a narrow zone [a, b] around it is then certified with two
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
#include "crmath_switch.hpp"

#include "bisect.hpp"
#include "brackets.hpp"
#include "divergence_formulas.hpp"

QUORVEL_NAMESPACE_BEGIN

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

// c[0] + c[1] s + ... + c[11] s^11 by Estrin's scheme: the pairs, the powers
// of s and then the pairs of pairs side by side, four products deep.
// Over doubles, or over lanes (lanes::wide::value) with each lane's own
// coefficients.
template <class T> inline T estrin12(const T *c, T s) {
    const T s2 = s * s, s4 = s2 * s2, s8 = s4 * s4;
    return ((c[0] + c[1] * s) + s2 * (c[2] + c[3] * s))
           + s4 * ((c[4] + c[5] * s) + s2 * (c[6] + c[7] * s))
           + s8 * ((c[8] + c[9] * s) + s2 * (c[10] + c[11] * s));
}

// The root v of v - 1 - log v = D on either side of 1 is an analytic
// function of t = sqrt(2D): v = 1 + t + t^2/3 + t^3/36 - ... above 1 and the
// same series in -t below, whose nearest singularities, at t^2 = +-4 pi i
// (where log v leaves its principal branch), lie 2.5 from the real axis.
// On pieces of t of width 1/2 a polynomial of degree 11 is then within
// rounding of (v - 1)/t: piece k covers [k/2, (k + 1)/2], its variable is
// s = 4t - (2k + 1) in [-1, 1] (t itself for k = 0, so that the first
// piece waits for nothing but t; its coefficients are then close to the
// series'), its coefficients interpolate (v - 1)/t at the Chebyshev points
// of the piece (bench/g_root_fit.py fits them in mpmath
// and measures the error of v = 1 + t P_k(s) evaluated in doubles by
// estrin12, as here: below 3.4e-16 relative above 1, for t < 4, D < 8, and
// 1.3e-14 below 1, for t < 2.5, D < 3.125, where 1 + t P cancels down to
// v = 0.0037).
constexpr double g_above[8][12] = {
    {1.0, 0.33333333333333337, 0.027777777777775264, -0.003703703703609939,
     0.00023148147967685413, 5.878896814714272e-05, -2.5536596087334983e-05, 4.899771488366517e-06,
     -2.449945017113561e-07, -1.80971281999108e-07, 6.980590721386361e-08, -1.0960533842765315e-08},
    {1.2641457675127392, 0.09230074914617638, 0.0012734442225761477, -4.444998385476823e-05,
     1.1723215836992012e-06, -7.782355291350687e-09, -1.6183829488263135e-09, 1.3361944128856457e-10,
     -6.37329353157615e-12, 1.6786965959622603e-13, 3.2971152405964805e-15, -7.210802784236018e-16},
    {1.4535038629176769, 0.09689776093431297, 0.0010339482014471157, -3.5577314774488174e-05,
     1.0283651709113268e-06, -1.8486970244537782e-08, -3.461429245592462e-10, 5.613172911640292e-11,
     -3.4089012861303243e-12, 1.4061580903604095e-13, -3.4313561097456848e-15, -4.585350156648006e-17},
    {1.6511664055610231, 0.10063801019353255, 0.0008436352642703241, -2.811922805589925e-05,
     8.35145576896395e-07, -1.9197618219428204e-08, 1.4063864676058241e-10, 1.8497593827072233e-11,
     -1.4953865157044318e-12, 7.467822984474714e-14, -2.753298924226197e-15, 6.462372126015162e-17},
    {1.8556047722074647, 0.10370034327990396, 0.0006934713984720615, -2.2175425150395206e-05,
     6.553790402660815e-07, -1.649582845754924e-08, 2.740085595492709e-10, 3.0212335789806226e-12,
     -5.626638392210007e-13, 3.337091747201877e-14, -1.4458032833990265e-15, 4.856899243798774e-17},
    {2.065611916953018, 0.10622782969200521, 0.00057489520073176, -1.754754183338493e-05,
     5.071941036718315e-07, -1.3149048896515728e-08, 2.7151884176497085e-10, -2.3320043771842636e-12,
     -1.6609322127270636e-13, 1.3326705037001475e-14, -6.513240019209151e-16, 2.504878352455486e-17},
    {2.280234488183778, 0.10833206922478054, 0.0004807940386668739, -1.3974048861822652e-05,
     3.9120173124870146e-07, -1.0138823008915816e-08, 2.273702556661732e-10, -3.579412676866167e-12,
     -1.5512079328181055e-14, 4.66557154807707e-15, -2.6845569040252586e-16, 1.1288347115463479e-17},
    {2.498715959274173, 0.11009930618779082, 0.00040557963561354827, -1.1215619551100601e-05,
     3.024517549967466e-07, -7.710453639706125e-09, 1.7790366610867883e-10, -3.3617615637796853e-12,
     3.2523439396522116e-14, 1.2192724026585133e-15, -1.016500727067731e-16, 4.7303971934792795e-18},
};
constexpr double g_below[5][12] = {
    {-1.0, 0.33333333333333337, -0.02777777777778335, -0.003703703703497409,
     -0.00023148148540641882, 5.878899146699536e-05, 2.553614202144313e-05, 4.900479702412731e-06,
     2.386492682818186e-07, -1.77464346643965e-07, -8.426917397964145e-08, -1.0341758388506023e-08},
    {-0.7672415868803906, 0.07129038432611004, -0.002281175797165853, -5.9355167815623766e-05,
     1.0671062807806235e-06, 2.1903356337593205e-07, 1.0272373950170932e-08, -1.5019187280807002e-10,
     -5.4969322485692546e-11, -3.4725213686862748e-12, -3.1427805192977514e-15, 1.6738661334435692e-14},
    {-0.6342356575939897, 0.0615069301199807, -0.0025919231447220216, -4.0613916344448114e-05,
     3.7569538742325757e-06, 2.9863765194931856e-07, -1.5522478506214402e-11, -1.413823366963047e-09,
     -8.617930804534419e-11, 2.2705040912746824e-12, 6.398428900666015e-13, 2.921600120633372e-14},
    {-0.5218449357485835, 0.050795268264424445, -0.002722638432542709, 4.6163299123473806e-07,
     6.2687412493367556e-06, 1.5145143403854694e-07, -2.5506137441323724e-08, -1.7710897698429274e-09,
     8.227468854731829e-11, 1.4831542772868267e-11, 1.0094576232659948e-13, -9.533736168557546e-14},
    {-0.43103794411554597, 0.040117397152605885, -0.0025644002682844403, 5.182124974090011e-05,
     5.905937849101397e-06, -2.3890163220893004e-07, -3.2338729834916325e-08, 1.2172022383278887e-09,
     2.2767470517303227e-10, -5.525661688265574e-12, -1.701081752718675e-12, 1.3913059416485026e-14},
};

// The root v of v - 1 - log v = D on the side of 1 given by sign (+1: v > 1,
// -1: v < 1), within 2^-40 relative (which the zone allows for the error of
// a root q = x v or x / v) wherever no step is counted:
// - t = sqrt(2D) below 4 (above 1) or 2.5 (below 1): the pieces above;
// - below 1 beyond, D >= 3.125: v = c e^v with c = e^-(1 + D), whose series
//   v = sum_{n>=1} n^(n-1)/n! c^n shrinks by e c = e^-D per term; to n = 9
//   it is within 6.5e-14 relative for D >= 3 (measured, g_root_fit.py), and
//   c underflows to a root of 0 where D is above 744;
// - above 1 beyond, with A = 1 + D and L = log A, the expansion of
//   v = A + log v in 1/A,
//     v = A + L + L/A + L (2 - L)/(2 A^2) + L (6 - 9L + 2L^2)/(6 A^3) + ...,
//   within 7.1e-14 relative for D >= 1000 and 2e-5 for D in [8, 1000]
//   (measured), where one Halley step follows: it cubes the error (its
//   constant, 1/(4 (v-1)^2) + 1/(3 (v-1)) in relative terms, is below 0.02
//   there), and the step of 2e-5 meets the loop's stop at once.
// Below 1 beyond the pieces, D >= 3.125: the series in c = e^-(1 + D) above,
// over doubles or over lanes.
template <class T> inline T g_root_far_below(T D) {
    const T c = exp(-(1.0 + D));
    return c * (1.0 + c * (1.0 + c * (1.5 + c * (2.6666666666666665 + c * (5.208333333333333
                + c * (10.8 + c * (23.343055555555555 + c * (52.01269841269841
                + c * 118.62522321428571))))))));
}

// Above 1 beyond the pieces, D >= 8: the expansion, and a Halley step below
// D = 1000.  Out of line, so that the common cases inline.
QUORVEL_NOINLINE inline double g_root_far_above(double D, long &steps) {
    const double A = 1.0 + D, L = log(A), iA = 1.0 / A;
    double v = A + L + L * iA * (1.0 + iA * ((2.0 - L) * 0.5 + iA * (L * (L * 2.0 - 9.0) + 6.0) / 6.0));
    if (D >= 1000.0)
        return v;
    // Halley steps until the last one is below 2^-14 relative, after which
    // the error is of the order of its cube; at most 6 (from 2e-5, one).
    for (int i = 0; i < 6; ++i) {
        const double s = halley_step_g(v, D);
        ++steps;
        double nv = v - s;
        // keep the iterate above 1, where g is monotone
        if (!(nv > 1.0)) nv = (v + 1.0) * 0.5;
        v = nv;
        if (fabs(s) <= 0x1p-14 * v)
            break;
    }
    return v;
}

// Inlined into each family's root whatever its size: a call costs more than
// the polynomial (measured: some 30 instructions a search on small levels).
QUORVEL_ALWAYS_INLINE double g_root(double D, double sign, long &steps) {
    const double t = sqrt(D + D);
    const bool above = sign > 0;
    // The first piece on its own, in t: its coefficients need not wait for
    // an index, and the small levels of long runs use it.
    if (t < 0.5)
        return 1.0 + t * estrin12(above ? g_above[0] : g_below[0], t);
    if (above ? t < 4.0 : t < 2.5) {  // false for a NaN D
        const int k = static_cast<int>(t * 2.0);
        const double s = t * 4.0 - static_cast<double>(2 * k + 1);
        return 1.0 + t * estrin12(above ? g_above[k] : g_below[k], s);
    }
    if (!above)
        return g_root_far_below(D);
    return g_root_far_above(D, steps);
}

#if defined(QUORVEL_INTEGER_LANES)
// g_root on the wide lanes (AVX2, AVX-512) for the side of 1 given by above:
// the pieces' polynomials on every lane at once, each lane's coefficients
// gathered from its piece's row, and below 1 the series beyond them on the
// lanes' exp.  Each step is g_root's, so such a lane has g_root's bits; a
// lane beyond the pieces above 1, or of a NaN level, takes g_root itself.
template <bool above>
inline lanes::wide::value g_root_lanes(lanes::wide::value D, long &steps) {
    using namespace lanes::wide;
    const value t{square_root((D + D).v)};
    const mask pieces = lt(t.v, splat(above ? 4.0 : 2.5));  // false for a NaN
    // a lane beyond the pieces evaluates the first at 0, and is replaced
    const value tp{select(pieces, t.v, splat(0.0))};
    const value k{truncate((tp * 2.0).v)};
    // the first piece's variable is t itself, the others' 4t - (2k + 1)
    const value s{select(lt(tp.v, splat(0.5)), tp.v, (tp * 4.0 - (2.0 * k + 1.0)).v)};
    // the row: 12 k, from the bits of 1.5 2^52 + k
    const ivec kk = isub(bits_of((k + 0x1.8p52).v), isplat(0x4338000000000000ull));
    const ivec row = iadd(shift_left<3>(kk), shift_left<2>(kk));
    const double *table = above ? &g_above[0][0] : &g_below[0][0];
    value c[12];
    for (int j = 0; j < 12; ++j)  // the coefficients
        c[j] = value{gather(table + j, row)};
    value v = 1.0 + tp * estrin12(c, s);
    mask known = pieces;
    if constexpr (!above) {
        // beyond the pieces below 1 (a lane of a NaN t takes g_root)
        const mask far = but_not(eq(t.v, t.v), pieces);
        if (any(far)) {
            v = value{select(far, g_root_far_below(D).v, v.v)};
            known = either(known, far);
        }
    }
    return or_else(v, bits(known), D,
                   [&](double level) { return g_root(level, above ? 1.0 : -1.0, steps); });
}
#endif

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
    // the same over lanes (batch.hpp)
    template <class T> static T divergence(T x, T m) { return bern(x, m); }
    // The entropy H(p) = -(p log p + (1 - p) log(1 - p)) of a clamped mean.
    static double entropy(double p) { return -(p * log(p) + (1.0 - p) * log(1.0 - p)); }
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
    // [2^-40, 1 - 2^-40], and below 4.3e-7 |t| z^9 for |z| <= 3
    // (bench/bern_series.py derives the c_j and measures this against a
    // bisection of the divergence written with log1p): with 1e-6 |t| z^9
    // below tol the series is the root, with no step, for |z| <= 1.5 (err),
    // and up to |z| = 3 a start of Halley's iteration (reach, the same bound
    // there).  (An estimate too low would only fail a certificate.)
    template <int sign>
    static double series_root(double p, double d, double &err, double &reach, double &w) {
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
        const double bound = 1e-6 * at * (z4 * z4 * az);
        err = az <= 1.5 ? bound : INFINITY;  // false for a NaN z too
        reach = az <= 3.0 ? bound : INFINITY;
        return (p + t) + tz * e;
    }
    // Near 1.  With r = 1 - q, H(p) = -(p log p + (1-p) log(1-p)) the entropy
    // of p and k = p/(1 - p), kl(p, q) = d reads
    //   -(1-p) log r = d + H(p) + p log(1 - r),  i.e.  r = r0 (1 - r)^-k,
    //   r0 = e^-(d + H(p))/(1-p),
    // whose root by Lagrange's inversion is r = sum_{n>=1} a_n r0^n with
    //   a_n = (1/n) [r^(n-1)] (1 - r)^-kn = k (kn + 1)(kn + 2)...(kn + n - 2)/(n-1)!
    // (a_1 = 1, a_2 = k, a_3 = k (3k + 1)/2, ...; at p = 1/2 the Catalan
    // numbers).  The ratios a_{n+1}/a_n stay below e (k + 1) (they rise to
    // (k + 1)^(k+1)/k^k), so where rho = e (k + 1) r0 < 1 the terms after
    // a_8 r0^8 sum to at most a_9 r0^9 / (1 - rho) (bench/bern_series.py
    // checks the ratios and measures the sum to a_8 against mpmath).  The
    // roundings of r0 (whose exponent -A carries some 3u A), of the sum and
    // of 1 - r move q by some 4u (1 + A) r0 <= 4u = 2^-51 more.  At a clamped
    // or tiny p, k <= 2^-39, whatever rho: the root q lies above 2^-42 (below
    // it kl(p, q) <= -log(1 - q) < 2^-40 <= d), so r = r0 q^-k <= r0 (1 +
    // 29.3 k), and the sum, between r0 and r, errs by at most 30 k r0.
    // This is the root, with no step, at a clamped p and for large d.
    // Returns 1 - q with err the bound on the error of the sum (the roundings
    // not included), infinite (or NaN) where neither bound holds.
    static double near_one(double p, double d, double &err) {
        const double ip = 1.0 / (1.0 - p), k = p * ip;
        const double h = entropy(p);
        const double r0 = exp(-(h + d) * ip);
        // the coefficients wait only for p, the sum for the logarithms and the exponential
        const double a2 = k, a3 = k * (3.0 * k + 1.0) * 0.5;
        const double a4 = k * (4.0 * k + 1.0) * (4.0 * k + 2.0) * (1.0 / 6.0);
        const double a5 = k * (5.0 * k + 1.0) * (5.0 * k + 2.0) * (5.0 * k + 3.0) * (1.0 / 24.0);
        const double a6 = k * (6.0 * k + 1.0) * (6.0 * k + 2.0) * (6.0 * k + 3.0) * (6.0 * k + 4.0)
                          * (1.0 / 120.0);
        const double k7 = 7.0 * k, k8 = 8.0 * k, k9 = 9.0 * k;
        const double a7 = k * (k7 + 1.0) * (k7 + 2.0) * (k7 + 3.0) * (k7 + 4.0) * (k7 + 5.0)
                          * (1.0 / 720.0);
        const double a8 = k * (k8 + 1.0) * (k8 + 2.0) * (k8 + 3.0) * (k8 + 4.0) * (k8 + 5.0)
                          * (k8 + 6.0) * (1.0 / 5040.0);
        const double a9 = k * (k9 + 1.0) * (k9 + 2.0) * (k9 + 3.0) * (k9 + 4.0) * (k9 + 5.0)
                          * (k9 + 6.0) * (k9 + 7.0) * (1.0 / 40320.0);
        const double r2 = r0 * r0, r4 = r2 * r2;
        const double r = r0 * ((1.0 + r0 * a2) + r2 * (a3 + r0 * a4)
                               + r4 * ((a5 + r0 * a6) + r2 * (a7 + r0 * a8)));
        const double rho = 2.718281828459045 * (k + 1.0) * r0;
        err = k <= 0x1p-39 ? 30.0 * k * r0
                           : rho < 1.0 ? a9 * (r4 * r4 * r0) / (1.0 - rho) : INFINITY;
        return r;
    }
    // Halley on f(q) = kl(p, q) - d, f' = (q - p)/w, f'' = (p (1-q)^2 + (1-p) q^2)/w^2
    // with w = q (1 - q), for the root above p where the series is not close
    // enough.  A start is given (the series about p, within 2^-12 of q - p)
    // or NaN.  Without one, near 1 (the root of the chi-square form
    // (q - p)^2 = 2 d q (1 - q) above 0.6) or at a p below 2^-39, the series
    // of near_one, as the root where its error and 2^-51 for the roundings
    // are below tol or 2^-40 q, and as the start where its error is below
    // 2^-12 of 1 - q.  Elsewhere the start is
    // the root of the chi-square form averaged with a series, and no higher
    // than 1 - r0, the root with log q in kl(p, q) taken as 0, which lies
    // above the true one.  The iteration stops once a step is below 2^-14 of
    // the distance to p or to 1, or the error it leaves below tol.
    static double halley_root(double p, double d, double tol, double start, long &steps,
                              double &w) {
        // At a p below 2^-40 (a clamped mean), the series of near_one to a_2
        // with H(p) = p (1 - log p) - p^2/2 + ... and 1/(1 - p) = 1 + p + ...
        // taken to their first terms, which moves r0 by some 32 p^2 r0, far
        // below the bound 30 k r0: one logarithm and one exponential.
        if (start != start && p <= 0x1p-40) {
            // log p at the clamps (x = 0 above, x = 1 below) without a call
            const double lp = p == eps ? -34.538776394910684
                              : p == 1.0 - one_minus_eps ? -34.53957599234088 : log(p);
            const double k = p * (1.0 + p), r0 = exp(-(p * (1.0 - lp) + d) * (1.0 + p));
            const double r = r0 + k * (r0 * r0), q = 1.0 - r, err = 30.0 * k * r0 + 0x1p-51;
            if ((err <= tol || err <= 0x1p-40 * q) && q < one_minus_eps) {
                w = q * r / (q - p);
                return q;
            }
        }
        const double a = 1.0 + 2.0 * d, c = p + d;
        double q = (c + sqrt(c * c - a * p * p)) / a;
        double err = INFINITY;
        const double r = start == start || !(q > 0.6 || p <= 0x1p-39) ? 0.0 : near_one(p, d, err);
        if (start == start) {  // not NaN
            q = start;
        } else if (err <= 0x1p-12 * r) {
            q = 1.0 - r;
            err += 0x1p-51;  // the roundings
            if ((err <= tol || err <= 0x1p-40 * q) && q < one_minus_eps) {
                w = q * (1.0 - q) / (q - p);
                return q;
            }
        } else {
            // The series q = p + s + (1 - 2p) s^2 / (6v), s = sqrt(2 d v),
            // v = p (1 - p), errs by about as much the other way: their mean
            // is some fifty times closer (measured on bandit-like inputs).
            const double v = p * (1.0 - p), t = sqrt(2.0 * d * v);
            const double qs = p + t + (1.0 - 2.0 * p) * t * t / (6.0 * v);
            const double mean = (q + qs) * 0.5;
            if (mean > p && mean < 1.0)
                q = mean;
            // near 1, no start above 1 - r0 (the mean can overshoot there)
            if (q > 0.85) {
                const double h = entropy(p);
                const double top = 1.0 - exp(-(h + d) / (1.0 - p));
                q = top < q ? top : q;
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
    //
    // At x = 0 and x = 1 exactly (a third of the inputs of long runs have
    // x = 0) that is known from x alone: v is 0, z = 0/0 and the bounds are
    // NaN or infinite, so that the series is neither the root nor a start.
    // The branch on x takes that path, decided before the series' square
    // root and division rather than after them, so that a mispredicted one
    // costs little (measured: 3 ns a call less at x = 0, and the zone alone
    // 4 ns faster on inputs recorded from long runs).
    static double root(double x, double d, double tol, long &steps, double &w) {
        if (x == 0.0 || x == 1.0)
            return halley_root(clamp_prob(x), d, tol, NAN, steps, w);
        double err, reach, wz;
        const double qs = series_root<1>(x, d, err, reach, wz);
        // within tol, or well within the 2^-36 q the zone allows for the root's error
        if ((err <= tol || err <= 0x1p-40 * qs) && qs + err < one_minus_eps) {
            w = wz;
            return qs;
        }
        // a series within 2^-12 of q - p starts Halley's iteration: one step
        const bool close = reach <= 0x1p-12 * (qs - x) && qs < one_minus_eps;
        return halley_root(clamp_prob(x), d, tol, close ? qs : NAN, steps, w);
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
    // the same over lanes (batch.hpp)
    template <class T> static T divergence(T x, T m) { return poisson(x, m); }
    static double lower(double x, double) { return x; }
    static double upper(double x, double d) { return bracket::poisson_upper(x, d); }
    static bool fast(double x, double d) {
        return x >= 0.0 && x <= 0x1p60 && d > 0.0 && d <= 1e6;
    }
    // q = p v with v - 1 - log v = d / p, v > 1, p the clamped mean.
    // The slope 1 - p/q is (v - 1)/v.
    // The root from g_root's v on its side of 1 (g_side) at the level D =
    // g_level(x, d): the root and its slope from v (from_g), over doubles
    // here and over lanes in batch.hpp.
    static constexpr double g_side = 1.0;
    template <class T> static T g_level(T x, T d) { return d / clamp_low(x); }
    template <class T> static T from_g(T x, T v, T &w) {
        w = v / (v - 1.0);
        return clamp_low(x) * v;
    }
    static double root(double x, double d, double, long &steps, double &w) {
        return from_g(x, g_root(g_level(x, d), g_side, steps), w);
    }
    template <class T> static T scale(T, T, T, T u) { return u; }
    // For y >= x, with t = log(x/y): |error| <= u (1.01 x + 3.01 x|t| + (y - x)
    // + D) <= 5.1 u y, since x|t| <= y - x and D <= y - x; y is at most the
    // upper end U of the bracket, the scale.  R: d <= U and M is far below.
    static constexpr double E = 5.1, R = 1.01, M = 32.0;
};

struct ExpFamily {
    static double div(double x, double m) { return expo(x, m); }
    // the same over lanes (batch.hpp)
    template <class T> static T divergence(T x, T m) { return expo(x, m); }
    static double lower(double x, double d) { return bracket::exp_lower(x, d); }
    static double upper(double x, double d) { return bracket::exp_upper(x, d); }
    static bool fast(double x, double d) {
        return x >= 1e-10 && x <= 1e100 && d > 0.0 && d <= 500.0;
    }
    // q = x / r with r - 1 - log r = d, r < 1.
    // The slope (1 - x/q)/q is v (1 - v)/x.
    static constexpr double g_side = -1.0;
    template <class T> static T g_level(T, T d) { return d; }
    template <class T> static T from_g(T x, T v, T &w) {
        w = x / (v * (1.0 - v));
        return x / v;
    }
    static double root(double x, double d, double, long &steps, double &w) {
        return from_g(x, g_root(g_level(x, d), g_side, steps), w);
    }
    template <class T> static T scale(T, T d, T, T) { return 1.0 + d; }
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
    // At x = 0 and x = 1, as above, Halley's iteration from no start.
    static double root(double x, double d, double tol, long &steps, double &w) {
        if (x == 0.0 || x == 1.0)
            return 1.0 - BernFamily::halley_root(1.0 - clamp_prob(x), d, tol, NAN, steps, w);
        double err, reach, wz;
        const double qs = BernFamily::series_root<-1>(x, d, err, reach, wz);
        if ((err <= tol || err <= 0x1p-40 * qs) && qs - err > eps) {
            w = wz;
            return qs;
        }
        const bool close = reach <= 0x1p-12 * (x - qs) && qs > eps;
        return 1.0 - BernFamily::halley_root(1.0 - clamp_prob(x), d, tol, close ? 1.0 - qs : NAN,
                                             steps, w);
    }
    // E, R and M: the upper family's (its E covers both sides of p).
};

struct LcbPoissonFamily : PoissonFamily {
    static double lower(double x, double d) { return bracket::lcb_poisson_lower(x, d); }
    static double upper(double x, double) { return x; }
    // q = p v with v - 1 - log v = d / p, v < 1; the slope's size p/q - 1 is
    // (1 - v)/v.
    static constexpr double g_side = -1.0;
    template <class T> static T from_g(T x, T v, T &w) {
        w = v / (1.0 - v);
        return clamp_low(x) * v;
    }
    static double root(double x, double d, double, long &steps, double &w) {
        return from_g(x, g_root(g_level(x, d), g_side, steps), w);
    }
    template <class T> static T scale(T x, T d, T, T) { return x + d; }
    // For y <= x, with t = log(x/y) >= 0: |error| <= u (2.01 x + 2.01 x t
    // + D), and x t = D + (x - y) <= D + x, so E <= u (4.1 x + 3.1 D); at the
    // points the argument uses D <= d + M, so E <= 4.1 u (x + d).
    static constexpr double E = 4.1, R = 1.01, M = 32.0;
};

struct LcbExpFamily : ExpFamily {
    static double lower(double x, double d) { return bracket::lcb_exp_lower(x, d); }
    static double upper(double x, double d) { return bracket::lcb_exp_upper(x, d); }
    // q = x / r with r - 1 - log r = d, r > 1; the slope's size (x/q - 1)/q
    // is r (r - 1)/x.
    static constexpr double g_side = 1.0;
    template <class T> static T from_g(T x, T r, T &w) {
        w = x / (r * (r - 1.0));
        return x / r;
    }
    static double root(double x, double d, double, long &steps, double &w) {
        return from_g(x, g_root(g_level(x, d), g_side, steps), w);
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
    template <class T> static T divergence(T x, T m) { return L::divergence(x, -m); }
    static double lower(double x, double d) { return -L::upper(x, d); }
    static double upper(double x, double d) { return -L::lower(x, d); }
    static bool fast(double x, double d) { return L::fast(x, d); }
    static double root(double x, double d, double tol, long &steps, double &w) {
        return -L::root(x, d, tol, steps, w);
    }
    template <class T> static T scale(T x, T d, T l, T u) { return L::scale(x, d, -u, -l); }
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

QUORVEL_NAMESPACE_END  // quorvel

#endif
