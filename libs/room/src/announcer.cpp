#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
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

constexpr std::uint32_t kHostTtl = 120;     // address and service records (RFC 6762 §10)
constexpr std::uint32_t kSharedTtl = 4500;  // pointer and text records
constexpr std::uint32_t kLegacyTtl = 10;    // answers to one-shot resolvers
constexpr std::size_t kMaxLabel = 63;
constexpr auto kAnnouncements = {0ms, 1000ms, 3000ms};
constexpr auto kGoodbyeRepeat = 150ms;
const mdns::Name kServiceEnumeration = {"_services", "_dns-sd", "_udp", "local"};

std::string cut_label(std::string_view name) {
    std::size_t len = std::min(name.size(), kMaxLabel);
    while (len > 0 && len < name.size() && (static_cast<std::uint8_t>(name[len]) & 0xC0) == 0x80) --len;
    return std::string(name.substr(0, len));
}

bool same_record(const mdns::Record& a, const mdns::Record& b) {
    if (a.type() != b.type() || !mdns::same_name(a.name, b.name)) return false;
    if (const auto* p = std::get_if<mdns::Ptr>(&a.data))
        return mdns::same_name(p->target, std::get<mdns::Ptr>(b.data).target);
    return true;
}

class AnnounceResponder final : public Responder {
public:
    AnnounceResponder(detail::MdnsSocket socket, std::vector<mdns::Record> records)
        : socket_(std::move(socket)), records_(std::move(records)) {
        thread_ = std::thread([this] { run(); });
    }
    ~AnnounceResponder() override {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    bool is_service_record(const mdns::Record& r) const {
        return r.type() == mdns::kTypeSrv || r.type() == mdns::kTypeTxt;
    }
    bool is_address(const mdns::Record& r) const {
        return r.type() == mdns::kTypeA || r.type() == mdns::kTypeAaaa;
    }

    mdns::Message everything(std::uint32_t ttl_override, bool goodbye) const {
        mdns::Message m;
        m.flags = mdns::kFlagResponse;
        for (auto r : records_) {
            if (goodbye) r.ttl = ttl_override;
            (is_address(r) ? m.additionals : m.answers).push_back(std::move(r));
        }
        return m;
    }

    void run() {
        vlmx::set_current_thread_name("vlmx-mdns");
        try {
            serve();
            const auto goodbye = mdns::encode(everything(0, true));
            socket_.send_multicast(goodbye);
            std::this_thread::sleep_for(kGoodbyeRepeat);
            socket_.send_multicast(goodbye);
        } catch (const std::exception& e) {
            vlmx::log::error("room::discovery", "the room announcer stopped: {}", e.what());
        }
    }

    void serve() {
        const auto start = Clock::now();
        auto next = kAnnouncements.begin();
        std::array<std::uint8_t, mdns::kMaxPacket> buffer{};
        while (!stop_.load()) {
            if (next != kAnnouncements.end() && Clock::now() >= start + *next) {
                socket_.send_multicast(mdns::encode(everything(0, false)));
                ++next;
            }
            sockaddr_in from{};
            const auto got = socket_.receive(buffer, from, 50);
            if (!got) continue;
            const auto message = mdns::decode({buffer.data(), *got});
            if (message && !message->is_response() && !message->questions.empty()) answer(*message, from);
        }
    }

    void answer(const mdns::Message& query, const sockaddr_in& from) {
        mdns::Message reply;
        reply.flags = mdns::kFlagResponse;
        std::vector<mdns::Record> extra;
        for (const auto& q : query.questions) {
            for (const auto& r : records_) {
                if (!mdns::same_name(r.name, q.name) || (q.type != mdns::kTypeAny && q.type != r.type()))
                    continue;
                // Known answers the asker still holds for long enough need no repeat.
                const bool known = std::any_of(
                    query.answers.begin(), query.answers.end(),
                    [&](const mdns::Record& k) { return same_record(k, r) && k.ttl >= r.ttl / 2; });
                if (known) continue;
                reply.answers.push_back(r);
                for (const auto& more : records_) {
                    const bool follows =
                        (r.type() == mdns::kTypePtr && (is_service_record(more) || is_address(more))) ||
                        (r.type() == mdns::kTypeSrv && is_address(more));
                    if (follows) extra.push_back(more);
                }
            }
        }
        if (reply.answers.empty()) return;
        for (const auto& e : extra) {
            const auto dup = [&](const mdns::Record& o) {
                return o.type() == e.type() && mdns::same_name(o.name, e.name) && o.data == e.data;
            };
            if (std::none_of(reply.answers.begin(), reply.answers.end(), dup) &&
                std::none_of(reply.additionals.begin(), reply.additionals.end(), dup))
                reply.additionals.push_back(e);
        }
        if (ntohs(from.sin_port) != detail::kMdnsPort) {
            // A one-shot resolver: answer it alone, in the form classic DNS expects.
            reply.id = query.id;
            reply.questions = query.questions;
            for (auto* section : {&reply.answers, &reply.additionals}) {
                for (auto& r : *section) {
                    r.cache_flush = false;
                    r.ttl = std::min(r.ttl, kLegacyTtl);
                }
            }
            socket_.send_to(mdns::encode(reply), from);
            return;
        }
        socket_.send_multicast(mdns::encode(reply));
    }

    detail::MdnsSocket socket_;
    std::vector<mdns::Record> records_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

std::expected<Announcer, error::Error> Announcer::start(const RoomAdvert& advert, std::string_view host_name,
                                                        const std::vector<IpAddress>& addresses) {
    const std::string instance = cut_label(advert.name);
    if (instance.empty()) return std::unexpected(error::Discovery{"the room has no name to publish"});
    const mdns::Name host = mdns::name_of(host_name);
    if (host.empty()) return std::unexpected(error::Discovery{"the host name is empty"});
    if (addresses.empty()) return std::unexpected(error::Discovery{"no address to publish"});
    const mdns::Name type = mdns::name_of(kServiceType);
    mdns::Name full = type;
    full.insert(full.begin(), instance);

    std::vector<mdns::Record> records;
    records.push_back({type, false, kSharedTtl, mdns::Ptr{full}});
    records.push_back({full, true, kHostTtl, mdns::Srv{0, 0, advert.port, host}});
    records.push_back({full, true, kSharedTtl, mdns::txt_of(advert.to_txt())});
    records.push_back({kServiceEnumeration, false, kSharedTtl, mdns::Ptr{type}});
    for (const IpAddress& ip : addresses) {
        if (ip.family == AF_INET) {
            mdns::A a;
            std::memcpy(a.address.data(), ip.bytes, 4);
            records.push_back({host, true, kHostTtl, a});
        } else {
            mdns::Aaaa a;
            std::memcpy(a.address.data(), ip.bytes, 16);
            records.push_back({host, true, kHostTtl, a});
        }
    }

    auto interfaces = detail::interfaces_of(addresses);
    if (interfaces.empty()) interfaces = detail::multicast_interfaces();
    auto socket = detail::MdnsSocket::open(std::move(interfaces));
    if (!socket) return std::unexpected(error::Discovery{socket.error()});
    Announcer out;
    out.full_name_ = instance + "." + std::string(kServiceType);
    out.responder_ = std::make_unique<AnnounceResponder>(std::move(*socket), std::move(records));
    return out;
}

void Announcer::stop(Announcer announcer) { announcer.responder_.reset(); }

Announcer::Announcer(Announcer&&) noexcept = default;
Announcer& Announcer::operator=(Announcer&&) noexcept = default;
Announcer::~Announcer() = default;

}  // namespace room::discovery
