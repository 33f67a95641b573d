// The frame in which the dual equation of the KL-constrained maximization is
// sound for values of any magnitude, probabilities of any size and budgets
// of any size, with the one pass over the arrays that makes it.  Header-only,
// so that each kernel file carries it.  Not exported.
//
// With top and m the largest and smallest value of positive probability,
// put l = top + s x and d_i = (top - V_i) / s, s the mean of top - V_i under
// p (so the offsets d_i have mean dbar = 1, or less where s is floored).
// The weights p_i / (l - V_i), normalised, are those of the point l, and
// their divergence from p (normalised over its positive entries) is K(x),
// which falls from +inf (or log(1 / the mass at top)) to 0 as x rises from 0
// to +inf, whatever the scale and shift of the values.  The root K(x) = klMax
// is sought in z = log x (dual_root.hpp), K from the sums of dual_sums.hpp.
#ifndef QUORVEL_FRAME_HPP
#define QUORVEL_FRAME_HPP

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "crmath_switch.hpp"
#include "dual_math.hpp"

QUORVEL_NAMESPACE_BEGIN
namespace rescaled {

// The bounds that keep the plain sums finite.  The shares of p lie below
// 2^share_bits (the largest in [2^64, 2^65), so that a subnormal p_i of a
// distribution has a normal share), the offsets below 2^offset_bits, and
// x above 2^-x_bits, so that |v_i| <= 1 / x, |d_i - c| <= 2^offset_bits and
// tau <= 1 / x bound every term of plain's sums by
// 2^(share_bits + x_bits + max(x_bits, offset_bits)), and a sum of 2^31 of
// them stays below 2^1023.
constexpr int share_bits = 65, offset_bits = 460, x_bits = 460;
static_assert(share_bits + x_bits + (x_bits > offset_bits ? x_bits : offset_bits) + 31 <= 1023,
              "the plain sums may overflow");
// Below z_deep (x < 2^-x_bits) the frame's sums are taken in logarithms.
constexpr double z_deep = -x_bits * 0.6931471805599453;
// e^709, the largest power of e below DBL_MAX: x beyond it moves no weight
// by more than 2^-563 of itself, as no offset exceeds 2^offset_bits.
constexpr double z_high = 709.0;

struct Frame {
    double T, h;           // top h, with h = 1, 2^600 or 2^-40 (see frame)
    double s, is;          // the unit, h-scaled, and its inverse
    double scale, lscale;  // the shares p_i scale (a power of 2), log scale
    double sub;            // 2^-1074 scale where it is normal, else 0
    double P, iP;          // the sum of the shares and its inverse
    double le;             // e log 2, 2^e the power of 2 at or below pmax
    double dbar;           // the mean offset under the shares
    double var;            // the offsets' variance, times 2^-600 (a start point)
    double off, ptop;      // the share of the mass off top, and at top
    // The tiny entries, p_i <= tiny_p (shares at most 2^-64 of P): their
    // total share and the range of their offsets
    double tiny_p, tiny, dt_min, dt_max;
    bool lost;  // a positive p_i whose share fell below the doubles (deep keeps it)
};

// The share of entry i: p_i scale.  A subnormal p_i is taken from its bits,
// its integer significand times 2^-1074 scale, so that no arithmetic meets a
// subnormal operand (which costs a hundred cycles or more on common CPUs)
// where that factor is normal.
inline double share(const Frame &F, double p) {
    if (!(p > 0)) return 0.0;
    if (p >= DBL_MIN || F.sub == 0) return p * F.scale;
    uint64_t b;
    __builtin_memcpy(&b, &p, sizeof b);
    return (double)(int64_t)b * F.sub;
}
// log(p_i / 2^e), from the share where it is normal (so that the logarithm
// is of a number near 1 for the entries that carry the mass), from p_i
// where the share lost bits or vanished
inline double lpu(const Frame &F, double p, double share) {
    return share >= 0x1p-958 ? log(share * 0x1p-64) : log(p) - F.le;  // 2^-958 2^-64 normal
}
inline double offset(const Frame &F, double v) { return (F.T - v * F.h) * F.is; }

// The logarithms that only some paths ask for, taken where they are asked
// for: of P, of P 2^-64 (the sum of the p_i / 2^e), of the mean offset, and
// of the offsets' variance.
inline double log_P(const Frame &F) { return log(F.P); }
inline double log_Pu(const Frame &F) { return log(F.P * 0x1p-64); }
inline double log_dbar(const Frame &F) { return log(F.dbar); }
inline double log_var(const Frame &F) { return log(F.var) + 600 * M_LN2; }

// z > log(dbar) + 1, its logarithm taken only where the rough one, within
// 2^-19 of it, and the rounding of the sums, below 2^-40 of them, leave
// the answer open.
inline bool above_log_dbar(const Frame &F, double z) {
    if (F.dbar >= DBL_MIN && F.dbar < INFINITY) {
        const double r = rough_log(F.dbar) + 1.0, margin = 0x1p-16 + 0x1p-40 * fabs(r);
        if (z > r + margin) return true;
        if (z < r - margin) return false;
    }
    return z > log_dbar(F) + 1.0;
}

// Entries per block of the sums: n terms added one by one to one sum err
// by up to n eps of it in all; in blocks of 64, then 64 blocks, then the
// rest, by (64 + 64 + n / 4096) eps: 372 eps at n = 10^6 rather than 10^6.
// Up to 64 terms are added one by one.
constexpr int block = 64;

// N sums over the entries 0 .. size - 1 so kept: body(i, b) adds entry i's
// terms to b, the sums of its block of 64 entries (locals, which the
// compiler keeps in registers); out is their total, the one block's sums
// where size <= 64.
template <int N, class Body>
QUORVEL_ALWAYS_INLINE void blocked_sums(int size, double (&out)[N], Body body) {
    double m[N] = {}, t[N] = {};
    for (int i0 = 0, n = 0; i0 < size; i0 += block, ++n) {  // ends after the blocks
        double b[N] = {};
        const int end = size - i0 < block ? size : i0 + block;
        for (int i = i0; i < end; ++i) body(i, b);  // ends after the block
        for (int j = 0; j < N; ++j) m[j] += b[j];
        if (n % block == block - 1)
            for (int j = 0; j < N; ++j) t[j] += m[j], m[j] = 0.0;
    }
    for (int j = 0; j < N; ++j) out[j] = t[j] + m[j];
}

// The entries above the tiny ones, their shares and offsets, listed once
// per call where they are not too many for the stack (16 KiB), so that each
// evaluation reads two arrays with no test per entry (the same terms in the
// same order and the same blocks).
constexpr int listed_max = 1024;
struct Listed {
    int count;  // -1 where there are more than listed_max
    double share[listed_max], off[listed_max];
};

// The factor h of the values, which keeps every difference of values, times
// h, finite and normal: a spread above 2^896 is brought below it by 2^-128
// (every double is below 2^1024), so that sums of 2^31 of them times shares
// below 2^65 stay finite; a spread below 2^-500 (values below 2^-447, as
// the spread is at least their ulp) is raised by 2^600.
QUORVEL_ALWAYS_INLINE double value_scale(double top, double m) {
    return top - m > 0x1p896 ? 0x1p-128 : top - m < 0x1p-500 ? 0x1p600 : 1.0;
}

// e = log2(pmax) rounded down, for a pmax >= 2^-1074: its biased exponent
// where it is normal, else from the logarithm and then made exact.
QUORVEL_ALWAYS_INLINE int exponent_at_or_below(double pmax) {
    if (pmax >= DBL_MIN) {  // normal: its biased exponent, where the steps below end
        uint64_t b;
        __builtin_memcpy(&b, &pmax, sizeof b);
        return (int)(b >> 52) - 1023;
    }
    int e = (int)(log(pmax) / M_LN2);
    while (e < 1023 && pmax * pow2(-e) >= 2) ++e;  // each ends within a step or two
    while (e > -1074 && pmax * pow2(-e) < 1) --e;
    return e;
}

// The shares' scale from e: shares p_i 2^(64 - e) with pmax 2^-e in [1, 2),
// exact where normal.
QUORVEL_ALWAYS_INLINE void set_scale(Frame &F, int e) {
    const int k = share_bits - 1 - e;  // at most 1023 - 1, as pmax >= 2^-1074
    F.scale = k > 1023 ? pow2(1023) : pow2(k);
    F.sub = (k > 1023 ? 1023 : k) - 1074 >= -1022 ? pow2((k > 1023 ? 1023 : k) - 1074) : 0.0;
    F.lscale = (k > 1023 ? 1023 : k) * M_LN2;
}

// The first pass, in the values times h: the sum of the shares P, that of
// the shares times the offsets from top O, the shares at top and off it,
// and whether a positive p_i lost its share.
struct MassSums {
    double P, O, Ptop, Poff;
    bool lost;
};
QUORVEL_ALWAYS_INLINE MassSums mass_sums(const Frame &F, int size, const double *p,
                                         const double *V) {
    double S1[4];  // P, O, the shares at top and off it
    bool lost = false;
    blocked_sums(size, S1, [&](int i, double(&b)[4]) {
        const double pi = share(F, p[i]);
        lost = lost || (p[i] > 0 && !(pi > 0));
        if (pi > 0) {
            const double o = F.T - V[i] * F.h;
            b[0] += pi;
            b[1] += pi * o;
            if (o == 0) b[2] += pi;
            else b[3] += pi;
        }
    });
    return {S1[0], S1[1], S1[2], S1[3], lost};
}

// The unit is the mean offset, not the spread: an entry of tiny p_i far
// below the rest would otherwise put the offsets that carry the mass at
// subnormal sizes.  It is kept at least 2^-offset_bits of the spread; the
// offsets that carry the mass stay normal all the same, as the mean offset
// is at least p_i / P times any entry's offset.
QUORVEL_ALWAYS_INLINE void set_unit(Frame &F, double O, double P, double m) {
    const double spread = F.T - m * F.h;
    F.s = fmax(O / P, spread * pow2(-offset_bits));
    if (!(F.s >= DBL_MIN))  // a subnormal unit: the spread, which is normal
        F.s = spread;
    F.is = 1.0 / F.s;
}

// The second pass, in offsets: the sums of the shares times the offsets and
// times their squares (scaled by 2^-600), the tiny entries' total share and
// the range of their offsets; with L, the entries above the tiny ones
// listed as they pass.
struct OffsetSums {
    double D, D2, tiny, dt_min, dt_max;
};
QUORVEL_ALWAYS_INLINE OffsetSums offset_sums(const Frame &F, int size, const double *p,
                                             const double *V, Listed *L) {
    double S2[3];  // D, D2, the tiny shares
    double dt_min = INFINITY, dt_max = -INFINITY;
    const double tiny_p = F.tiny_p;
    int listed = 0;  // entries listed, listed_max + 1 once more than listed_max pass
    blocked_sums(size, S2, [&](int i, double(&b)[3]) {
        const double pi = share(F, p[i]);
        if (pi > 0) {
            const double d = offset(F, V[i]), t = d * 0x1p-300;  // t^2 <= 2^320
            b[0] += pi * d;
            b[1] += pi * (t * t);
            if (p[i] <= tiny_p) {
                b[2] += pi;
                dt_min = lesser(dt_min, d);
                dt_max = greater(dt_max, d);
            } else if (L != nullptr && listed < listed_max) {
                L->share[listed] = pi;
                L->off[listed++] = d;
            } else {
                listed = listed_max + 1;
            }
        }
    });
    if (L != nullptr) L->count = listed <= listed_max ? listed : -1;
    return {S2[0], S2[1], S2[2], dt_min, dt_max};
}

// The frame of the positive entries, from the scan of the caller: top and m
// the largest and smallest value of positive probability (finite, top > m),
// pmax the largest p_i (finite); with L, the entries are listed as they
// pass, as list lists them.
inline Frame frame(int size, const double *p, const double *V, double top, double m, double pmax,
                   Listed *L = nullptr) {
    Frame F;
    F.h = value_scale(top, m);
    F.T = top * F.h;
    const int e = exponent_at_or_below(pmax);
    set_scale(F, e);
    const MassSums S1 = mass_sums(F, size, p, V);
    const double P = S1.P;
    F.lost = S1.lost;
    set_unit(F, S1.O, P, m);
    F.tiny_p = (P * 0x1p-64) / F.scale;
    const OffsetSums S2 = offset_sums(F, size, p, V, L);
    F.tiny = S2.tiny, F.dt_min = S2.dt_min, F.dt_max = S2.dt_max;
    F.P = P;
    F.iP = 1.0 / P;
    F.le = e * M_LN2;
    F.dbar = S2.D / P;
    // the variance as E d^2 - dbar^2, for the start point alone
    F.var = fmax(S2.D2 / P - (F.dbar * 0x1p-300) * (F.dbar * 0x1p-300), DBL_TRUE_MIN);
    F.off = S1.Poff / P;
    F.ptop = S1.Ptop / P;
    return F;
}

// The list of a frame made without one.
inline void list(const Frame &F, int size, const double *p, const double *V, Listed &L) {
    int k = 0;
    L.count = -1;
    for (int i = 0; i < size; ++i) {  // ends after the size entries, or at the bound
        if (p[i] > F.tiny_p) {
            const double pi = share(F, p[i]);
            if (pi > 0) {
                if (k == listed_max) return;
                L.share[k] = pi;
                L.off[k] = offset(F, V[i]);
                ++k;
            }
        }
    }
    L.count = k;
}

}  // namespace rescaled
QUORVEL_NAMESPACE_END  // quorvel

#endif
