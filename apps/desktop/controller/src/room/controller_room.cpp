// The controller's room operations: host, join, leave, remove a member,
// switch the mode, list the rooms on the network and report the room. A room
// runs inside the engine, so every change restarts processing with or
// without a room and waits until it runs or fails.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "controller/core/controller.hpp"
#include "controller/room/discovery.hpp"
#include "controller/room/roomctl.hpp"
#include "controller/status/map.hpp"
#include "controller/status/texts.hpp"
#include "room/secret.hpp"
#include "session/engine_glue.hpp"
#include "session/join_target.hpp"

namespace controller {

namespace rs = session::room_settings;

namespace {

// At one look every 20 ms, a start is polled at most about 1500 times before the 30 seconds are
// over.
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStartPoll = std::chrono::milliseconds(20);

// The processing thread takes a mode switch on its next pass: until its
// status shows the new mode, an answer built from it would show the old one.
void wait_for_room_mode(EngineHandle& engine, api::RoomMode mode) {
    constexpr auto kModeWait = std::chrono::seconds(1);
    constexpr auto kModePoll = std::chrono::milliseconds(2);
    const auto deadline = std::chrono::steady_clock::now() + kModeWait;
    for (;;) {
        const auto room = engine.status().room;
        // A room that has closed ends the wait as well, since its mode can no longer change.
        if (!room || room->mode == static_cast<std::uint8_t>(mode)) return;
        // Running out of time is not an error: the caller goes on, and its answer may then still
        // show the old mode.
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(kModePoll);
    }
}

// A name made only of spaces counts as empty and gives way to the fallback.
std::string display_name_of(const rs::RoomSettings& room, const std::string& fallback) {
    auto trimmed = roomctl::trim_unicode_space(room.display_name);
    return trimmed.empty() ? fallback : trimmed;
}

}  // namespace

std::string Controller::default_display_name() {
    return config_.simulate ? "Simulated laptop" : roomctl::computer_name();
}

// Checks the name, picks an address to listen on, builds the room's configuration and restarts the
// engine with it. room_mutex_ is held throughout, including the wait for the engine, so hosting,
// joining and leaving run one after another.
std::expected<api::RoomStatus, std::string> Controller::room_host_start(std::optional<std::string> name,
                                                                        api::RoomMode mode) {
    if (!config_.rooms) return std::unexpected(std::string(kRoomsUnavailable));
    std::lock_guard room_lock(room_mutex_);
    auto valid = roomctl::validate_room_name(name ? std::optional<std::string_view>(*name) : std::nullopt);
    if (!valid) return std::unexpected(valid.error());
    rs::RoomSettings room;
    {
        std::lock_guard lock(state_mutex_);
        room = state_.settings.room;
    }
    // Changes the local copy only; the stored settings are not touched here.
    room.mode = static_cast<rs::RoomModeSetting>(mode);
    const auto fallback = default_display_name();
    std::optional<rs::SocketAddress> bind;
    if (config_.simulate) {
        // Loopback keeps a simulated room off the network, and port 0 lets the system pick a free
        // port, so several can run side by side.
        bind = rs::SocketAddress{rs::Ipv4{{127, 0, 0, 1}}, 0, 0};
    } else if (auto lan = rs::detect_lan_ip()) {
        bind = rs::SocketAddress{*lan, rs::kDefaultRoomPort, 0};
    } else {
        return std::unexpected(
            "This computer has no address on a local network (Wi-Fi or Ethernet), so a room cannot be "
            "hosted. "
            "Connect to the network and try again.");
    }
    // The glue takes another address type, so the address is converted through its text. The
    // dereference relies on to_string giving text that parse accepts.
    auto built = session::engine_glue::host_room_config(
        room, fallback, *room::secret::SocketAddress::parse(bind->to_string()));
    if (!built) return std::unexpected(session_error_text(built.error()));
    RoomLaunch launch;
    launch.config = std::move(built->first);
    launch.brief.display_name = display_name_of(room, fallback);
    // When no room name was given, the room is called after its host's display name.
    launch.brief.room_name = valid->value_or(launch.brief.display_name);
    launch.brief.mode = mode;
    launch.brief.role = api::RoomRole::Host;
    launch.config.room_name = launch.brief.room_name;
    // A simulated room listens on loopback only, so there is nothing to announce to others.
    launch.config.announce = !config_.simulate;
    if (auto restarted = restart_with_room(std::move(launch)); !restarted)
        return std::unexpected(restarted.error());
    // The engine was running a moment ago but may have ended since, so a missing status is
    // reported rather than assumed impossible.
    auto status = room_status();
    if (!status) return std::unexpected("The room did not start.");
    return *status;
}

// The host's address comes from the code or the explicit address if they hold one. Otherwise the
// network is searched, and the result is used only if exactly one room answers. The rest follows
// the path of hosting: build a configuration, restart, report.
std::expected<api::RoomStatus, std::string> Controller::room_join(std::string_view code,
                                                                  std::optional<std::string> host_address) {
    if (!config_.rooms) return std::unexpected(std::string(kRoomsUnavailable));
    std::lock_guard room_lock(room_mutex_);
    auto target = rs::parse_join_target(
        code, host_address ? std::optional<std::string_view>(*host_address) : std::nullopt);
    if (!target) return std::unexpected(session_error_text(target.error()));
    if (!target->host) {
        // Called with room_mutex_ held; discover_rooms does not take that lock itself.
        auto found = discover_rooms();
        if (!found) return std::unexpected(found.error());
        if (found->empty())
            return std::unexpected(
                "No room was found on this network. Check that the host has started the room and is on the "
                "same "
                "network, or enter the host's address.");
        if (found->size() > 1)
            return std::unexpected(
                "More than one room was found. Choose the room from the list, or enter the host's address.");
        // The one room found is taken as the one meant; its address becomes the target's.
        auto address = room::secret::SocketAddress::parse(found->front().address);
        if (!address)
            return std::unexpected("The room found has no usable address. Enter the host's address.");
        target->host = *address;
    }
    rs::RoomSettings room;
    {
        std::lock_guard lock(state_mutex_);
        room = state_.settings.room;
    }
    const auto fallback = default_display_name();
    // The target's address is turned into the settings' address type through its text, and the
    // address to bind is chosen to suit that host.
    const auto host = rs::parse_socket_address(target->host->to_string());
    if (!host) return std::unexpected("The room found has no usable address. Enter the host's address.");
    auto bind = roomctl::member_bind(config_.simulate, *host);
    if (!bind) return std::unexpected(bind.error());
    auto built = session::engine_glue::member_room_config(
        room, fallback, *target, *room::secret::SocketAddress::parse(bind->to_string()));
    if (!built) return std::unexpected(session_error_text(built.error()));
    RoomLaunch launch;
    launch.config = std::move(*built);
    launch.brief.display_name = display_name_of(room, fallback);
    // Left empty because neither the code path nor the settings supply the room's name to a
    // member.
    launch.brief.room_name = std::string();
    // Comes from the member's own settings; once the engine runs, room_status reports the mode the
    // engine gives.
    launch.brief.mode = static_cast<api::RoomMode>(room.mode);
    launch.brief.role = api::RoomRole::Member;
    if (auto restarted = restart_with_room(std::move(launch)); !restarted)
        return std::unexpected(restarted.error());
    auto status = room_status();
    if (!status) return std::unexpected("The room did not start.");
    return *status;
}

// Stops what is running, starts again with the given room, or without one for nullopt, and blocks
// until the engine runs, fails, is stopped or the deadline passes. The callers hold room_mutex_,
// but state_mutex_ must be free, as it is taken again on each pass.
std::expected<void, std::string> Controller::restart_with_room(std::optional<RoomLaunch> launch) {
    api::EngineState state;
    {
        std::lock_guard lock(state_mutex_);
        state = state_.state;
    }
    // The result is dropped on purpose: whether the restart worked is decided by start_with and
    // the loop below.
    if (state == api::EngineState::Starting || state == api::EngineState::Running) (void)stop_impl(false);
    if (auto started = start_with(std::move(launch)); !started) return std::unexpected(started.error());
    sink_->app_state(app_state());
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    for (;;) {
        std::optional<std::string> failure;
        {
            // State and failure are read under one lock, so the text belongs to the state it is
            // reported with.
            std::lock_guard lock(state_mutex_);
            state = state_.state;
            failure = state_.failure;
        }
        switch (state) {
            case api::EngineState::Starting:
                if (std::chrono::steady_clock::now() >= deadline)
                    return std::unexpected("The audio engine took too long to start.");
                std::this_thread::sleep_for(kStartPoll);
                // Continues the for loop, not the switch; it is the only case that does not
                // return.
                continue;
            case api::EngineState::Stopped:
                // Seen when something else stops the engine between two polls.
                return std::unexpected("The engine was stopped while the room was starting.");
            case api::EngineState::Running:
                sink_->status(status_event());
                refresh_tray();
                return {};
            case api::EngineState::Failed:
                sink_->app_state(app_state());
                return std::unexpected(failure.value_or("The audio engine did not start."));
        }
    }
}

// Without a room this succeeds and leaves the engine alone, so plain processing is not
// interrupted. A room that is still starting counts as one to leave.
std::expected<void, std::string> Controller::room_leave() {
    std::lock_guard room_lock(room_mutex_);
    bool in_room = false;
    {
        std::lock_guard lock(state_mutex_);
        in_room = (state_.state == api::EngineState::Starting || state_.state == api::EngineState::Running) &&
                  state_.settings.room.role != rs::RoomRoleSetting::None;
    }
    if (!in_room) return {};
    return restart_with_room(std::nullopt);
}

// Gives the engine only while it runs a room as host. The action completes the error sentence, for
// example "Only the host of a room can remove a member."
std::expected<std::shared_ptr<EngineHandle>, std::string> Controller::host_engine(std::string_view action) {
    std::shared_ptr<EngineHandle> engine;
    {
        std::lock_guard lock(state_mutex_);
        if (state_.state == api::EngineState::Running && state_.session) engine = state_.session->engine;
    }
    if (engine) {
        // Asked after state_mutex_ is released; the shared pointer keeps the engine valid until
        // then and for the caller.
        const auto room = engine->status().room;
        if (room && status::map_room_role(room->role) == api::RoomRole::Host) return engine;
    }
    return std::unexpected(fmt::format("Only the host of a room can {}.", action));
}

std::expected<api::RoomStatus, std::string> Controller::room_kick(std::uint32_t id) {
    auto engine = host_engine("remove a member");
    if (!engine) return std::unexpected(engine.error());
    if (id == 0) return std::unexpected("The host cannot be removed from its own room.");
    const auto room = (*engine)->status().room;
    // The lookup gives a clear answer for a member who has already left, instead of passing a
    // stale id to the engine.
    const bool listed =
        room && std::ranges::any_of(room->members, [&](const auto& m) { return m.id == id && !m.is_host; });
    // The engine takes the id as 8 bits: without the limit, 257 would be cut to 1 and could remove
    // another member.
    if (!listed || id >= 256)
        return std::unexpected("That member is not in the room (they may have left already).");
    if (auto removed = (*engine)->room_remove_member(static_cast<std::uint8_t>(id)); !removed)
        return std::unexpected(fmt::format("Could not remove the member: {}", removed.error().message()));
    sink_->status(status_event());
    auto status = room_status();
    if (!status) return std::unexpected("The room is closed.");
    return *status;
}

// Unlike hosting, joining and leaving, this switches the running engine without a restart. The
// inner scope releases lifecycle_mutex_ before the events are sent.
std::expected<api::RoomStatus, std::string> Controller::room_set_mode(api::RoomMode mode) {
    {
        std::lock_guard life(lifecycle_mutex_);
        auto engine = host_engine("change its mode");
        if (!engine) return std::unexpected(engine.error());
        const auto setting = static_cast<rs::RoomModeSetting>(mode);
        auto applied = (*engine)->room_set_mode(setting);
        if (!applied) return std::unexpected(session_error_text(applied.error()));
        // Waits only when the engine answers true, so that the status built below shows the new
        // mode.
        if (*applied) wait_for_room_mode(**engine, mode);
        session::settings::Settings copy;
        {
            std::lock_guard lock(state_mutex_);
            state_.settings.room.mode = setting;
            // The engine already has this mode, so the applied settings follow; otherwise they
            // would differ from the current ones over a change already made.
            if (state_.applied) state_.applied->room.mode = setting;
            copy = state_.settings;
        }
        // Saves a copy taken under the lock, so state_mutex_ is not held while saving.
        saver_->mark(copy);
    }
    sink_->app_state(app_state());
    sink_->status(status_event());
    refresh_tray();
    auto status = room_status();
    if (!status) return std::unexpected("The room is closed.");
    return *status;
}

// While starting, the answer comes from the stored launch data, since there may be no engine to
// ask yet. While running it comes from the engine, asked outside state_mutex_. Other states have
// no room.
std::optional<api::RoomStatus> Controller::room_status() {
    std::shared_ptr<EngineHandle> engine;
    {
        std::lock_guard lock(state_mutex_);
        switch (state_.state) {
            case api::EngineState::Starting:
                if (state_.room) return roomctl::starting_status(*state_.room);
                return std::nullopt;
            case api::EngineState::Running:
                if (state_.session) engine = state_.session->engine;
                break;
            default:
                return std::nullopt;
        }
    }
    if (!engine) return std::nullopt;
    const auto room = engine->status().room;
    if (!room) return std::nullopt;
    return status::map_room(*room);
}

std::expected<std::vector<api::FoundRoom>, std::string> Controller::discover_rooms() {
    if (!config_.rooms) return std::unexpected(std::string(kRoomsUnavailable));
    if (config_.simulate) return roomctl::simulated_rooms();
    std::optional<std::string> own;
    // A host would find its own room in the search, so its address is noted first and filtered out
    // of the results.
    if (auto status = room_status(); status && status->role == api::RoomRole::Host)
        own = status->host_address;
    // Blocks the calling thread for the search, which is given three seconds; a simulated run has
    // returned before this.
    auto found = roomctl::discover_real(std::chrono::seconds(3));
    if (!found) return std::unexpected(found.error());
    if (own) std::erase_if(*found, [&](const api::FoundRoom& r) { return r.address == *own; });
    return found;
}

// Keeps the last host's address in the settings. Text that does not parse and addresses outside
// the local network are ignored.
void Controller::remember_room_host(const std::string& address) {
    const auto parsed = session::room_settings::parse_socket_address(address);
    if (!parsed || !session::room_settings::is_lan_address(parsed->ip)) return;
    const auto text = parsed->to_string();
    session::settings::Settings copy;
    {
        std::lock_guard lock(state_mutex_);
        // Compares the normalised text, so the same address written differently causes no new save
        // and no event.
        if (state_.settings.room.last_host_address == text) return;
        state_.settings.room.last_host_address = text;
        // The applied and pending copies get the address too, so that the three sets of settings
        // do not disagree about it.
        if (state_.applied) state_.applied->room.last_host_address = text;
        if (state_.pending) state_.pending->room.last_host_address = text;
        copy = state_.settings;
    }
    saver_->mark(copy);
    sink_->app_state(app_state());
}

}  // namespace controller
