/*
 * Records one or more PulseAudio streams into the reference ring and rebuilds the recording when
 * what it depends on changes. Each round of run makes sure there is a connection, resolves the
 * target to monitor sources, starts a RecordSession and watches it. The sink for the samples is a
 * single object that is passed along: run holds it between sessions, the session holds it while
 * recording, and it comes back after both a failed start and a finished session. All waiting with
 * a live connection goes through the client's loop, since stream callbacks run only there.
 */
#include "pulse/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>

#include "own_outputs.hpp"
#include "pulse/client.hpp"
#include "pulse/session.hpp"
#include "system_audio_capture/capture.hpp"
#include "vlmx/log.hpp"
#include "vlmx/text.hpp"
#include "watch.hpp"

namespace system_audio_capture::pulse {

namespace {

using status::CaptureState;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "system_audio_capture::pulse";
using watch::kCheckEvery;
using watch::kFailurePause;
using watch::kWatchStep;
constexpr auto kConnectLimit = 3s;

// What one attempt records, worked out from the target.
struct Resolved {
    std::string source;
    std::vector<StreamSource> streams;
    std::uint32_t rate = 0;
    std::uint64_t output_latency_ns = 0;
    // Kept as an index so that refresh_latencies can find the same sink in a later listing.
    std::uint32_t latency_sink = 0;            // the sink whose latency output_latency_ns is
    // Empty for a named device and for processes, which turns off the default check in
    // rebuild_reason.
    std::optional<std::string> followed_sink;  // the default sink the capture follows
    // In the order the server listed them, since rebuild_reason compares the whole vector with a
    // new one.
    std::vector<std::uint32_t> sink_inputs;    // the playback streams a process target records
    bool may_include_own_process = false;      // a monitor cannot leave single processes out
};

bool excluded(const SinkInfo& sink, const std::vector<std::string>& patterns) {
    return is_excluded_output(sink.name, sink.description, patterns);
}

std::string excluded_message(const SinkInfo& sink) {
    return system_audio_capture::excluded_message(sink.name, sink.description);
}

std::string lower(std::string_view text) { return vlmx::to_lower(text); }

// Playback streams of the listed processes, on sinks that may be captured.
std::vector<SinkInputInfo> process_streams(const std::vector<SinkInputInfo>& inputs,
                                           const std::vector<SinkInfo>& sinks,
                                           const std::vector<std::uint32_t>& pids,
                                           const std::vector<std::string>& patterns) {
    std::vector<SinkInputInfo> out;
    for (const SinkInputInfo& input : inputs) {
        // Streams that gave no usable process id are dropped here, as they cannot be tied to a
        // request.
        if (!input.pid || std::find(pids.begin(), pids.end(), *input.pid) == pids.end()) continue;
        const auto sink = std::find_if(sinks.begin(), sinks.end(),
                                       [&](const SinkInfo& s) { return s.index == input.sink; });
        // A stream whose sink is not in the list is dropped too, so each stream returned has an
        // entry in the same sinks list. The process branch of resolve relies on that.
        if (sink == sinks.end() || excluded(*sink, patterns)) continue;
        out.push_back(input);
    }
    return out;
}

// Works from one listing of the sinks, and the pointers handed around below refer into it. They
// are valid only within this call, so the result copies what it needs. Errors come back as text
// that run shows as the status message.
std::expected<Resolved, std::string> resolve(Client& client, const status::CaptureConfig& config) {
    const auto sinks = client.sinks();
    if (!sinks) return std::unexpected("the sound server did not list its output devices");
    const auto find_sink = [&](std::string_view name) -> const SinkInfo* {
        const auto it =
            std::find_if(sinks->begin(), sinks->end(), [&](const SinkInfo& s) { return s.name == name; });
        return it == sinks->end() ? nullptr : &*it;
    };
    const auto default_sink = [&]() -> std::expected<const SinkInfo*, std::string> {
        const auto name = client.default_sink();
        const SinkInfo* sink = name ? find_sink(*name) : nullptr;
        // One message covers three cases: the server did not answer, it named no default, or the
        // named sink is not in the listing.
        if (!sink) return std::unexpected("there is no default output device");
        return sink;
    };
    const auto record_sink = [&](const SinkInfo& sink, std::string source) {
        Resolved r;
        r.source = std::move(source);
        // Without a stream index the whole monitor is recorded, with everything that plays to the
        // sink.
        r.streams.push_back(StreamSource{sink.monitor_source, std::nullopt});
        r.rate = sink.rate;
        // Microseconds to nanoseconds: 25000 becomes 25000000.
        r.output_latency_ns = sink.latency_us * 1000;
        r.latency_sink = sink.index;
        r.may_include_own_process = true;
        return r;
    };

    if (std::holds_alternative<status::target::SystemMix>(config.target)) {
        const auto sink = default_sink();
        if (!sink) return std::unexpected(sink.error());
        // An excluded default is refused outright; no other sink is tried in its place.
        if (excluded(**sink, config.exclude_devices)) return std::unexpected(excluded_message(**sink));
        Resolved r = record_sink(**sink, "System audio mix (all processes)");
        r.followed_sink = (*sink)->name;
        return r;
    }
    if (const auto* device = std::get_if<status::target::OutputDevice>(&config.target)) {
        const SinkInfo* sink = nullptr;
        if (!device->name) {
            const auto found = default_sink();
            if (!found) return std::unexpected(found.error());
            sink = *found;
        } else {
            const std::string wanted = lower(*device->name);
            for (const SinkInfo& s : *sinks) {
                // Case is ignored and part of a name is enough, so "hdmi" finds "HDMI Output". The
                // first sink that fits wins.
                if (lower(s.description).find(wanted) != std::string::npos ||
                    lower(s.name).find(wanted) != std::string::npos) {
                    sink = &s;
                    break;
                }
            }
            if (!sink)
                return std::unexpected(
                    fmt::format("no output device matches {}", vlmx::quoted(*device->name)));
        }
        if (excluded(*sink, config.exclude_devices)) return std::unexpected(excluded_message(*sink));
        Resolved r = record_sink(*sink, sink->description.empty() ? sink->name : sink->description);
        // A device target without a name means the current default, so it is followed like the
        // system mix. A named one stays put when the default changes.
        if (!device->name) r.followed_sink = sink->name;
        return r;
    }
    const auto& pids = std::get<status::target::Processes>(config.target).pids;
    const auto inputs = client.sink_inputs();
    if (!inputs) return std::unexpected("the sound server did not list its playback streams");
    const auto streams = process_streams(*inputs, *sinks, pids, config.exclude_devices);
    // Treated as a failure so that run tries again after its pause; a process that starts to play
    // later is picked up then.
    if (streams.empty()) {
        return std::unexpected(
            "none of the requested processes is playing audio (a process is found once it plays a stream)");
    }
    Resolved r;
    std::string ids;
    // Lists the requested ids, including those with no stream at the moment: 12 and 34 give
    // "Processes [12, 34]".
    for (std::uint32_t pid : pids) ids += (ids.empty() ? "" : ", ") + std::to_string(pid);
    r.source = "Processes [" + ids + "]";
    for (const SinkInputInfo& input : streams) {
        // The lookup cannot miss, because process_streams kept only streams whose sink is in this
        // same list.
        const auto sink = std::find_if(sinks->begin(), sinks->end(),
                                       [&](const SinkInfo& s) { return s.index == input.sink; });
        r.streams.push_back(StreamSource{sink->monitor_source, input.index});
        r.sink_inputs.push_back(input.index);
        // The highest rate among the sinks is used for all streams: 44100 and 48000 give 48000.
        r.rate = std::max(r.rate, sink->rate);
        // Only one output latency can be reported, so the first sink with a nonzero one supplies
        // it. With 0, 20000 and 30000 microseconds, the second sink is chosen and 20000000 ns
        // stored.
        if (r.output_latency_ns == 0) {
            r.output_latency_ns = sink->latency_us * 1000;
            r.latency_sink = sink->index;
        }
    }
    return r;
}

// Sleeps, or runs the connection's loop, for `duration`; false when stopped.
bool nap(Client* client, std::chrono::nanoseconds duration, const std::atomic<bool>& stop) {
    // With a connection the wait has to run its loop, or the record streams would deliver nothing
    // meanwhile. Without one there is no loop to run and a plain wait does.
    if (client) return client->run_for(duration, &stop);
    return watch::nap(duration, stop);
}

// A sink's latency follows the streams that play to it (an idle sink reports
// its largest block, seconds long), so the one read at the start soon goes
// stale: it is read again with every check.
void refresh_latencies(Client& client, const Resolved& resolved, const RecordSession& session,
                       ring::Shared& shared) {
    constexpr auto relaxed = std::memory_order_relaxed;
    // Zero from the session does not overwrite the last figure stored.
    if (const std::uint64_t input = session.latency_ns(); input != 0)
        shared.input_latency_ns.store(input, relaxed);
    const auto sinks = client.sinks();
    // A failed listing or a sink that has gone leaves the old output latency in place. Neither is
    // a reason to rebuild here; that is decided in rebuild_reason.
    if (!sinks) return;
    const auto sink = std::find_if(sinks->begin(), sinks->end(),
                                   [&](const SinkInfo& s) { return s.index == resolved.latency_sink; });
    if (sink != sinks->end()) shared.output_latency_ns.store(sink->latency_us * 1000, relaxed);
}

// Why a running capture has to be rebuilt, if it has to.
std::optional<std::string> rebuild_reason(Client& client, const status::CaptureConfig& config,
                                          const Resolved& resolved, const RecordSession& session) {
    // Asked first, since the session's own end needs no query to the server.
    if (session.ended()) return *session.ended();
    if (resolved.followed_sink) {
        const auto now = client.default_sink();
        // No answer counts as a change as well. The rebuild that follows resolves the target again
        // and reports an error if there really is no default.
        if (!now || *now != *resolved.followed_sink) return "the default output device changed";
    }
    if (const auto* processes = std::get_if<status::target::Processes>(&config.target)) {
        const auto sinks = client.sinks();
        const auto inputs = client.sink_inputs();
        // Unlike the default check, a listing that fails here changes nothing, and the comparison
        // waits for the next check.
        if (sinks && inputs) {
            std::vector<std::uint32_t> now;
            for (const auto& input :
                 process_streams(*inputs, *sinks, processes->pids, config.exclude_devices)) {
                now.push_back(input.index);
            }
            // Streams are compared by index and order, so a start or an end both count: going from
            // {5, 9} to {5} or to {5, 9, 12} rebuilds. When none is left, the next resolve fails
            // and run keeps trying.
            if (now != resolved.sink_inputs) return "the set of captured streams changed";
        }
    }
    return std::nullopt;
}

}  // namespace

void run(status::CaptureConfig config, ring::ReferenceSink sink_in, std::shared_ptr<ring::Shared> shared,
         const std::atomic<bool>& stop) {
    constexpr auto relaxed = std::memory_order_relaxed;
    // Optional because the sink is away while a session records. At the top of each round it must
    // hold a value, so every path back there has to put it back first.
    std::optional<ring::ReferenceSink> sink(std::move(sink_in));
    shared->update_meta(ring::meta_change::SystemSession{kPulseBackend, config.exclude_devices});
    // There is no permission system for recording a monitor on Linux.
    shared->permission.store(static_cast<std::uint8_t>(status::PermissionState::Granted), relaxed);

    std::unique_ptr<Client> client;
    bool ran_before = false;
    const auto fail = [&](std::string message) {
        shared->update_meta(ring::meta_change::ReplaceMessage{std::move(message)});
        shared->set_state(CaptureState::Failed);
    };

    while (!stop.load()) {
        // The connection is kept across rebuilds and failed attempts, and replaced only when it is
        // no longer ready. No session exists at this point, so none can still be using the old
        // one.
        if (!client || !client->ready()) {
            client.reset();
            auto connected = Client::connect(kConnectLimit);
            if (!connected) {
                fail(fmt::format("cannot reach the sound server: {}", connected.error()));
                // There is no client to run here, hence the null pointer and the plain wait.
                if (!nap(nullptr, kFailurePause, stop)) break;
                continue;
            }
            client = std::move(*connected);
        }

        auto resolved = resolve(*client, config);
        if (!resolved) {
            fail(resolved.error());
            if (!nap(client.get(), kFailurePause, stop)) break;
            continue;
        }

        shared->set_state(CaptureState::Starting);
        // Tells a later recording apart from the one before it. Failed starts before the first
        // success leave no mark, because ran_before is set only once a session runs.
        if (ran_before) sink->set_discontinuity();
        auto started = RecordSession::start(*client, resolved->streams, resolved->rate, config.buffer_frames,
                                            *std::move(sink), *shared);
        // The value has been moved into start; this drops the empty shell so that the optional
        // shows the sink is gone.
        sink.reset();
        if (auto* failure = std::get_if<StartFailure>(&started)) {
            // A failed start hands the sink back, and the next attempt needs it.
            sink.emplace(std::move(failure->sink));
            vlmx::log::warn(kLog, "system audio tap failed: {}", failure->message);
            fail(std::move(failure->message));
            if (!nap(client.get(), kFailurePause, stop)) break;
            continue;
        }
        std::unique_ptr<RecordSession> session = std::move(std::get<std::unique_ptr<RecordSession>>(started));
        ran_before = true;
        shared->input_latency_ns.store(session->latency_ns(), relaxed);
        shared->output_latency_ns.store(resolved->output_latency_ns, relaxed);
        shared->buffer_frames.store(session->fragment_frames(), relaxed);
        shared->own_process_excluded.store(false, relaxed);
        shared->update_meta(ring::meta_change::SetSource{resolved->source});
        // An empty text clears the message of an earlier failure. The notice appears only for
        // monitor recordings, since process targets record chosen streams and not a whole output.
        shared->update_meta(
            ring::meta_change::ReplaceMessage{config.exclude_self && resolved->may_include_own_process
                                                  ? "the sound server cannot leave our own process out of a "
                                                    "monitor; it is captured if it plays "
                                                    "to this output"
                                                  : ""});
        shared->set_state(CaptureState::Running);

        std::optional<std::string> reason;
        auto last_check = Clock::now();
        bool stopped = false;
        while (!reason) {
            if (!nap(client.get(), kWatchStep, stop)) {
                stopped = true;
                break;
            }
            // Checked after every step and not just with the slower checks, so no query is sent
            // over a dead connection. The next round then connects again.
            if (!client->ready()) {
                reason = "the sound server connection broke";
                break;
            }
            if (Clock::now() - last_check >= kCheckEvery) {
                reason = rebuild_reason(*client, config, *resolved, *session);
                if (!reason) refresh_latencies(*client, *resolved, *session, *shared);
                // Read again after the queries, which can take a while, so a full interval passes
                // before the next check.
                last_check = Clock::now();
            }
        }
        // The sink is taken out before the session is destroyed, also on a stop. The session goes
        // before the next round can replace the client it was started on.
        sink.emplace(std::move(*session).into_sink());
        session.reset();
        if (stopped) break;
        vlmx::log::info(kLog, "system audio tap rebuilt: {}", *reason);
        shared->rebuilds.fetch_add(1, relaxed);
    }
    // Releasing the sink tells the reader that nothing more comes.
    sink.reset();
    // Released only now, after the last session has gone.
    client.reset();
    shared->set_state(CaptureState::Stopped);
}

}  // namespace system_audio_capture::pulse
