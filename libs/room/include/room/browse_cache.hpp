// What the room browser knows of the services on the network, record by
// record, and the one-shot queries that complete and refresh it. Every
// record lives as long as its TTL says: at 80, 85, 90 and 95 % of it (plus up
// to 2 % of jitter) the record is asked for again, at 100 % it is forgotten,
// so a host that vanished without a goodbye drops out. The cache is bounded
// per sender and in all; when it is full, a newcomer may only take the place
// of a service that has not answered for a while. The browser's thread only.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "room/discovery.hpp"
#include "room/mdns.hpp"

namespace room::discovery {

// A service resolved to an address (or changed since), or gone.
struct BrowseEvent {
    std::string full_name;
    bool gone = false;
    std::uint16_t port = 0;
    TxtPairs txt;
    std::vector<IpAddress> addresses;
    friend bool operator==(const BrowseEvent&, const BrowseEvent&) = default;
};

class BrowseCache {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kMaxEntries = 256;            // services, and host names, in all
    static constexpr std::size_t kMaxPerSender = 16;           // services, and host names, from one address
    static constexpr std::size_t kMaxAddresses = 16;           // per host name
    static constexpr auto kRecent = std::chrono::seconds(10);  // a service heard this recently stays
    static constexpr auto kResolveRetry = std::chrono::seconds(1);

    explicit BrowseCache(mdns::Name service, std::uint32_t seed = std::random_device{}());

    // The records of one response from `sender`, received at `now`.
    void take(const std::vector<const mdns::Record*>& records, const IpAddress& sender,
              Clock::time_point now);
    // Forgets what expired, then gives the questions due now: what a service
    // still lacks (again after kResolveRetry), and the refreshes of records
    // near their end.
    std::vector<mdns::Question> due(Clock::time_point now);
    // What resolved, changed or went since the previous call.
    std::vector<BrowseEvent> events();

    std::size_t services() const { return instances_.size(); }
    std::size_t host_names() const { return hosts_.size(); }

private:
    struct Lifetime {
        Clock::time_point received{};
        std::chrono::milliseconds ttl{0};
        int refreshes = 0;  // of the four
        double jitter = 0.0;
        Clock::time_point expires() const { return received + ttl; }
    };
    template <typename T>
    struct Held {
        T value;
        Lifetime life;
    };
    struct Instance {
        mdns::Name name;
        IpAddress sender;
        Clock::time_point heard{};
        std::optional<Lifetime> ptr;
        std::optional<Held<mdns::Srv>> srv;
        std::optional<Held<mdns::Txt>> txt;
        std::optional<BrowseEvent> reported;
        std::optional<Clock::time_point> asked;
    };
    struct Host {
        IpAddress sender;
        std::vector<Held<IpAddress>> addresses;
    };

    void take_one(const mdns::Record& r, const IpAddress& sender, Clock::time_point now);
    void take_address(const mdns::Record& r, const IpAddress& ip, const IpAddress& sender,
                      Clock::time_point now);
    Instance* instance(const mdns::Name& name, const IpAddress& sender, Clock::time_point now);
    Host* host(const mdns::Name& name, const IpAddress& sender);
    Lifetime lifetime(std::uint32_t ttl, Clock::time_point now);
    void expire(Clock::time_point now);
    // Tells that a reported service is gone.
    void went(Instance& inst);
    void refresh(const mdns::Name& name, std::uint16_t type, Lifetime& life, Clock::time_point now,
                 std::vector<mdns::Question>& out);
    void report(Clock::time_point now, std::vector<mdns::Question>& out);

    const mdns::Name service_;
    std::map<std::string, Instance> instances_;
    std::map<std::string, Host> hosts_;
    std::vector<std::string> flushed_;  // names and families flushed by the current response
    std::vector<BrowseEvent> events_;
    std::mt19937 random_;
};

}  // namespace room::discovery
