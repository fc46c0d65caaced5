// Measures on sampled sound for the audio tests: level, the strength of one
// frequency, the strongest frequency, sine generation.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <string>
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

// A stretch of a sound pattern: a sine of `freq` Hz, or silence when 0.
struct Stretch {
    double freq;
    double seconds;
};

// The bytes of a 48 kHz 16-bit stereo WAV file of a pattern of sines of
// `amplitude` and silences. Played as one file, its stretches keep their
// lengths on the sound server's clock.
inline std::string pattern_wav(std::initializer_list<Stretch> pattern, double amplitude) {
    std::string pcm;
    for (const Stretch& part : pattern) {
        const auto frames = static_cast<size_t>(part.seconds * 48'000);
        for (float v : sine(part.freq, 48'000, frames, part.freq > 0 ? amplitude : 0.0)) {
            const auto s = static_cast<int16_t>(std::lround(v * 32767));
            for (int ch = 0; ch < 2; ++ch) {
                pcm.push_back(static_cast<char>(s & 0xff));
                pcm.push_back(static_cast<char>((s >> 8) & 0xff));
            }
        }
    }
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    return "RIFF" + u32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(48'000) +
           u32(192'000) + u16(4) + u16(16) + "data" + u32(static_cast<uint32_t>(pcm.size())) + pcm;
}

}  // namespace tarvo::test
