// The page bridge's rules that need no web view: which windows may call
// which shell plug-in commands, which calls come from the app's own page,
// and the per-view table of event listeners.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge {

// A command name beginning with "plugin:".
bool is_plugin_command(std::string_view name);

// The plug-in commands granted to the windows "main", "popover" and "hud",
// and to nobody else.
bool plugin_granted(std::string_view command, std::string_view label);

// The page shows the app's own origin (the custom scheme, host "localhost").
bool is_app_origin(std::string_view uri);

// The listeners of one web view: each listen answers a new event id; the
// handler is the page's callback handle.
class Listeners {
public:
    std::uint64_t listen(std::string event, std::uint64_t handler);
    void unlisten(std::string_view event, std::uint64_t event_id);
    // (event id, handler) of every listener of `event`, in listen order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> of(std::string_view event) const;
    // A page that loads again forgets its listeners.
    void clear() { by_event_.clear(); }

private:
    std::uint64_t next_id_ = 1;
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>, std::less<>> by_event_;
};

}  // namespace bridge
