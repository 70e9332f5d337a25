/*
 * Makes the test material: spoken sentences from espeak-ng, noise from sox, and mixtures of the
 * two at a chosen ratio. synthesise_speech() joins the resampled sentences with digital silence,
 * which later gives the metrics their pauses. make_noise() is then asked for as many samples as
 * the speech has, and mix_at_snr() scales that noise and adds it. Both tools work through WAV
 * files in the scratch folder, which read_wav() loads back.
 */
#include "speech_quality/fixtures.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "speech_quality/command.hpp"
#include "speech_quality/wav.hpp"

namespace speech_quality {

std::vector<Utterance> standard_utterances() {
    const std::string low = "en-us";
    const std::string high = "en-gb-x-rp+f2";
    return {
        {low, "The quick brown fox jumps over the lazy dog."},
        {high, "She sells sea shells by the sea shore."},
        {low, "Please call me back when you have a moment."},
        {high, "Could you send me the report before Friday?"},
        {low, "The meeting starts at three in the afternoon."},
        {high, "We will need a bigger boat for the trip."},
    };
}

namespace {

// Reads a WAV that sox wrote as 48 kHz mono float.
std::expected<std::vector<float>, std::string> to_48k(const std::filesystem::path& scratch,
                                                      const std::filesystem::path& in) {
    // The result sits beside its input under a new name, as utterance0-48k.wav for utterance0.wav,
    // because sox must not write over the file it is reading.
    const auto out = in.parent_path() / (in.stem().string() + "-48k.wav");
    auto r = run_checked({"sox", in.string(), "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point",
                          out.string(), "rate", "-h", "48000"},
                         scratch);
    if (!r) return std::unexpected(r.error());
    auto audio = read_wav(out);
    if (!audio) return std::unexpected(audio.error());
    return std::move(audio->samples);
}

}  // namespace

// Layout is lead, sentence, pause, sentence and so on, then lead again. Times are cut to whole
// samples: at a rate of 48000, a lead of 0.5 s is 24000 zeros. The first failing tool call ends
// the work and its error is passed on.
std::expected<std::vector<float>, std::string> synthesise_speech(const std::filesystem::path& scratch,
                                                                 std::span<const Utterance> utterances,
                                                                 double pause_s, double lead_s, float peak) {
    std::error_code ec;
    std::filesystem::create_directories(scratch, ec);
    const auto lead = static_cast<std::size_t>(lead_s * RATE);
    const auto pause = static_cast<std::size_t>(pause_s * RATE);
    std::vector<float> speech(lead, 0.0f);
    for (std::size_t i = 0; i < utterances.size(); ++i) {
        const auto wav = scratch / fmt::format("utterance{}.wav", i);
        auto said = run_checked(
            {"espeak-ng", "-v", utterances[i].voice, "-w", wav.string(), utterances[i].text}, scratch);
        if (!said) return std::unexpected(said.error());
        auto samples = to_48k(scratch, wav);
        if (!samples) return std::unexpected(samples.error());
        // The pause goes before each sentence but the first, so it only ever stands between two
        // sentences.
        if (i > 0) speech.insert(speech.end(), pause, 0.0f);
        speech.insert(speech.end(), samples->begin(), samples->end());
    }
    speech.insert(speech.end(), lead, 0.0f);
    float max = 0.0f;
    for (const float s : speech) max = std::max(max, std::fabs(s));
    // This also covers an empty list of utterances, and it keeps the division below from dividing
    // by zero.
    if (max == 0.0f) return std::unexpected(std::string("espeak-ng produced silence"));
    // One gain for the whole signal keeps the sentences' relative levels. With a largest magnitude
    // of 0.25 and a peak of 0.5, every sample is doubled.
    for (float& s : speech) s *= peak / max;
    return speech;
}

// These names reach the table and the shortfall messages through Mixture::name(), and the tests
// compare them literally.
std::string_view noise_name(NoiseKind kind) {
    switch (kind) {
        case NoiseKind::Pink:
            return "pink";
        case NoiseKind::Brown:
            return "brown";
        case NoiseKind::HumAndNoise:
            return "hum+noise";
    }
    return "?";
}

std::expected<std::vector<float>, std::string> make_noise(const std::filesystem::path& scratch,
                                                          NoiseKind kind, std::size_t samples) {
    std::error_code ec;
    std::filesystem::create_directories(scratch, ec);
    // The kind's number is part of the file name, so different kinds do not overwrite each other
    // in one folder.
    const auto wav = scratch / fmt::format("noise-{}.wav", static_cast<int>(kind));
    // -R: sox's repeatable random numbers, so every run mixes the same noise.
    std::vector<std::string> args = {"sox",
                                     "-R",
                                     "-n",
                                     "-r",
                                     "48000",
                                     "-c",
                                     "1",
                                     "-b",
                                     "32",
                                     "-e",
                                     "floating-point",
                                     wav.string(),
                                     "synth",
                                     fmt::format("{}s", samples)};
    switch (kind) {
        case NoiseKind::Pink:
            args.push_back("pinknoise");
            break;
        case NoiseKind::Brown:
            args.push_back("brownnoise");
            break;
        case NoiseKind::HumAndNoise:
            // Mains hum with its first harmonics over a broadband hiss.
            for (const char* part : {"sine", "100", "sine", "mix", "200", "sine", "mix", "300", "sine", "mix",
                                     "400", "whitenoise", "mix"}) {
                args.push_back(part);
            }
            break;
    }
    auto r = run_checked(args, scratch);
    if (!r) return std::unexpected(r.error());
    auto audio = read_wav(wav);
    if (!audio) return std::unexpected(audio.error());
    // Too little noise is an error, since mix_at_snr() would otherwise quietly shorten the mixture
    // to fit. Surplus samples are cut off below.
    if (audio->samples.size() < samples) {
        return std::unexpected(
            fmt::format("sox made {} samples of noise, asked for {}", audio->samples.size(), samples));
    }
    audio->samples.resize(samples);
    return std::move(audio->samples);
}

// Energies are summed over the common length, silences included, so the ratio is an average over
// the whole signal and not over the speech alone. Nothing limits the sum, so a mixture may go
// beyond full scale.
std::vector<float> mix_at_snr(std::span<const float> clean, std::span<const float> noise, double snr_db) {
    const std::size_t n = std::min(clean.size(), noise.size());
    double ec = 0, en = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ec += static_cast<double>(clean[i]) * clean[i];
        en += static_cast<double>(noise[i]) * noise[i];
    }
    // Solves ec / (g * g * en) = 10^(snr_db / 10) for the gain g. With ec = 4, en = 1 and 0 dB, g
    // is 2; at 10 dB it is about 0.63. Silent noise gives a gain of 0 and leaves the clean speech
    // as it is.
    const double g = en > 0 ? std::sqrt(ec / (en * std::pow(10.0, snr_db / 10.0))) : 0.0;
    std::vector<float> mix(n);
    for (std::size_t i = 0; i < n; ++i) mix[i] = clean[i] + static_cast<float>(g * noise[i]);
    return mix;
}

}  // namespace speech_quality
