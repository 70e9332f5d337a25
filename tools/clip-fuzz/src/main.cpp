// clip-fuzz [--seconds N] [--seed S]: damaged copies of small clips loaded
// as background clips, and now and then a path that is no regular file (a
// FIFO without and with a writer, a folder, a device), each in a child
// process, for N seconds (default 60). Prints a table per kind of input;
// exit status 1 when a load crashed, hung, grew past the memory bound,
// answered in more than one line or named the path more than once, or when
// a path that is no regular file was not refused at once; 2 on bad
// arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "child.hpp"
#include "fuzz_support/timed_run.hpp"
#include "mutations.hpp"

namespace {

using namespace clip_fuzz;

// The bound of every clip together is 330 MiB of samples; decoding adds one
// piece and the libraries, and a sanitizer build its own shadow and
// quarantine.
constexpr std::uint64_t kMaxRssMb = 1536;
// The slowest honest clip (the 1 Hz seed: 80 million samples made by
// resampling) loads in a few seconds; a sanitizer build takes many times
// longer.
constexpr unsigned kLoadSeconds = 180;
// A path that is no regular file is refused before anything is read.
constexpr unsigned kRefuseSeconds = 5;

struct Tally {
    std::size_t cases = 0, loaded = 0, refused = 0, crashed = 0, hung = 0;
    std::uint64_t max_rss_kb = 0;
    double slowest = 0;
    std::string example;  // one refusal text
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The kinds of path that are no regular file, made in `scratch`.
struct Place {
    std::string name;
    std::string path;
    int writer = -1;  // held open while the clip loads
};

std::vector<Place> make_places(const std::string& scratch) {
    std::vector<Place> places;
    const std::string fifo = scratch + "/pipe.wav";
    if (::mkfifo(fifo.c_str(), 0600) == 0) places.push_back({"FIFO", fifo});
    const std::string held = scratch + "/held.wav";
    if (::mkfifo(held.c_str(), 0600) == 0) {
        // Read and write: opening does not wait for a reader.
        places.push_back({"FIFO with a writer", held, ::open(held.c_str(), O_RDWR | O_CLOEXEC)});
    }
    const std::string folder = scratch + "/folder.wav";
    if (::mkdir(folder.c_str(), 0700) == 0) places.push_back({"folder", folder});
    places.push_back({"device", "/dev/zero"});
    return places;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = fuzz_support::parse_run_args("clip-fuzz", argc, argv);
    if (!args) return 2;
    std::string pattern = (std::filesystem::temp_directory_path() / "clip-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const std::string scratch = pattern;
    const auto seeds = make_seeds(scratch);
    const auto places = make_places(scratch);
    for (const Seed& seed : seeds) {
        const std::string path = scratch + "/" + seed.name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << seed.bytes;
        const Outcome intact = load_in_child(path, kLoadSeconds);
        fmt::print("intact {}: {}\n", seed.name,
                   intact.end == Outcome::End::Loaded ? fmt::format("loads, {} samples", intact.samples)
                                                      : fmt::format("does not load: {}", intact.detail));
    }

    std::mt19937_64 rng(args->seed);
    std::map<std::string, Tally> tallies;
    std::vector<std::string> violations;
    std::size_t round = 0;
    const auto elapsed = fuzz_support::run_for(args->seconds, [&] {
        ++round;
        std::string label;
        std::string path;
        Outcome o;
        bool must_refuse = false;
        if (round % 16 == 0) {
            const Place& place = places[(round / 16) % places.size()];
            label = place.name;
            path = place.path;
            must_refuse = true;
            o = load_in_child(path, kRefuseSeconds);
        } else {
            const Seed& seed = seeds[rng() % seeds.size()];
            const Kind kind = kKinds[rng() % std::size(kKinds)];
            label = std::string(kind_name(kind));
            path = scratch + "/mutant-" + seed.name;
            std::ofstream(path, std::ios::binary | std::ios::trunc) << mutate(kind, seed.bytes, rng);
            o = load_in_child(path, kLoadSeconds);
            label += " (" + seed.name.substr(seed.name.rfind('.') + 1) + ")";
        }
        Tally& t = tallies[label];
        ++t.cases;
        t.max_rss_kb = std::max(t.max_rss_kb, o.max_rss_kb);
        t.slowest = std::max(t.slowest, o.seconds);
        auto violation = [&](std::string_view why) {
            violations.push_back(fmt::format("round {} ({}): {}", round, label, why));
        };
        switch (o.end) {
            case Outcome::End::Loaded:
                ++t.loaded;
                if (must_refuse) violation("a path that is no regular file loaded");
                break;
            case Outcome::End::Refused:
                ++t.refused;
                if (t.example.empty()) t.example = o.detail;
                if (o.detail.find('\n') != std::string::npos) violation("the error is more than one line");
                if (occurrences(o.detail, path) > 1) violation("the error names the path more than once");
                if (must_refuse && o.detail.find("not a regular file") == std::string::npos)
                    violation(fmt::format("refused for another reason: {}", o.detail));
                break;
            case Outcome::End::Crashed:
                ++t.crashed;
                violation(o.detail);
                break;
            case Outcome::End::Hung:
                ++t.hung;
                violation(o.detail);
                break;
        }
        if (o.max_rss_kb > kMaxRssMb * 1024)
            violation(fmt::format("max RSS {:.1f} MB", static_cast<double>(o.max_rss_kb) / 1024.0));
        if (!violations.empty() && !must_refuse) {
            // Keeps the input that broke a rule for a look afterwards.
            const auto kept =
                std::filesystem::temp_directory_path() / fmt::format("clip-fuzz-round-{}", round);
            std::error_code ignored;
            std::filesystem::copy_file(path, kept, std::filesystem::copy_options::overwrite_existing,
                                       ignored);
            fmt::print("the input is kept as {}\n", kept.string());
        }
        return violations.empty();
    });
    for (const Place& place : places) {
        if (place.writer >= 0) ::close(place.writer);
    }
    std::filesystem::remove_all(scratch);

    fmt::print("{:<26}{:>7}{:>8}{:>9}{:>9}{:>6}{:>12}{:>11}\n", "input", "cases", "loaded", "refused",
               "crashed", "hung", "max RSS MB", "slowest s");
    std::size_t cases = 0;
    for (const auto& [label, t] : tallies) {
        cases += t.cases;
        fmt::print("{:<26}{:>7}{:>8}{:>9}{:>9}{:>6}{:>12.1f}{:>11.2f}\n", label, t.cases, t.loaded, t.refused,
                   t.crashed, t.hung, static_cast<double>(t.max_rss_kb) / 1024.0, t.slowest);
    }
    for (const auto& [label, t] : tallies) {
        if (!t.example.empty()) fmt::print("  e.g. {}: {}\n", label, t.example);
    }
    for (const auto& v : violations) fmt::print("VIOLATION {}\n", v);
    fmt::print("clip-fuzz: {} cases in {:.0f} s (seed {}), {} violations\n", cases, elapsed.value_or(0),
               args->seed, violations.size());
    return violations.empty() ? 0 : 1;
}
