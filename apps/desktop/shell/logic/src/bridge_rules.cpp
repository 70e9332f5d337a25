/*
 * Answers the bridge's permission questions by comparing text with fixed lists, and keeps one
 * view's listeners grouped by event name. The permission functions hold no state; Listeners has no
 * lock of its own, so its callers must not use one object from several threads at once.
 */
#include "shell/bridge_rules.hpp"

#include <algorithm>
#include <array>

#include "shell/assets.hpp"

namespace bridge {

bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }

bool plugin_granted(std::string_view command, std::string_view label) {
    static constexpr std::array<std::string_view, 8> grants{
        "plugin:event|listen",    "plugin:event|unlisten",
        "plugin:event|emit",      "plugin:event|emit_to",
        "plugin:window|set_size", "plugin:window|start_dragging",
        "plugin:dialog|open",     "plugin:opener|reveal_item_in_dir",
    };
    static constexpr std::array<std::string_view, 3> labels{"main", "popover", "hud"};
    return std::ranges::find(grants, command) != grants.end() &&
           std::ranges::find(labels, label) != labels.end();
}

bool is_app_origin(std::string_view uri) {
    // "vellumix://localhost" followed by the end, a path, a query or a fragment.
    constexpr std::string_view origin = "vellumix://localhost";
    if (!uri.starts_with(origin)) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}

std::uint64_t Listeners::listen(std::string event, std::uint64_t handler) {
    // Ids are shared by all event names and go on counting after clear(), so a late unlisten from
    // an earlier page cannot hit a newer listener.
    const std::uint64_t id = next_id_++;
    by_event_[std::move(event)].emplace_back(id, handler);
    return id;
}

void Listeners::unlisten(std::string_view event, std::uint64_t event_id) {
    const auto found = by_event_.find(event);
    if (found == by_event_.end()) return;
    std::erase_if(found->second, [&](const auto& entry) { return entry.first == event_id; });
    // Drops the name with its last listener, so the map holds no empty lists.
    if (found->second.empty()) by_event_.erase(found);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Listeners::of(std::string_view event) const {
    const auto found = by_event_.find(event);
    if (found == by_event_.end()) return {};
    return found->second;
}

}  // namespace bridge
