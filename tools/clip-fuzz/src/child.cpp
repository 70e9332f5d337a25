/*
 * Loads a clip in a child process and turns its one-string answer into an Outcome. The first
 * letter carries the verdict: "L2000" means loaded with 2000 samples, and "R" comes before a
 * refusal text.
 */
#include "child.hpp"

#include <fmt/format.h>

#include "fuzz_support/child.hpp"
#include "sound_library/decode.hpp"

namespace clip_fuzz {

Outcome load_in_child(const std::string& path, unsigned timeout_seconds) {
    const auto end = fuzz_support::run_in_child(
        [&] {
            auto clip = sound_library::decode::load_clip(path);
            return clip ? fmt::format("L{}", (*clip)->size()) : fmt::format("R{}", clip.error().full_text());
        },
        timeout_seconds);
    Outcome o;
    o.seconds = end.seconds;
    o.max_rss_kb = end.max_rss_kb;
    if (end.timed_out()) {
        o.end = Outcome::End::Hung;
        o.detail = fmt::format("still loading after {} s", timeout_seconds);
    } else if (!end.exited_cleanly() || end.answer.empty()) {
        // A clean exit without an answer counts as a crash too, which also keeps the first-letter
        // test below from reading an empty string.
        o.end = Outcome::End::Crashed;
        o.detail = end.how_it_ended();
    } else if (end.answer[0] == 'L') {
        o.end = Outcome::End::Loaded;
        o.samples = std::stoull(end.answer.substr(1));
    } else {
        o.end = Outcome::End::Refused;
        o.detail = end.answer.substr(1);
    }
    return o;
}

}  // namespace clip_fuzz
