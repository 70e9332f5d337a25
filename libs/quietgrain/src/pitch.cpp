/*
 * Turns a 1728-sample buffer into one pitch period by narrowing the search in stages. process()
 * halves the rate, whitens half_ in place, ranks lags at quarter rate, repeats the ranking at half
 * rate near the two winners and passes the result to remove_doubling(), which tests fractions of
 * it. The stages must run in this order, because each reads what the last left in half_ and
 * lookup_ serves first as search reference, then as energy table. The chosen period and gain stay
 * in the object and bias the next call.
 */
#include "quietgrain/pitch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "vlmx/contract.hpp"

namespace quietgrain::pitch {

void pitch_xcorr(std::span<const float> x, std::span<const float> y, std::span<float> output,
                 std::size_t count) {
    // The last lag, count - 1, reads up to y[count - 2 + x.size()]. Zero lags are handled apart
    // because count - 1 would wrap around in unsigned arithmetic.
    VLMX_CHECK(output.size() >= count && (count == 0 || y.size() >= count - 1 + x.size()),
               "pitch_xcorr: {} lags of {} samples need {} reference samples and {} outputs, got {} and {}",
               count, x.size(), count == 0 ? 0 : count - 1 + x.size(), count, y.size(), output.size());
    const std::size_t len = x.size();
    for (std::size_t i = 0; i < count; ++i) {
        const float* yi = y.data() + i;
        float sum = 0.0f;
        for (std::size_t j = 0; j < len; ++j) sum += x[j] * yi[j];
        output[i] = sum;
    }
}

std::pair<std::size_t, std::size_t> find_best_pitch(std::span<const float> xc, std::span<const float> y,
                                                    std::size_t n) {
    // One sample more than the windows themselves need: the energy update after the last lag still
    // reads y[xc.size() - 1 + n]. For 147 lags of 240 that makes 387.
    VLMX_CHECK(y.size() >= xc.size() + n, "find_best_pitch: {} lags of {} need {} reference samples, got {}",
               xc.size(), n, xc.size() + n, y.size());
    // Starting at 1 keeps the denominator positive on silence.
    float syy = 1.0f;
    for (std::size_t j = 0; j < n; ++j) syy += y[j] * y[j];
    // Candidates are compared as num/den without dividing; the cross products
    // are taken in double so that full-scale speech cannot overflow them.
    double num[2] = {-1.0, -1.0};
    // With num -1 and den 0, the first positive correlation wins both comparisons, since 0 > -s.
    // If no correlation is positive, lags 0 and 1 are returned.
    double den[2] = {0.0, 0.0};
    std::size_t lag[2] = {0, 1};
    for (std::size_t i = 0; i < xc.size(); ++i) {
        // Squaring loses the sign, so negative correlations have to be dropped before it.
        if (xc[i] > 0.0f) {
            const float xcf = xc[i];
            const double cand = static_cast<double>(xcf * xcf);
            const double s = static_cast<double>(syy);
            // Tests cand / s > num / den against the runner-up first, as a lag that loses there
            // cannot be the best. The strict comparison lets the earlier lag win a tie.
            if (cand * den[1] > num[1] * s) {
                if (cand * den[0] > num[0] * s) {
                    num[1] = num[0];
                    den[1] = den[0];
                    lag[1] = lag[0];
                    num[0] = cand;
                    den[0] = s;
                    lag[0] = i;
                } else {
                    num[1] = cand;
                    den[1] = s;
                    lag[1] = i;
                }
            }
        }
        // Slides the window energy to lag i + 1. Rounding can drive the running value down, and
        // the clamp below stops a zero or negative denominator from upsetting the comparisons.
        syy += y[i + n] * y[i + n] - y[i] * y[i];
        syy = std::max(1.0f, syy);
    }
    return {lag[0], lag[1]};
}

namespace {

// Order-4 linear prediction by the Levinson-Durbin recursion.
void lpc_from_autocorrelation(float (&lpc)[4], const float (&ac)[5]) {
    for (float& c : lpc) c = 0.0f;
    float error = ac[0];
    // An all-zero signal leaves the coefficients at 0 and avoids dividing by a zero error.
    if (ac[0] == 0.0f) return;
    for (int i = 0; i < 4; ++i) {
        float rr = 0.0f;
        for (int j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
        rr += ac[i + 1];
        const float r = -rr / error;
        lpc[i] = r;
        // Updates the older coefficients in place, in pairs from both ends. For i = 3 the pairs
        // are (0, 2) and (1, 1); the middle one gets the same value twice.
        for (int j = 0; j < (i + 1) / 2; ++j) {
            const float a = lpc[j];
            const float b = lpc[i - 1 - j];
            lpc[j] = a + r * b;
            lpc[i - 1 - j] = b + r * a;
        }
        error -= r * r * error;
        // Stops once the residual is below 0.1 % of the energy; the remaining coefficients stay 0.
        if (error < 0.001f * ac[0]) break;
    }
}

float inner(const float* a, const float* b, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

int distance(int a, int b) { return std::abs(a - b); }

}  // namespace

std::size_t PitchFinder::process(std::span<const float> buffer) {
    VLMX_CHECK(buffer.size() == PITCH_BUF_SIZE, "pitch buffer must hold {} samples, got {}", PITCH_BUF_SIZE,
               buffer.size());
    auto& h = half_;

    // Low-pass and decimate by two.
    h[0] = 0.5f * (0.5f * buffer[1] + buffer[0]);
    // Weights 1/4, 1/2, 1/4 around each even sample. The first output, set above, has no left
    // neighbour and counts it as 0.
    for (std::size_t i = 1; i < HALF_BUF; ++i) {
        h[i] = 0.5f * (0.5f * (buffer[2 * i - 1] + buffer[2 * i + 1]) + buffer[2 * i]);
    }

    float ac[5];
    for (std::size_t k = 0; k < 5; ++k) {
        float sum = 0.0f;
        for (std::size_t i = k; i < HALF_BUF; ++i) sum += h[i] * h[i - k];
        ac[k] = sum;
    }
    ac[0] *= 1.0001f;  // -40 dB noise floor
    for (int k = 1; k < 5; ++k) {
        // Shrinks higher lags slightly more, which smooths the spectrum the predictor sees: at k =
        // 4 the factor is 1 - 0.032 * 0.032, about 0.999.
        const float lag = 0.008f * static_cast<float>(k);
        ac[k] -= ac[k] * lag * lag;
    }

    float lpc[4];
    lpc_from_autocorrelation(lpc, ac);
    // Powers of 0.9 pull the filter's roots towards the origin, so the whitening is less sharp.
    constexpr float expansion[4] = {0.9f, 0.81f, 0.729f, 0.6561f};
    for (int i = 0; i < 4; ++i) lpc[i] *= expansion[i];
    // Product of the order-4 prediction filter and 1 + 0.8 z^-1, hence five taps.
    const float c[5] = {lpc[0] + 0.8f, lpc[1] + 0.8f * lpc[0], lpc[2] + 0.8f * lpc[1], lpc[3] + 0.8f * lpc[2],
                        0.8f * lpc[3]};

    // Whitening: the FIR sees the unfiltered history, which starts at zero.
    float mem[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t i = 0; i < HALF_BUF; ++i) {
        const float x = h[i];
        h[i] = x + c[0] * mem[0] + c[1] * mem[1] + c[2] * mem[2] + c[3] * mem[3] + c[4] * mem[4];
        mem[4] = mem[3];
        mem[3] = mem[2];
        mem[2] = mem[1];
        mem[1] = mem[0];
        mem[0] = x;
    }

    // Coarse search at a quarter of the rate.
    constexpr std::size_t coarse_lags = HALF_MAX_PERIOD / 2 - 45;  // 147
    constexpr std::size_t coarse_len = HALF_FRAME / 2;             // 240
    constexpr std::size_t coarse_ref = coarse_len + coarse_lags;   // 387
    // The target is the newest frame, while the reference starts at the oldest sample. A larger
    // index therefore means a shorter period.
    for (std::size_t j = 0; j < coarse_len; ++j) target_[j] = h[HALF_MAX_PERIOD + 2 * j];
    for (std::size_t j = 0; j < coarse_ref; ++j) lookup_[j] = h[2 * j];
    const std::span<const float> reference(lookup_.data(), coarse_ref);
    pitch_xcorr(target_, reference, xcorr_, coarse_lags);
    const auto [b0, b1] =
        find_best_pitch(std::span<const float>(xcorr_.data(), coarse_lags), reference, coarse_len);

    // Fine search at half rate around the two coarse candidates.
    const int c0 = static_cast<int>(2 * b0);
    const int c1 = static_cast<int>(2 * b1);
    for (std::size_t i = 0; i < xcorr_.size(); ++i) {
        // Skipped lags must read 0, both to clear the coarse results and so that find_best_pitch
        // passes over them.
        xcorr_[i] = 0.0f;
        const int ii = static_cast<int>(i);
        if (distance(ii, c0) > 2 && distance(ii, c1) > 2) continue;
        xcorr_[i] = std::max(-1.0f, inner(h.data() + HALF_MAX_PERIOD, h.data() + i, HALF_FRAME));
    }
    const std::size_t best = find_best_pitch(xcorr_, h, HALF_FRAME).first;

    int offset = 0;
    // The first and last lag lack a neighbour on one side, so they get no offset.
    if (best > 0 && best < xcorr_.size() - 1) {
        const float a = xcorr_[best - 1];
        const float m = xcorr_[best];
        const float cc = xcorr_[best + 1];
        if (cc - a > 0.7f * (m - a)) {
            offset = 1;
        } else if (a - cc > 0.7f * (m - cc)) {
            offset = -1;
        }
    }
    const int pitch = 2 * static_cast<int>(best) - offset;
    // Index 0 stands for the longest period, 768, and the last index, 293, for 768 - 586 = 182.
    // Shorter periods can only come from remove_doubling.
    return remove_doubling(static_cast<std::size_t>(static_cast<int>(PITCH_MAX_PERIOD) - pitch));
}

std::size_t PitchFinder::remove_doubling(std::size_t t0_full) {
    // Multiple of t0 / k at which a candidate is checked a second time. For t0 = 300 and k = 3, t1
    // is 100 and the second lag 200.
    static constexpr int second_check[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
    constexpr int n = static_cast<int>(HALF_FRAME);
    constexpr int min_period = static_cast<int>(PITCH_MIN_PERIOD / 2);
    const float* x = half_.data() + HALF_MAX_PERIOD;  // x[-k] reaches back into the history
    auto xcorr_at = [&](int lag) { return inner(x, x - lag, HALF_FRAME); };

    // Capped at 383 so that the t + 1 probe near the end still starts inside the history.
    const int t0 = std::min(static_cast<int>(t0_full / 2), static_cast<int>(HALF_MAX_PERIOD) - 1);
    const int prev_period = static_cast<int>(last_period_ / 2);
    const float prev_gain = last_gain_;

    const float xx = inner(x, x, HALF_FRAME);
    float xy = xcorr_at(t0);
    auto& energy = lookup_;
    energy[0] = xx;
    for (int k = 1; k <= static_cast<int>(HALF_MAX_PERIOD); ++k) {
        // Energy of the frame delayed by k, from that for k - 1: x[-k] enters and x[n - k] leaves.
        energy[k] = std::max(0.0f, energy[k - 1] + x[-k] * x[-k] - x[n - k] * x[n - k]);
    }
    auto gain = [xx](float xy_, float yy_) { return xy_ / std::sqrt(1.0f + xx * yy_); };

    const float g0 = gain(xy, energy[t0]);
    float g = g0;
    float best_xy = xy;
    float best_yy = energy[t0];
    int t = t0;
    for (int k = 2; k <= 15; ++k) {
        // t0 / k rounded to nearest. It shrinks as k grows, so the first value under the minimum
        // ends the loop: t0 = 100 tries 50 and 33, then stops at 25.
        const int t1 = (2 * t0 + k) / (2 * k);
        if (t1 < min_period) break;
        int t1b;
        if (k == 2) {
            // Checks one and a half times t0, or t0 itself where that would reach beyond the
            // history.
            t1b = t1 + t0 > static_cast<int>(HALF_MAX_PERIOD) ? t0 : t0 + t1;
        } else {
            t1b = (2 * second_check[k] * t0 + k) / (2 * k);
        }
        const float xy1 = 0.5f * (xcorr_at(t1) + xcorr_at(t1b));
        const float yy1 = 0.5f * (energy[t1] + energy[t1b]);
        const float g1 = gain(xy1, yy1);
        float cont = 0.0f;
        // A candidate close to the previous period gets a lower threshold, which keeps the track
        // steady between frames.
        if (distance(t1, prev_period) <= 1) {
            cont = prev_gain;
        } else if (distance(t1, prev_period) == 2 && 5 * k * k < t0) {
            cont = 0.5f * prev_gain;
        }
        // Lags under 90 must prove more. With g0 = 0.8 and no continuity bonus, the threshold is
        // 0.68 below 90 and 0.56 from there on.
        const float threshold =
            t1 < 90 ? std::max(0.4f, 0.85f * g0 - cont) : std::max(0.3f, 0.7f * g0 - cont);
        // There is no break, so the shortest period that passes wins, even over one with a higher
        // gain.
        if (g1 > threshold) {
            best_xy = xy1;
            best_yy = yy1;
            t = t1;
            g = g1;
        }
    }

    best_xy = std::max(0.0f, best_xy);
    float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);

    float r[3];
    for (int k = 0; k < 3; ++k) r[k] = xcorr_at(t + k - 1);
    int offset = 0;
    // Moves half a step towards a neighbour nearly as strong as the peak: 10, 20, 18 gives 8 > 7,
    // so the period becomes 2t + 1.
    if (r[2] - r[0] > 0.7f * (r[1] - r[0])) {
        offset = 1;
    } else if (r[0] - r[2] > 0.7f * (r[1] - r[2])) {
        offset = -1;
    }
    pg = std::min(pg, g);
    // With t = 30 and offset -1 the result would be 59, so it is raised to the minimum.
    const int period = std::max(2 * t + offset, static_cast<int>(PITCH_MIN_PERIOD));
    last_period_ = static_cast<std::size_t>(period);
    last_gain_ = pg;
    return last_period_;
}

}  // namespace quietgrain::pitch
