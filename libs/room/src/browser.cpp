#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "mdns_socket.hpp"
#include "responder.hpp"
#include "room/discovery.hpp"
#include "room/mdns.hpp"
#include "vlmx/log.hpp"
#include "vlmx/thread_name.hpp"

namespace room::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFirstRetry = 1000ms;
constexpr auto kLongestRetry = 60000ms;
constexpr auto kResolveRetry = 1000ms;
constexpr std::size_t kMaxEntries = 256;   // services, and host names, kept at most
constexpr std::size_t kMaxAddresses = 16;  // per host name

std::string key_of(const mdns::Name& name) {
    std::string key = mdns::text_of(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// A browse event as collect() sees it; only resolutions are listed.
struct Resolved {
    std::string full_name;
    std::uint16_t port = 0;
    TxtPairs txt;
    std::vector<IpAddress> addresses;
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

struct Instance {
    mdns::Name name;
    std::optional<mdns::Srv> srv;
    std::optional<mdns::Txt> txt;
    std::optional<Resolved> reported;
    Clock::time_point asked{};
};

void upsert(std::vector<IpAddress>& list, const IpAddress& ip, bool remove) {
    const auto it = std::find(list.begin(), list.end(), ip);
    if (remove && it != list.end()) list.erase(it);
    if (!remove && it == list.end()) list.push_back(ip);
}

}  // namespace

class BrowseResponder final : public Responder {
public:
    explicit BrowseResponder(detail::MdnsSocket socket) : socket_(std::move(socket)) {
        thread_ = std::thread([this] { run(); });
    }
    ~BrowseResponder() override {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    // The next resolution, or nothing when `until` passes first.
    std::optional<Resolved> next(Clock::time_point until) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, until, [&] { return !events_.empty(); })) return std::nullopt;
        Resolved e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

private:
    void run() {
        vlmx::set_current_thread_name("vlmx-mdns");
        try {
            serve();
        } catch (const std::exception& e) {
            vlmx::log::error("room::discovery", "the room browser stopped: {}", e.what());
        }
    }

    void ask(std::vector<mdns::Question> questions) {
        mdns::Message query;
        query.questions = std::move(questions);
        socket_.send_multicast(mdns::encode(query));
    }

    void serve() {
        auto retry = kFirstRetry;
        auto next_query = Clock::now();
        std::array<std::uint8_t, mdns::kMaxPacket> buffer{};
        while (!stop_.load()) {
            if (Clock::now() >= next_query) {
                ask({{service_, mdns::kTypePtr, false}});
                next_query = Clock::now() + retry;
                retry = std::min(retry * 2, kLongestRetry);
            }
            sockaddr_storage from{};
            const auto got = socket_.receive(buffer, from, 50);
            if (!got || detail::port_of(from) != detail::kMdnsPort) continue;  // answers come from 5353 only
            const auto message = mdns::decode({buffer.data(), *got});
            if (!message || !message->is_response()) continue;
            flushed_.clear();
            for (const auto* section : {&message->answers, &message->additionals})
                for (const auto& r : *section) take(r);
            settle();
        }
    }

    // Nothing once the cache is full: a flood of made-up services cannot
    // make the browser grow without bound.
    Instance* instance(const mdns::Name& name) {
        const std::string key = key_of(name);
        if (instances_.size() >= kMaxEntries && !instances_.contains(key)) return nullptr;
        auto [it, added] = instances_.try_emplace(key);
        if (added) it->second.name = name;
        return &it->second;
    }

    void take(const mdns::Record& r) {
        const bool goodbye = r.ttl == 0;
        if (const auto* ptr = std::get_if<mdns::Ptr>(&r.data)) {
            if (!mdns::same_name(r.name, service_)) return;
            if (goodbye) {
                instances_.erase(key_of(ptr->target));
            } else {
                (void)instance(ptr->target);
            }
            return;
        }
        const bool ours = r.name.size() == service_.size() + 1 &&
                          mdns::same_name(mdns::Name(r.name.begin() + 1, r.name.end()), service_);
        if (const auto* srv = std::get_if<mdns::Srv>(&r.data); srv && ours) {
            if (auto* inst = instance(r.name)) inst->srv = goodbye ? std::nullopt : std::optional(*srv);
        } else if (const auto* txt = std::get_if<mdns::Txt>(&r.data); txt && ours) {
            if (auto* inst = instance(r.name)) inst->txt = goodbye ? std::nullopt : std::optional(*txt);
        } else if (const auto* a = std::get_if<mdns::A>(&r.data)) {
            IpAddress ip;
            std::memcpy(ip.bytes, a->address.data(), 4);
            take_address(r, ip);
        } else if (const auto* a6 = std::get_if<mdns::Aaaa>(&r.data)) {
            IpAddress ip;
            ip.family = AF_INET6;
            std::memcpy(ip.bytes, a6->address.data(), 16);
            take_address(r, ip);
        }
    }

    // A cache-flush record replaces what we knew of its name and family (a
    // host that moved), counting every such record of the same packet.
    void take_address(const mdns::Record& r, const IpAddress& ip) {
        if (hosts_.size() >= kMaxEntries && !hosts_.contains(key_of(r.name))) return;
        auto& list = hosts_[key_of(r.name)];
        const std::string key = key_of(r.name) + (ip.family == AF_INET ? "4" : "6");
        if (r.cache_flush && r.ttl != 0 &&
            std::find(flushed_.begin(), flushed_.end(), key) == flushed_.end()) {
            std::erase_if(list, [&](const IpAddress& known) { return known.family == ip.family; });
            flushed_.push_back(key);
        }
        if (r.ttl != 0 && list.size() >= kMaxAddresses) return;
        upsert(list, ip, r.ttl == 0);
    }

    // Reports instances that became resolved (or changed) and asks for what is missing.
    void settle() {
        const auto now = Clock::now();
        for (auto& [key, inst] : instances_) {
            const auto host = inst.srv ? hosts_.find(key_of(inst.srv->target)) : hosts_.end();
            const bool addressed = host != hosts_.end() && !host->second.empty();
            if (!inst.srv || !inst.txt || !addressed) {
                if (now - inst.asked < kResolveRetry) continue;
                inst.asked = now;
                if (!inst.srv || !inst.txt) {
                    ask({{inst.name, mdns::kTypeSrv, false}, {inst.name, mdns::kTypeTxt, false}});
                } else {
                    ask({{inst.srv->target, mdns::kTypeA, false},
                         {inst.srv->target, mdns::kTypeAaaa, false}});
                }
                continue;
            }
            Resolved resolved{mdns::text_of(inst.name), inst.srv->port, mdns::txt_pairs(*inst.txt),
                              host->second};
            if (inst.reported == resolved) continue;
            inst.reported = resolved;
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(resolved));
            ready_.notify_all();
        }
    }

    detail::MdnsSocket socket_;
    const mdns::Name service_ = mdns::name_of(kServiceType);
    std::map<std::string, Instance> instances_;
    std::map<std::string, std::vector<IpAddress>> hosts_;
    std::vector<std::string> flushed_;  // names and families flushed by the current packet
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Resolved> events_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::expected<Browser, error::Error> Browser::start() {
    auto socket = detail::MdnsSocket::open(detail::multicast_interfaces());
    if (!socket) return std::unexpected(error::Discovery{socket.error()});
    Browser out;
    out.responder_ = std::make_unique<BrowseResponder>(std::move(*socket));
    return out;
}

std::vector<FoundRoom> Browser::collect(std::chrono::milliseconds duration) const {
    const auto until = Clock::now() + duration;
    auto& browser = static_cast<BrowseResponder&>(*responder_);
    std::vector<FoundRoom> rooms;
    while (const auto e = browser.next(until)) {
        const std::string instance = e->full_name.substr(0, e->full_name.find('.'));
        auto advert = RoomAdvert::from_txt(instance, e->port, e->txt);
        if (!advert) continue;  // an incomplete or malformed record is never listed
        std::erase_if(rooms, [&](const FoundRoom& r) { return r.advert.room_id == advert->room_id; });
        rooms.push_back(FoundRoom{std::move(*advert), e->addresses});
    }
    return rooms;
}

void Browser::stop(Browser browser) { browser.responder_.reset(); }

Browser::Browser(Browser&&) noexcept = default;
Browser& Browser::operator=(Browser&&) noexcept = default;
Browser::~Browser() = default;

}  // namespace room::discovery
