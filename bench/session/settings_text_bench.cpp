// The settings text and file: writing and reading the default record as
// text and through the file store, and reading past 1 MiB of unknown
// values (one deep nest, and a wide mixed tree). Run with
// --benchmark_repetitions=N for medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "session/settings_json.hpp"
#include "session/store.hpp"

namespace {

using session::settings::Settings;

constexpr std::size_t kMiB = 1 << 20;

void BM_WriteDefaultText(benchmark::State& state) {
    const Settings settings;
    for (auto _ : state) benchmark::DoNotOptimize(settings.to_json());
}
BENCHMARK(BM_WriteDefaultText)->Unit(benchmark::kMicrosecond);

void BM_ReadDefaultText(benchmark::State& state) {
    // The text is made once, outside the loop, so only reading it is timed.
    const std::string text = *Settings{}.to_json();
    for (auto _ : state) benchmark::DoNotOptimize(session::settings::settings_from_text(text));
}
BENCHMARK(BM_ReadDefaultText)->Unit(benchmark::kMicrosecond);

// A temporary folder for one benchmark, removed with everything in it when the benchmark returns.
struct Folder {
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vlmx-bench-XXXXXX").string();
        // mkdtemp writes the final name over the X characters and returns a pointer into pattern,
        // so the string must be writable, and path takes its copy before pattern goes away.
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Includes the flush to the storage device, which is most of the time.
void BM_SaveDefaultFile(benchmark::State& state) {
    const Folder folder;
    const Settings settings;
    // The first iteration creates the file and later ones save over it.
    for (auto _ : state) {
        if (!session::store::save_settings(folder.path / "settings.json", settings))
            state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveDefaultFile)->Unit(benchmark::kMicrosecond);

void BM_LoadDefaultFile(benchmark::State& state) {
    const Folder folder;
    const auto path = folder.path / "settings.json";
    // One save before the loop gives the file to read, so its cost is not timed.
    if (!session::store::save_settings(path, Settings{})) state.SkipWithError("save failed");
    for (auto _ : state) benchmark::DoNotOptimize(session::store::load_settings(path));
}
BENCHMARK(BM_LoadDefaultFile)->Unit(benchmark::kMicrosecond);

// Depth is (1048576 - 32) / 2 = 524272 levels, and the whole text is 8 bytes short of 1 MiB. A
// reader that used one stack frame per level would need that many. The mode key comes last, so it
// is reached only by getting past the nest.
std::string deep_unknown() {
    const std::size_t depth = (kMiB - 32) / 2;
    return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"mode\":\"original\"}";
}

std::string wide_unknown() {
    std::string text = "{\"x\":[";
    // The size is tested before each item, so the last one takes the text past 1 MiB. The raw
    // string keeps the backslashes, leaving the escapes for the reader to decode.
    for (std::size_t i = 0; text.size() < kMiB; ++i) {
        if (i) text.push_back(',');
        text += R"({"name":"layer \u00e9 \"q\"","gain":-12.5e-1,"on":true,"list":[1,2,3,null,{"k":[]}]})";
    }
    return text + "],\"mode\":\"original\"}";
}

// The text is complete before the loop starts, and its size gives the bytes per second.
void read_unknown(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto read = session::settings::settings_from_text(text);
        if (!read) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadDeepUnknownMiB(benchmark::State& state) { read_unknown(state, deep_unknown()); }
BENCHMARK(BM_ReadDeepUnknownMiB)->Unit(benchmark::kMicrosecond);

void BM_ReadWideUnknownMiB(benchmark::State& state) { read_unknown(state, wide_unknown()); }
BENCHMARK(BM_ReadWideUnknownMiB)->Unit(benchmark::kMicrosecond);

}  // namespace
