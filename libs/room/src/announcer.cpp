/*
 * Publishes one room over multicast DNS from a background thread. Announcer::start() checks its
 * input, opens the socket and creates an AnnounceResponder, whose constructor starts the thread.
 * That thread probes for the wanted names, announces them once no conflict shows up, then answers
 * queries; a conflict at either stage picks a new name and starts the probing again. Destroying
 * the responder stops the loop, sends goodbyes if the names were announced, and joins the thread.
 * The published names are the state shared with callers, under name_mutex_.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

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
constexpr int kProbes = 3;
constexpr auto kProbeInterval = 250ms;
constexpr int kMaxRenames = 20;
constexpr auto kAnnouncements = {0ms, 1000ms, 3000ms};
constexpr auto kGoodbyeRepeat = 150ms;
const mdns::Name kServiceEnumeration = {"_services", "_dns-sd", "_udp", "local"};

// Cuts a name to 63 bytes without splitting a UTF-8 character: while the first byte left out is a
// continuation byte, the cut moves back. With 62 ASCII bytes and a two-byte character, the cut at
// 63 would fall inside the character, so 62 bytes remain.
std::string cut_label(std::string_view name) {
    std::size_t len = std::min(name.size(), kMaxLabel);
    while (len > 0 && len < name.size() && (static_cast<std::uint8_t>(name[len]) & 0xC0) == 0x80) --len;
    return std::string(name.substr(0, len));
}

bool is_address(const mdns::Record& r) { return r.type() == mdns::kTypeA || r.type() == mdns::kTypeAaaa; }
bool is_service(const mdns::Record& r) { return r.type() == mdns::kTypeSrv || r.type() == mdns::kTypeTxt; }

// TTL and the cache-flush bit are left out on purpose: a goodbye, a known answer with a partly
// spent TTL and our own copy still count as the same record.
bool same_record(const mdns::Record& a, const mdns::Record& b) {
    return a.type() == b.type() && mdns::same_name(a.name, b.name) && a.data == b.data;
}

// What one room publishes under its (possibly renamed) names.
struct Published {
    std::string instance;  // the instance label
    mdns::Name host;
    mdns::Name full;
    std::vector<mdns::Record> records;
};

// Builds the complete record set for one pair of names. It is called again on each rename, so no
// record can keep pointing at an old name. The pointer records are shared with other responders
// and carry no cache-flush bit; the service, text and address records belong to us alone and do.
Published publish(const RoomAdvert& advert, const std::string& instance, const mdns::Name& host,
                  const std::vector<IpAddress>& addresses) {
    const mdns::Name type = mdns::name_of(kServiceType);
    Published p{instance, host, type, {}};
    // full starts as the service type and gets the instance as its first label. The label is kept
    // whole, so a dot in a room name does not split it.
    p.full.insert(p.full.begin(), instance);
    p.records.push_back({type, false, kSharedTtl, mdns::Ptr{p.full}});
    p.records.push_back({p.full, true, kHostTtl, mdns::Srv{0, 0, advert.port, host}});
    p.records.push_back({p.full, true, kSharedTtl, mdns::txt_of(advert.to_txt())});
    p.records.push_back({kServiceEnumeration, false, kSharedTtl, mdns::Ptr{type}});
    for (const IpAddress& ip : addresses) {
        if (ip.family == AF_INET) {
            mdns::A a;
            std::memcpy(a.address.data(), ip.bytes, 4);
            p.records.push_back({host, true, kHostTtl, a});
        } else {
            mdns::Aaaa a;
            std::memcpy(a.address.data(), ip.bytes, 16);
            p.records.push_back({host, true, kHostTtl, a});
        }
    }
    return p;
}

}  // namespace

// Probes its names, renames on conflict ("Lab (2)", "lab-pc-2.local."),
// announces, answers queries and says goodbye when stopped.
class AnnounceResponder final : public Responder {
public:
    // published_ is built from advert_, base_host_ and addresses_, so those members must stay
    // declared before it. The thread starts in the body, when all members are ready for run() to
    // use.
    AnnounceResponder(detail::MdnsSocket socket, RoomAdvert advert, mdns::Name host,
                      std::vector<IpAddress> addresses)
        : socket_(std::move(socket)),
          advert_(std::move(advert)),
          base_host_(std::move(host)),
          addresses_(std::move(addresses)),
          published_(publish(advert_, cut_label(advert_.name), base_host_, addresses_)) {
        thread_ = std::thread([this] { run(); });
    }
    // The loop looks at stop_ once per turn, so the join waits for the current receive to return,
    // and then for both goodbyes and the pause between them if the room was announced.
    ~AnnounceResponder() override {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    std::string full_name() const {
        std::lock_guard lock(name_mutex_);
        return published_.instance + "." + std::string(kServiceType);
    }

private:
    // Packs all records into one response, with addresses as additionals. Each record is copied,
    // so the zero TTL of a goodbye does not reach published_.
    mdns::Message everything(bool goodbye) const {
        mdns::Message m;
        m.flags = mdns::kFlagResponse;
        for (auto r : published_.records) {
            if (goodbye) r.ttl = 0;
            (is_address(r) ? m.additionals : m.answers).push_back(std::move(r));
        }
        return m;
    }

    void run() {
        vlmx::set_current_thread_name("vlmx-mdns");
        // An exception that left a thread function would end the whole process, so it is logged
        // here and only the announcer stops.
        try {
            serve();
            // Names that were never announced are in nobody's cache on our account, so there is
            // nothing to withdraw.
            if (!announced_) return;
            const auto goodbye = mdns::encode(everything(true));
            socket_.send_multicast(goodbye);
            std::this_thread::sleep_for(kGoodbyeRepeat);
            socket_.send_multicast(goodbye);
        } catch (const std::exception& e) {
            vlmx::log::error("room::discovery", "the room announcer stopped: {}", e.what());
        }
    }

    // Asks for any record under both names and lists the records we intend to use as authorities,
    // which lets another prober compare its claim with ours in loses_to(). The pointer records are
    // left out because many hosts may hold them at once.
    void probe() {
        mdns::Message query;
        query.questions.push_back({published_.full, mdns::kTypeAny, false});
        query.questions.push_back({published_.host, mdns::kTypeAny, false});
        for (const auto& r : published_.records)
            if (is_service(r) || is_address(r)) query.authorities.push_back(r);
        socket_.send_multicast(mdns::encode(query));
    }

    // Another responder's answer for one of our unique names, with other data.
    bool conflicts(const mdns::Message& response) const {
        for (const auto* section : {&response.answers, &response.additionals}) {
            for (const auto& r : *section) {
                // A zero TTL withdraws a record, so it is no claim to the name.
                if (r.ttl == 0) continue;
                const bool ours_by_name = (is_service(r) && mdns::same_name(r.name, published_.full)) ||
                                          (is_address(r) && mdns::same_name(r.name, published_.host));
                if (!ours_by_name) continue;
                // Equal data is no conflict. This also lets our own announcements pass if the
                // socket hears them back.
                const bool same = std::any_of(published_.records.begin(), published_.records.end(),
                                              [&](const mdns::Record& mine) { return same_record(mine, r); });
                if (!same) return true;
            }
        }
        return false;
    }

    // The records of one probe's authority section that claim our names, as bytes.
    std::vector<std::uint8_t> claim(const std::vector<mdns::Record>& records) const {
        mdns::Message m;
        for (const auto& r : records) {
            if ((is_service(r) && mdns::same_name(r.name, published_.full)) ||
                (is_address(r) && mdns::same_name(r.name, published_.host)))
                m.authorities.push_back(r);
        }
        if (m.authorities.empty()) return {};
        // Senders may list their records in different orders. Sorting by type, on their claim and
        // on ours, keeps that from deciding the comparison.
        std::sort(m.authorities.begin(), m.authorities.end(),
                  [](const mdns::Record& a, const mdns::Record& b) { return a.type() < b.type(); });
        return mdns::encode(m);
    }

    bool loses_to(const mdns::Message& query) const {
        const auto theirs = claim(query.authorities);
        // An ordinary query has no claim and can never win. Equal bytes do not win either, so
        // hearing our own probe does not make us back off.
        return !theirs.empty() && theirs > claim(published_.records);
    }

    // Changes one name per call: the instance if the response holds a service or text record under
    // it, otherwise the host. If the other name is taken too, the probes that follow will bring
    // that out and lead here again.
    void rename(const mdns::Message& response) {
        bool instance_taken = false;
        for (const auto* section : {&response.answers, &response.additionals})
            for (const auto& r : *section)
                instance_taken =
                    instance_taken || (is_service(r) && mdns::same_name(r.name, published_.full));
        ++renames_;
        std::string instance = published_.instance;
        mdns::Name host = published_.host;
        if (instance_taken) {
            // The counter starts at 1, so the first rename gives "Lab (2)". The suffix goes on the
            // advertised name, not the current one, so the next is "Lab (3)" and not "Lab (2)
            // (3)".
            ++instance_number_;
            const std::string suffix = fmt::format(" ({})", instance_number_);
            // The suffix takes its bytes from the name: " (2)" is 4 bytes long and leaves 59 of
            // the 63 for the name.
            instance =
                cut_label(std::string_view(advert_.name).substr(0, kMaxLabel - suffix.size())) + suffix;
        } else {
            ++host_number_;
            // Host names are numbered from the original as well: lab-pc, lab-pc-2, lab-pc-3.
            host = base_host_;
            host.front() = cut_label(fmt::format("{}-{}", base_host_.front(), host_number_));
        }
        // Only this thread writes published_ after construction, so its own reads need no lock.
        // The write does, because full_name() may read from another thread.
        std::lock_guard lock(name_mutex_);
        published_ = publish(advert_, instance, host, addresses_);
    }

    // One loop drives both the timers and the incoming packets. Without conflicts, probes go out
    // at about 0, 250 and 500 ms, announcing begins at about 750 ms, and the announcements follow
    // 0, 1 and 3 seconds after that. The times are lower bounds, since a timer is looked at only
    // when receive() has returned.
    void serve() {
        std::array<std::uint8_t, mdns::kMaxPacket> buffer{};
        int probes = 0;
        auto next_probe = Clock::now();
        bool announcing = false;
        Clock::time_point announcing_since{};
        auto next_announcement = kAnnouncements.begin();
        while (!stop_.load()) {
            const auto now = Clock::now();
            if (!announcing && now >= next_probe) {
                if (probes < kProbes) {
                    probe();
                    ++probes;
                    next_probe = now + kProbeInterval;
                } else {
                    // Reached one full interval after the last probe, so that probe gets the same
                    // time for replies as the others.
                    announcing = true;
                    announcing_since = now;
                }
            }
            if (announcing && next_announcement != kAnnouncements.end() &&
                now >= announcing_since + *next_announcement) {
                socket_.send_multicast(mdns::encode(everything(false)));
                announced_ = true;
                ++next_announcement;
            }
            sockaddr_storage from{};
            const auto got = socket_.receive(buffer, from, 50);
            // A timeout or an undecodable packet just starts the next turn, where the timers are
            // checked again.
            if (!got) continue;
            const auto message = mdns::decode({buffer.data(), *got});
            if (!message) continue;
            if (message->is_response()) {
                // Responses from another source port are ignored. After 20 renames conflicts are
                // ignored too and the current name stays, so a network that contests every name
                // cannot keep the room renaming forever.
                if (detail::port_of(from) != detail::kMdnsPort || renames_ >= kMaxRenames ||
                    !conflicts(*message))
                    continue;
                // The goodbye must go out before rename(), because everything() reads published_
                // and would otherwise withdraw the new names instead of the old.
                if (announced_) socket_.send_multicast(mdns::encode(everything(true)));
                rename(*message);
                // The new names are unproven, so they go through all three probes and all three
                // announcements.
                probes = 0;
                next_probe = Clock::now();
                announcing = false;
                next_announcement = kAnnouncements.begin();
                // Cleared so that a stop during the new probing does not send goodbyes for names
                // that were never announced.
                announced_ = false;
            } else if (!announcing && loses_to(*message)) {
                // A simultaneous probe for our names with greater data wins
                // (RFC 6762 §8.2): we wait a second, then its answers rename us.
                probes = 0;
                next_probe = Clock::now() + 1000ms;
            } else if (announcing && !message->questions.empty()) {
                answer(*message, from);
            }
        }
    }

    // Collects the records that match each question, adds the ones the asker will need next, and
    // sends the reply by multicast, or directly to a one-shot resolver. If nothing matches, or the
    // asker already knows it all, no packet is sent.
    void answer(const mdns::Message& query, const sockaddr_storage& from) {
        mdns::Message reply;
        reply.flags = mdns::kFlagResponse;
        std::vector<mdns::Record> extra;
        for (const auto& q : query.questions) {
            for (const auto& r : published_.records) {
                if (!mdns::same_name(r.name, q.name) || (q.type != mdns::kTypeAny && q.type != r.type()))
                    continue;
                // Known answers the asker still holds for long enough need no repeat.
                const bool known = std::any_of(
                    query.answers.begin(), query.answers.end(),
                    [&](const mdns::Record& k) { return same_record(k, r) && k.ttl >= r.ttl / 2; });
                // For a record with a TTL of 120, a known answer with 60 seconds or more left
                // suppresses it; one with 59 does not.
                if (known) continue;
                reply.answers.push_back(r);
                // A pointer to the room brings its service, text and address records along, and a
                // service record brings the addresses, so a browser can resolve the room from one
                // reply. The service enumeration pointer brings nothing.
                for (const auto& more : published_.records) {
                    const bool follows =
                        (r.type() == mdns::kTypePtr && mdns::same_name(r.name, mdns::name_of(kServiceType)) &&
                         (is_service(more) || is_address(more))) ||
                        (r.type() == mdns::kTypeSrv && is_address(more));
                    if (follows) extra.push_back(more);
                }
            }
        }
        if (reply.answers.empty()) return;
        // Done after all questions, when the answers are final: a record that a later question
        // asked for directly must not appear again as an additional.
        for (const auto& e : extra) {
            const auto dup = [&](const mdns::Record& o) { return same_record(o, e); };
            if (std::none_of(reply.answers.begin(), reply.answers.end(), dup) &&
                std::none_of(reply.additionals.begin(), reply.additionals.end(), dup))
                reply.additionals.push_back(e);
        }
        if (detail::port_of(from) != detail::kMdnsPort) {
            // A one-shot resolver: answer it alone, in the form classic DNS expects.
            reply.id = query.id;
            reply.questions = query.questions;
            for (auto* section : {&reply.answers, &reply.additionals}) {
                for (auto& r : *section) {
                    // In classic DNS the cache-flush bit would read as part of the record's class.
                    // The short TTL matters because such a resolver does not follow later
                    // announcements or goodbyes.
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
    const RoomAdvert advert_;
    const mdns::Name base_host_;
    const std::vector<IpAddress> addresses_;
    mutable std::mutex name_mutex_;  // published_ changes on the thread; full_name() reads it
    Published published_;
    // True once the current names have been multicast, which means a goodbye is owed for them.
    // Used on the thread only.
    bool announced_ = false;
    int renames_ = 0, instance_number_ = 1, host_number_ = 1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Checks everything that can fail before the thread exists, so an error leaves nothing running.
// Success means that probing has begun, not that the name is won.
std::expected<Announcer, error::Error> Announcer::start(const RoomAdvert& advert, std::string_view host_name,
                                                        const std::vector<IpAddress>& addresses) {
    if (cut_label(advert.name).empty())
        return std::unexpected(error::Discovery{"the room has no name to publish"});
    mdns::Name host = mdns::name_of(host_name);
    if (host.empty()) return std::unexpected(error::Discovery{"the host name is empty"});
    if (addresses.empty()) return std::unexpected(error::Discovery{"no address to publish"});
    auto interfaces = detail::interfaces_of(addresses);
    // If no interface is found for the given addresses, the general multicast interfaces serve
    // instead.
    if (interfaces.empty()) interfaces = detail::multicast_interfaces();
    auto socket = detail::MdnsSocket::open(std::move(interfaces));
    if (!socket) return std::unexpected(error::Discovery{socket.error()});
    Announcer out;
    auto responder =
        std::make_unique<AnnounceResponder>(std::move(*socket), advert, std::move(host), addresses);
    // A snapshot of the first name. The thread is already running, so a later rename shows only in
    // published_name().
    out.full_name_ = responder->full_name();
    out.responder_ = std::move(responder);
    return out;
}

// Takes the announcer by value, so the caller gives it up. The reset blocks until the responder's
// thread has ended, goodbyes included.
void Announcer::stop(Announcer announcer) { announcer.responder_.reset(); }

std::string Announcer::published_name() const {
    // The cast holds because start() puts no other kind of responder here. Without a responder,
    // the name remembered from start() is returned.
    return responder_ ? static_cast<const AnnounceResponder&>(*responder_).full_name() : full_name_;
}

Announcer::Announcer(Announcer&&) noexcept = default;
// Assigning over a running announcer drops its old responder, which waits for that thread to
// finish.
Announcer& Announcer::operator=(Announcer&&) noexcept = default;
Announcer::~Announcer() = default;

}  // namespace room::discovery
