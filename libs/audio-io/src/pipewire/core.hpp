// One connection to the PipeWire daemon through its own interface: a
// pw_thread_loop thread ("vlmx-pipewire") that runs the registry and stream
// state events, the nodes the registry announces, and the default devices
// of the "default" metadata. Stream data runs in the context's data loop, a
// separate real-time thread.
//
// Threads: open and the destructor are for control threads; hold a Lock
// around every other call and any libpipewire call on the core. Never drop
// the last reference on the loop thread.
#pragma once
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audio_io::pipewire {

// A node of media class Audio/Sink or Audio/Source as the registry shows it.
struct NodeRecord {
    std::uint32_t id = 0;
    std::string name;         // node.name
    std::string description;  // node.description (may be empty)
    bool is_sink = false;
    std::uint16_t channels = 0;  // audio.channels; 0 when the node does not say
};

// Told, on the loop thread, about the loss of what a stream runs on.
class LossListener {
public:
    virtual void on_node_removed(std::uint32_t id) noexcept = 0;
    virtual void on_connection_lost() noexcept = 0;

protected:
    ~LossListener() = default;
};

// Whether a PipeWire daemon accepts connections where this process's
// clients would look for it (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR,
// XDG_RUNTIME_DIR). Cheap: one socket connection, nothing spoken.
bool daemon_answers();

// Whether a PipeWire daemon answers and carries sound: its registry shows at
// least one Audio/Sink or Audio/Source node. A daemon that runs only for
// screen sharing, beside a PulseAudio server that has the sound devices,
// shows none.
bool serves_audio(std::chrono::milliseconds timeout);

class Core {
public:
    // Connects and waits (at most `timeout`) until the registry has shown
    // every node and the default devices are known.
    static std::expected<std::shared_ptr<Core>, std::string> open(std::chrono::milliseconds timeout);
    // The connection a held device still uses, brought up to date with one
    // round trip, or else a new one: the streams of one process then share
    // one data loop, which wakes once per graph cycle for all of them.
    static std::expected<std::shared_ptr<Core>, std::string> shared(std::chrono::milliseconds timeout);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    class Lock {
    public:
        explicit Lock(Core& c) : loop_(c.loop_) { pw_thread_loop_lock(loop_); }
        ~Lock() { pw_thread_loop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };

    pw_core* core() const { return core_; }
    pw_thread_loop* loop() const { return loop_; }

    // With the lock held: waits until `done()` or `limit`; answers done().
    // Every event of this layer signals the loop.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // With the lock held: a round trip to the daemon, so that everything it
    // sent before has been handled.
    bool sync(std::chrono::milliseconds limit);

    // With the lock held.
    bool ready() const { return !lost_; }
    const std::string& error_text() const { return error_; }
    std::vector<NodeRecord> nodes(bool sinks) const;  // in the registry's order
    std::optional<NodeRecord> node(bool sink, const std::string& name) const;
    std::optional<std::string> default_name(bool sink) const;

    // With the lock held: gives the data loop, which runs every stream's
    // process callback, real-time priority (once; a refusal is logged).
    void promote_data_loop();

    // With the lock held.
    void add_listener(LossListener* listener);
    void remove_listener(LossListener* listener);

private:
    Core() = default;
    static void on_global(void* self, std::uint32_t id, std::uint32_t permissions, const char* type,
                          std::uint32_t version, const spa_dict* props) noexcept;
    static void on_global_remove(void* self, std::uint32_t id) noexcept;
    static void on_core_done(void* self, std::uint32_t id, int seq) noexcept;
    static void on_core_error(void* self, std::uint32_t id, int seq, int res, const char* message) noexcept;
    static void on_node_info(void* self, const pw_node_info* info) noexcept;
    static int on_metadata(void* self, std::uint32_t subject, const char* key, const char* type,
                           const char* value) noexcept;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_metadata* metadata_ = nullptr;
    spa_hook core_listener_{};
    spa_hook registry_listener_{};
    spa_hook metadata_listener_{};
    int last_done_ = -1;
    bool lost_ = false;
    bool promoted_ = false;
    std::string error_;
    std::map<std::uint32_t, NodeRecord> nodes_;
    // A node's global shows only some of its properties; its channel count
    // comes with the node's own info, through a proxy bound for that.
    struct NodeProxy {
        Core* owner = nullptr;
        std::uint32_t id = 0;
        pw_node* proxy = nullptr;
        spa_hook listener{};
    };
    std::map<std::uint32_t, std::unique_ptr<NodeProxy>> proxies_;
    void drop_proxy(std::uint32_t id);
    std::optional<std::uint32_t> metadata_id_;
    std::optional<std::string> default_sink_;
    std::optional<std::string> default_source_;
    std::vector<LossListener*> listeners_;
};

}  // namespace audio_io::pipewire
