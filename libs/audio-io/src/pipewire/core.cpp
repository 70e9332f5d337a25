/*
 * Keeps a connection to the PipeWire daemon and a live list of its audio sinks, sources and
 * default devices. A thread loop runs the static on_ callbacks, which update the lists and signal
 * the loop; wait_until() sleeps on that signal, and sync() uses it to wait for the daemon's
 * answer. Everything the callbacks touch is guarded by the loop's lock, so other threads hold a
 * Core::Lock while they use a Core. shared() hands out one connection for as long as somebody
 * holds it and it still answers.
 */
#include "core.hpp"

#include <spa/utils/json.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <vlmx/contract.hpp>
#include <vlmx/thread_name.hpp>

#include "audio_io/realtime.hpp"

namespace audio_io::pipewire {
namespace {

constexpr std::string_view kSinkClass = "Audio/Sink";
// Nodes of other classes, such as the streams of playing programs, are left out of the list.
constexpr std::string_view kSourceClasses[] = {"Audio/Source", "Audio/Source/Virtual"};

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Where libpipewire's own clients look for the daemon's socket.
std::string socket_path() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    // A variable that is set but empty counts as unset. With only XDG_RUNTIME_DIR=/run/user/1000
    // set, the result is /run/user/1000/pipewire-0. With no directory at all it is empty, which
    // daemon_answers takes as no daemon.
    const std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    if (name.starts_with('/')) return name;
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
        const char* dir = std::getenv(variable);
        if (dir != nullptr && *dir != '\0') return fmt::format("{}/{}", dir, name);
    }
    return {};
}

// The view points into the dictionary, so a caller that keeps the value must copy it. A missing
// key and a missing dictionary both give an empty view.
std::string_view property(const spa_dict* props, const char* key) {
    const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return value != nullptr ? std::string_view(value) : std::string_view{};
}

// The "name" of a default-device value such as {"name":"speakers"}.
std::optional<std::string> name_in_json(const char* value) {
    if (value == nullptr) return std::nullopt;
    spa_json outer;
    spa_json object;
    spa_json_init(&outer, value, std::strlen(value));
    if (spa_json_enter_object(&outer, &object) <= 0) return std::nullopt;
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        char text[1024];
        if (std::strcmp(key, "name") == 0) {
            if (spa_json_get_string(&object, text, sizeof text) > 0) return std::string(text);
            return std::nullopt;
        }
        const char* skipped = nullptr;
        // Steps over the value of another key, which the next round would otherwise read as a key.
        if (spa_json_next(&object, &skipped) <= 0) break;
    }
    return std::nullopt;
}

}  // namespace

// Only connects and hangs up, without libpipewire, so it is a cheap test before a real connection
// is made.
bool daemon_answers() {
    const std::string path = socket_path();
    sockaddr_un address{};
    // The path must be shorter than the field, which leaves at least one byte of the zeroed
    // address as its terminator.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

// A daemon can run without any audio device, so an answer alone is not enough: at least one sink
// or source must be listed.
bool serves_audio(std::chrono::milliseconds timeout) {
    if (!daemon_answers()) return false;
    const auto core = Core::shared(timeout);
    if (!core) return false;
    // Declared after core, so the lock is released before the last reference can go and destroy
    // the loop.
    Core::Lock lock(**core);
    return !(*core)->nodes(true).empty() || !(*core)->nodes(false).empty();
}

std::expected<std::shared_ptr<Core>, std::string> Core::open(std::chrono::milliseconds timeout) {
    init_once();
    std::shared_ptr<Core> c(new Core());
    c->loop_ = pw_thread_loop_new("vlmx-pipewire", nullptr);
    if (c->loop_ == nullptr) return std::unexpected(std::string("could not create the PipeWire loop"));
    c->context_ = pw_context_new(pw_thread_loop_get_loop(c->loop_), nullptr, 0);
    if (c->context_ == nullptr) return std::unexpected(std::string("could not create a PipeWire context"));
    if (pw_thread_loop_start(c->loop_) < 0)
        return std::unexpected(std::string("could not start the PipeWire loop"));

    // The loop thread is running now, so the calls below need its lock. As it is declared after c,
    // an early return unlocks before ~Core stops the loop, which must not happen with the lock
    // held.
    Lock lock(*c);
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "Vellumix", nullptr);
    c->core_ = pw_context_connect(c->context_, props, 0);
    if (c->core_ == nullptr) {
        return std::unexpected(
            fmt::format("could not connect to the PipeWire daemon: {}", std::strerror(errno)));
    }
    // Static because PipeWire keeps the pointer to the table and does not copy it; the same holds
    // for the other event tables.
    static const pw_core_events core_events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &Core::on_core_done;
        e.error = &Core::on_core_error;
        return e;
    }();
    pw_core_add_listener(c->core_, &c->core_listener_, &core_events, c.get());
    c->registry_ = pw_core_get_registry(c->core_, PW_VERSION_REGISTRY, 0);
    if (c->registry_ == nullptr) return std::unexpected(std::string("could not read the PipeWire registry"));
    static const pw_registry_events registry_events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &Core::on_global;
        e.global_remove = &Core::on_global_remove;
        return e;
    }();
    pw_registry_add_listener(c->registry_, &c->registry_listener_, &registry_events, c.get());
    // The first round trip brings every global, the second the metadata's
    // properties once it is bound.
    if (!c->sync(timeout) || !c->sync(timeout)) {
        // The timeout applies to each round trip, so both together can take nearly twice as long.
        return std::unexpected(c->lost_
                                   ? fmt::format("could not connect to the PipeWire daemon: {}", c->error_)
                                   : fmt::format("could not connect to the PipeWire daemon: no answer "
                                                 "within {} ms",
                                                 timeout.count()));
    }
    return c;
}

// The mutex is held throughout, so two callers at once cannot open two connections. A connection
// that no longer answers is replaced for new callers, while those who hold the old one keep it.
// The weak pointer lets the connection close with its last user.
std::expected<std::shared_ptr<Core>, std::string> Core::shared(std::chrono::milliseconds timeout) {
    static std::mutex mutex;
    static std::weak_ptr<Core> last;
    std::lock_guard guard(mutex);
    if (auto held = last.lock()) {
        Lock lock(*held);
        if (held->sync(timeout)) return held;
    }
    auto opened = open(timeout);
    if (opened) last = *opened;
    return opened;
}

// Also cleans up after an open() that failed half way, hence the null checks.
Core::~Core() {
    if (loop_ == nullptr) return;
    // Stopping the loop joins its thread, which that thread cannot do to itself.
    VLMX_CHECK(!pw_thread_loop_in_thread(loop_), "a PipeWire connection was dropped on its own loop");
    pw_thread_loop_lock(loop_);
    // The proxies belong to the core connection and have to go before it is disconnected. Each
    // listener is removed first, so no event reaches an object that is being torn down.
    if (metadata_ != nullptr) {
        spa_hook_remove(&metadata_listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
    }
    while (!proxies_.empty()) drop_proxy(proxies_.begin()->first);
    if (registry_ != nullptr) {
        spa_hook_remove(&registry_listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_ != nullptr) {
        spa_hook_remove(&core_listener_);
        pw_core_disconnect(core_);
    }
    pw_thread_loop_unlock(loop_);
    // Done without the lock, which the loop thread needs in order to finish. The context goes only
    // after that thread has stopped using it.
    pw_thread_loop_stop(loop_);
    if (context_ != nullptr) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
}

// Call with the lock held and not on the loop thread: the wait releases the lock while it sleeps
// so that callbacks can run. The deadline is absolute, so signals meant for something else do not
// prolong it.
bool Core::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, std::chrono::nanoseconds(limit).count());
    while (!done()) {
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) break;
    }
    return done();
}

// The daemon answers a sync with the same number once it has handled what was sent before it, so a
// match means that earlier replies have arrived too. A lost connection ends the wait early.
bool Core::sync(std::chrono::milliseconds limit) {
    if (lost_) return false;
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    return wait_until([&] { return lost_ || last_done_ == seq; }, limit) && !lost_;
}

// Returns copies, which stay valid after the lock is released and the list changes.
std::vector<NodeRecord> Core::nodes(bool sinks) const {
    std::vector<NodeRecord> out;
    for (const auto& [id, node] : nodes_) {
        if (node.is_sink == sinks) out.push_back(node);
    }
    return out;
}

std::optional<NodeRecord> Core::node(bool sink, const std::string& name) const {
    for (const auto& [id, node] : nodes_) {
        if (node.is_sink == sink && node.name == name) return node;
    }
    return std::nullopt;
}

std::optional<std::string> Core::default_name(bool sink) const {
    return sink ? default_sink_ : default_source_;
}

void Core::promote_data_loop() {
    if (promoted_) return;
    // Set before anything can fail, so there is one attempt per connection.
    promoted_ = true;
    pw_data_loop* data = pw_context_get_data_loop(context_);
    if (data == nullptr) return;
    // The function has to run on the data thread, as it names and promotes the thread that calls
    // it. The call does not wait for it, and a refused promotion is ignored.
    pw_loop_invoke(
        pw_data_loop_get_loop(data),
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) -> int {
            // Unnamed, it would carry the name of the thread that made the context.
            vlmx::set_current_thread_name("vlmx-pw-data");
            (void)realtime::promote_io_thread("vlmx-pw-data");
            return 0;
        },
        0, nullptr, 0, false, nullptr);
}

// The pointer is not owned: a listener must be removed before it dies. It must not remove itself
// inside a callback, because the loops there walk listeners_ directly.
void Core::add_listener(LossListener* listener) { listeners_.push_back(listener); }

void Core::remove_listener(LossListener* listener) { std::erase(listeners_, listener); }

void Core::on_global(void* user, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                     const spa_dict* props) noexcept {
    auto* self = static_cast<Core*>(user);
    const std::string_view kind = type != nullptr ? type : "";
    if (kind == PW_TYPE_INTERFACE_Metadata) {
        // Only the first metadata object named "default" is bound, as it carries the default
        // devices.
        if (self->metadata_ != nullptr || property(props, PW_KEY_METADATA_NAME) != "default") return;
        self->metadata_ = static_cast<pw_metadata*>(
            pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (self->metadata_ == nullptr) return;
        self->metadata_id_ = id;
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = &Core::on_metadata;
            return e;
        }();
        pw_metadata_add_listener(self->metadata_, &self->metadata_listener_, &events, self);
        return;
    }
    if (kind != PW_TYPE_INTERFACE_Node) return;
    const std::string_view media_class = property(props, PW_KEY_MEDIA_CLASS);
    const bool sink = media_class == kSinkClass;
    const bool source = std::ranges::find(kSourceClasses, media_class) != std::end(kSourceClasses);
    if (!sink && !source) return;
    NodeRecord r;
    r.id = id;
    r.name = property(props, PW_KEY_NODE_NAME);
    r.description = property(props, PW_KEY_NODE_DESCRIPTION);
    r.is_sink = sink;
    // The record is stored before the node is bound, because on_node_info looks it up to add the
    // channel count. If binding fails, the node stays listed without that count.
    self->nodes_[id] = std::move(r);
    // On the heap, so the address given to the listener stays valid when the pointer moves into
    // proxies_.
    auto proxy = std::make_unique<NodeProxy>();
    proxy->owner = self;
    proxy->id = id;
    proxy->proxy = static_cast<pw_node*>(
        pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (proxy->proxy != nullptr) {
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = &Core::on_node_info;
            return e;
        }();
        pw_node_add_listener(proxy->proxy, &proxy->listener, &events, proxy.get());
        self->proxies_[id] = std::move(proxy);
    }
    pw_thread_loop_signal(self->loop_, false);
}

void Core::on_node_info(void* user, const pw_node_info* info) noexcept {
    auto* proxy = static_cast<NodeProxy*>(user);
    const auto node = proxy->owner->nodes_.find(proxy->id);
    if (info == nullptr || node == proxy->owner->nodes_.end()) return;
    const std::string_view channels = property(info->props, PW_KEY_AUDIO_CHANNELS);
    unsigned n = 0;
    // A missing, malformed or too large count leaves the old value: "2" is stored, "128" is not.
    if (std::from_chars(channels.data(), channels.data() + channels.size(), n).ec == std::errc() && n <= 64)
        node->second.channels = static_cast<std::uint16_t>(n);
    pw_thread_loop_signal(proxy->owner->loop_, false);
}

// An unknown id is ignored, since on_global_remove passes on the ids of all removed globals.
void Core::drop_proxy(std::uint32_t id) {
    const auto found = proxies_.find(id);
    if (found == proxies_.end()) return;
    spa_hook_remove(&found->second->listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(found->second->proxy));
    proxies_.erase(found);
}

void Core::on_global_remove(void* user, std::uint32_t id) noexcept {
    auto* self = static_cast<Core*>(user);
    self->drop_proxy(id);
    // The record is gone before the listeners hear of it, so a lookup from there no longer finds
    // the node. Globals that were never listed raise no notice.
    if (self->nodes_.erase(id) > 0) {
        for (LossListener* l : self->listeners_) l->on_node_removed(id);
    }
    pw_thread_loop_signal(self->loop_, false);
}

void Core::on_core_done(void* user, std::uint32_t id, int seq) noexcept {
    auto* self = static_cast<Core*>(user);
    if (id == PW_ID_CORE) self->last_done_ = seq;
    pw_thread_loop_signal(self->loop_, false);
}

void Core::on_core_error(void* user, std::uint32_t id, int, int res, const char* message) noexcept {
    auto* self = static_cast<Core*>(user);
    // Only a broken socket ends the connection. The daemon also reports on
    // the core what it refused of one object, e.g. "unknown resource" for a
    // message a stream sent while the daemon was removing its node because
    // its device had gone: the other streams live on, and a refused stream
    // reports through its own state.
    if (id == PW_ID_CORE && res == -EPIPE && !self->lost_) {
        // Nothing here clears this again: sync() fails from now on, and shared() opens a new
        // connection. The flag also limits the notice to one per connection.
        self->lost_ = true;
        self->error_ = message != nullptr && *message != '\0' ? message : std::strerror(-res);
        for (LossListener* l : self->listeners_) l->on_connection_lost();
    }
    pw_thread_loop_signal(self->loop_, false);
}

int Core::on_metadata(void* user, std::uint32_t subject, const char* key, const char* type,
                      const char* value) noexcept {
    (void)type;
    auto* self = static_cast<Core*>(user);
    // The system-wide defaults are set on the core's id; properties of other subjects do not
    // matter here.
    if (subject != PW_ID_CORE) return 0;
    const std::string_view k = key != nullptr ? key : "";
    // A null key clears every property.
    if (key == nullptr || k == "default.audio.sink") self->default_sink_ = name_in_json(value);
    // A value of {"name":"speakers"} stores speakers, and a null value, which removes the
    // property, leaves no default.
    if (key == nullptr || k == "default.audio.source") self->default_source_ = name_in_json(value);
    pw_thread_loop_signal(self->loop_, false);
    return 0;
}

}  // namespace audio_io::pipewire
