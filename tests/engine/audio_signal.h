// Measures on sampled sound for the audio tests: level, the strength of one
// frequency, the strongest frequency, sine generation.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

namespace tarvo::test {

inline double rms(const std::vector<float>& x) {
    if (x.empty()) return 0.0;
    double sum = 0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

// Amplitude of the component at `freq` Hz (Goertzel), scaled so that a sine
// of amplitude A gives about A.
inline double tone_amplitude(const std::vector<float>& x, double rate, double freq) {
    const double w = 2.0 * std::numbers::pi * freq / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// The strongest frequency among 100, 150, ..., 8000 Hz.
inline double dominant_frequency(const std::vector<float>& x, double rate) {
    double best = 0, best_amp = -1;
    for (double f = 100; f <= 8000; f += 50) {
        const double a = tone_amplitude(x, rate, f);
        if (a > best_amp) {
            best_amp = a;
            best = f;
        }
    }
    return best;
}

inline std::vector<float> sine(double freq, double rate, size_t n, double amplitude, double phase = 0) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate + phase));
    return out;
}

}  // namespace tarvo::test
