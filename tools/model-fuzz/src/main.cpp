// model-fuzz [--count N] [--seed S] [--max-rss-mb M] ARCHIVE
//
// Loads N damaged copies of ARCHIVE as the deep-filtering suppressor would
// (and runs a few hops through each one that loads), every copy in a child
// process of its own so that a crash or a runaway allocation is seen and
// measured. Prints a table per kind of damage; exit status 1 when a damaged
// gzip stream loaded, a child crashed, hung, printed a multi-line error or
// grew past the memory bound, 2 on bad arguments.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support/child.hpp"
#include "fuzz_support/timed_run.hpp"
#include "mutations.hpp"
#include "noise_suppression/deep_filter.hpp"

namespace {

using namespace model_fuzz;

struct Args {
    // The kinds of damage are taken in turn, so the default of 400 cases gives each of the five
    // kinds 80.
    std::size_t count = 400;
    std::uint64_t seed = 1;
    std::uint64_t max_rss_mb = 200;
    std::string archive;
};

// Options and the archive may come in any order. The result is nullopt, which main turns into the
// usage text and status 2, for an unknown option, a value read_whole rejects, an option in last
// place with no value after it, a second archive name, or no archive.
std::optional<Args> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if ((arg == "--count" || arg == "--seed" || arg == "--max-rss-mb") && has_value) {
            std::uint64_t v = 0;
            // Stepping i here keeps the value from being read as the archive name on the next
            // turn.
            if (!fuzz_support::read_whole(argv[++i], v)) return std::nullopt;
            (arg == "--count" ? a.count : arg == "--seed" ? a.seed : a.max_rss_mb) = v;
        } else if (!arg.starts_with("-") && a.archive.empty()) {
            a.archive = arg;
        } else {
            return std::nullopt;
        }
    }
    if (a.archive.empty()) return std::nullopt;
    return a;
}

struct Outcome {
    bool loaded = false;
    bool crashed = false;
    std::string detail;  // the error text, or how the child ended
    std::uint64_t max_rss_kb = 0;
};

// Loads `path` in a child process; the child answers "L" or "R<error>".
Outcome load_in_child(const std::string& path) {
    const auto end = fuzz_support::run_in_child(
        [&] {
            auto s = noise_suppression::DeepFilterSuppressor::create(
                noise_suppression::ModelSource::File{path}, 12.0f);
            if (s) {
                // A model that loads must also run: ten hops of constant 0.1 input, in buffers of
                // the hop size it reports, so a fault that shows only in processing still ends the
                // child.
                std::vector<float> in((*s)->hop_size(), 0.1f), out(in.size());
                for (int hop = 0; hop < 10; ++hop) (void)(*s)->process(in, out);
            }
            // The leading letter keeps a refusal with an empty text ("R") apart from a child that
            // answered nothing, which counts as crashed below.
            return s ? std::string(1, 'L') : fmt::format("R{}", s.error().full_text());
        },
        120);
    Outcome o;
    o.max_rss_kb = end.max_rss_kb;
    // This has to come before answer[0] is read, because a child that died may have sent no
    // answer.
    if (!end.exited_cleanly() || end.answer.empty()) {
        o.crashed = true;
        o.detail = end.how_it_ended();
        return o;
    }
    o.loaded = end.answer[0] == 'L';
    o.detail = end.answer.substr(1);
    return o;
}

// Results for one kind of damage. Each case adds one to exactly one of loaded, refused and
// crashed, so the three sum to cases.
struct Tally {
    std::size_t cases = 0, loaded = 0, refused = 0, crashed = 0;
    std::uint64_t max_rss_kb = 0;
    std::string example;  // one refusal text
};

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) {
        std::fprintf(stderr, "usage: model-fuzz [--count N] [--seed S] [--max-rss-mb M] ARCHIVE\n");
        return 2;
    }
    std::ifstream in(args->archive, std::ios::binary);
    Original original;
    original.compressed.assign(std::istreambuf_iterator<char>(in), {});
    original.tar = gunzip(original.compressed);
    original.listing = read_tar(original.tar);
    // An archive that cannot be opened reads as no bytes and gunzip makes an empty tar of it, so
    // this one test covers unreadable, non-gzip and memberless input. The mutations count on it,
    // since they pick among the headers without checking for none.
    if (original.tar.empty() || original.listing.members.empty()) {
        std::fprintf(stderr, "model-fuzz: %s is not a readable model archive\n", args->archive.c_str());
        return 2;
    }

    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/model-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("model-fuzz: mkdtemp");
        return 2;
    }
    const std::filesystem::path scratch = pattern;
    const std::string path = (scratch / "mutant.tar.gz").string();

    // A baseline to read the table against; it enters neither the tallies nor the violations.
    const Outcome intact = load_in_child(args->archive);
    fmt::print("intact archive: {}, max RSS {:.1f} MB\n",
               intact.loaded ? std::string("loads") : fmt::format("refused: {}", intact.detail),
               static_cast<double>(intact.max_rss_kb) / 1024.0);

    // Every case draws from this one generator, so case i depends on the seed, the archive and the
    // cases before it, but not on the count. To get case 37 again, run the same seed with --count
    // 38 or more.
    std::mt19937_64 rng(args->seed);
    std::map<Kind, Tally> tallies;
    std::vector<std::string> violations;
    for (std::size_t i = 0; i < args->count; ++i) {
        // Case 7, for example, takes entry 7 % 5 = 2, the tar header.
        const Kind kind = kKinds[i % std::size(kKinds)];
        const Mutant m = mutate(kind, original, rng);
        {
            // The inner scope closes and so flushes the file before the child opens it. Truncating
            // drops the tail of a longer mutant written before.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(m.bytes.data()),
                      static_cast<std::streamsize>(m.bytes.size()));
        }
        const Outcome o = load_in_child(path);
        Tally& t = tallies[kind];
        ++t.cases;
        t.max_rss_kb = std::max(t.max_rss_kb, o.max_rss_kb);
        // One case can add several violations, for example a multi-line error and too much memory.
        auto violation = [&](std::string_view why) {
            violations.push_back(fmt::format("case {} ({}: {}): {}", i, kind_name(kind), m.what, why));
        };
        if (o.crashed) {
            ++t.crashed;
            violation(o.detail);
        } else if (o.loaded) {
            ++t.loaded;
            if (damages_gzip(kind)) violation("a damaged gzip stream loaded");
        } else {
            ++t.refused;
            if (t.example.empty()) t.example = o.detail;
            if (o.detail.find('\n') != std::string::npos) violation("the error is more than one line");
        }
        // The child's figure is in KB and the bound in MB, so the default of 200 allows 204800 KB.
        // Crashed and refused children are held to it too.
        if (o.max_rss_kb > args->max_rss_mb * 1024) {
            violation(fmt::format("max RSS {:.1f} MB", static_cast<double>(o.max_rss_kb) / 1024.0));
        }
    }
    std::filesystem::remove_all(scratch);

    fmt::print("{:<14}{:>7}{:>8}{:>9}{:>9}{:>14}\n", "damage", "cases", "loaded", "refused", "crashed",
               "max RSS MB");
    // The map is sorted by Kind, so rows follow the enum's order; a kind that had no case, as with
    // a count below 5, gets no row.
    for (const auto& [kind, t] : tallies) {
        fmt::print("{:<14}{:>7}{:>8}{:>9}{:>9}{:>14.1f}\n", kind_name(kind), t.cases, t.loaded, t.refused,
                   t.crashed, static_cast<double>(t.max_rss_kb) / 1024.0);
    }
    for (const auto& [kind, t] : tallies) {
        if (!t.example.empty()) fmt::print("  e.g. {}: {}\n", kind_name(kind), t.example);
    }
    for (const auto& v : violations) fmt::print("VIOLATION {}\n", v);
    fmt::print("{} cases, {} violations\n", args->count, violations.size());
    return violations.empty() ? 0 : 1;
}
