/*
 * Keeps what multicast DNS responses say about the instances of one service and turns it into
 * found and gone events. take() stores the records with their lifetimes; due() drops expired ones,
 * returns the questions to send next and queues events; events() hands the queue over. Instances
 * and hosts are kept in separate maps under lowercase names, joined by the target of the service
 * record. Limits per sender and in total bound both maps. Time comes in as an argument, so the
 * cache reads no clock itself.
 */
#include "room/browse_cache.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <variant>

namespace room::discovery {
namespace {

// DNS names compare without regard to ASCII case, so "Lab" and "lab" must share one entry. Other
// bytes stay as they are.
std::string key_of(const mdns::Name& name) {
    std::string key = mdns::text_of(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

bool is_address(const mdns::Record& r) {
    return std::holds_alternative<mdns::A>(r.data) || std::holds_alternative<mdns::Aaaa>(r.data);
}

// Several records may need the same question in one round; it is added once.
void add_question(std::vector<mdns::Question>& out, const mdns::Name& name, std::uint16_t type) {
    const bool asked = std::any_of(out.begin(), out.end(), [&](const mdns::Question& q) {
        return q.type == type && mdns::same_name(q.name, name);
    });
    if (!asked) out.push_back({name, type, false});
}

}  // namespace

BrowseCache::BrowseCache(mdns::Name service, std::uint32_t seed)
    : service_(std::move(service)), random_(seed) {}

BrowseCache::Lifetime BrowseCache::lifetime(std::uint32_t ttl, Clock::time_point now) {
    // Refreshes of many browsers spread over the last 2 % before each point.
    std::uniform_real_distribution<double> jitter(0.0, 0.02);
    // Widened before multiplying, because a large 32-bit TTL times 1000 would not fit in 32 bits.
    // A new lifetime starts with no refresh points used and its own jitter.
    return Lifetime{now, std::chrono::milliseconds(std::uint64_t{ttl} * 1000), 0, jitter(random_)};
}

void BrowseCache::take(const std::vector<const mdns::Record*>& records, const IpAddress& sender,
                       Clock::time_point now) {
    // Remembers which names were flushed during this response only; the next response may flush
    // them again.
    flushed_.clear();
    // Services first: an address is kept only for a host name that a
    // service points to, whatever order the response lists them in.
    for (const auto* r : records)
        if (!is_address(*r)) take_one(*r, sender, now);
    for (const auto* r : records)
        if (is_address(*r)) take_one(*r, sender, now);
}

// Files one record by its type. Pointers count only under the service's own name, service and text
// records only for names exactly one label longer, and other records are ignored. A zero TTL
// removes what is known and never creates an entry.
void BrowseCache::take_one(const mdns::Record& r, const IpAddress& sender, Clock::time_point now) {
    const bool goodbye = r.ttl == 0;
    if (const auto* ptr = std::get_if<mdns::Ptr>(&r.data)) {
        if (!mdns::same_name(r.name, service_)) return;
        if (goodbye) {
            // A withdrawn pointer ends the instance, so the event is queued before the entry and
            // its reported state are erased.
            if (auto it = instances_.find(key_of(ptr->target)); it != instances_.end()) {
                went(it->second);
                instances_.erase(it);
            }
            return;
        }
        if (auto* inst = instance(ptr->target, sender, now)) inst->ptr = lifetime(r.ttl, now);
        return;
    }
    // The size test comes first: it rules out an empty name, for which begin() + 1 would be
    // invalid.
    const bool ours = r.name.size() == service_.size() + 1 &&
                      mdns::same_name(mdns::Name(r.name.begin() + 1, r.name.end()), service_);
    if (const auto* srv = std::get_if<mdns::Srv>(&r.data); srv && ours) {
        if (goodbye) {
            // The instance itself stays. The next report() finds it incomplete, reports it gone if
            // it had been reported, and asks again.
            if (auto it = instances_.find(key_of(r.name)); it != instances_.end()) it->second.srv.reset();
        } else if (auto* inst = instance(r.name, sender, now)) {
            inst->srv = Held<mdns::Srv>{*srv, lifetime(r.ttl, now)};
        }
    } else if (const auto* txt = std::get_if<mdns::Txt>(&r.data); txt && ours) {
        if (goodbye) {
            if (auto it = instances_.find(key_of(r.name)); it != instances_.end()) it->second.txt.reset();
        } else if (auto* inst = instance(r.name, sender, now)) {
            inst->txt = Held<mdns::Txt>{*txt, lifetime(r.ttl, now)};
        }
    } else if (const auto* a = std::get_if<mdns::A>(&r.data)) {
        IpAddress ip;
        std::memcpy(ip.bytes, a->address.data(), 4);
        take_address(r, ip, sender, now);
    } else if (const auto* a6 = std::get_if<mdns::Aaaa>(&r.data)) {
        IpAddress ip;
        ip.family = AF_INET6;
        std::memcpy(ip.bytes, a6->address.data(), 16);
        take_address(r, ip, sender, now);
    }
}

// A cache-flush record replaces what we knew of its name and family (a host
// that moved), counting every such record of the same response.
void BrowseCache::take_address(const mdns::Record& r, const IpAddress& ip, const IpAddress& sender,
                               Clock::time_point now) {
    // host() may create an entry, so it is not called for a goodbye, which removes just the one
    // address.
    Host* h = r.ttl == 0 ? nullptr : host(r.name, sender);
    if (r.ttl == 0) {
        if (auto it = hosts_.find(key_of(r.name)); it != hosts_.end()) {
            std::erase_if(it->second.addresses,
                          [&](const Held<IpAddress>& known) { return known.value == ip; });
        }
        return;
    }
    // Null means that no known service points to this name or that a limit is reached.
    if (!h) return;
    // The key includes the family, so an IPv4 record does not wipe the IPv6 addresses. If one
    // response brings two IPv4 addresses with the flush bit, the first clears the old ones and the
    // second finds the key and is added beside it.
    const std::string flush_key = key_of(r.name) + (ip.family == AF_INET ? "4" : "6");
    if (r.cache_flush && std::find(flushed_.begin(), flushed_.end(), flush_key) == flushed_.end()) {
        std::erase_if(h->addresses,
                      [&](const Held<IpAddress>& known) { return known.value.family == ip.family; });
        flushed_.push_back(flush_key);
    }
    const auto known = std::find_if(h->addresses.begin(), h->addresses.end(),
                                    [&](const Held<IpAddress>& held) { return held.value == ip; });
    if (known != h->addresses.end()) {
        // A repeated address gets a new lifetime, which also starts its refresh points over.
        known->life = lifetime(r.ttl, now);
    } else if (h->addresses.size() < kMaxAddresses) {
        h->addresses.push_back({ip, lifetime(r.ttl, now)});
    }
}

// Finds or creates the entry for an instance, and returns null when a limit refuses a new one. A
// known instance is only marked as heard; it stays charged to the sender that first brought it.
BrowseCache::Instance* BrowseCache::instance(const mdns::Name& name, const IpAddress& sender,
                                             Clock::time_point now) {
    const std::string key = key_of(name);
    if (auto it = instances_.find(key); it != instances_.end()) {
        it->second.heard = now;
        return &it->second;
    }
    // One sender cannot take the whole cache, and a full cache gives way
    // only where a service has gone quiet: a flood never hides a room that
    // keeps answering.
    const auto from_sender = std::count_if(instances_.begin(), instances_.end(),
                                           [&](const auto& entry) { return entry.second.sender == sender; });
    if (static_cast<std::size_t>(from_sender) >= kMaxPerSender) return nullptr;
    if (instances_.size() >= kMaxEntries) {
        auto quietest =
            std::min_element(instances_.begin(), instances_.end(),
                             [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; });
        if (now - quietest->second.heard < kRecent) return nullptr;
        // Evicting a reported room has to produce its gone event, or the listener would keep it
        // forever.
        went(quietest->second);
        instances_.erase(quietest);
    }
    auto& inst = instances_[key];
    inst.name = name;
    inst.sender = sender;
    inst.heard = now;
    return &inst;
}

// Finds or creates a host entry, but only for a name that a held service record targets. Unlike
// instance(), a full table refuses the newcomer and evicts nobody; room comes free when expire()
// removes hosts without addresses.
BrowseCache::Host* BrowseCache::host(const mdns::Name& name, const IpAddress& sender) {
    const std::string key = key_of(name);
    const bool wanted = std::any_of(instances_.begin(), instances_.end(), [&](const auto& entry) {
        return entry.second.srv && key_of(entry.second.srv->value.target) == key;
    });
    if (!wanted) return nullptr;
    if (auto it = hosts_.find(key); it != hosts_.end()) return &it->second;
    const auto from_sender = std::count_if(hosts_.begin(), hosts_.end(),
                                           [&](const auto& entry) { return entry.second.sender == sender; });
    if (static_cast<std::size_t>(from_sender) >= kMaxPerSender || hosts_.size() >= kMaxEntries)
        return nullptr;
    auto& h = hosts_[key];
    h.sender = sender;
    return &h;
}

// Queues a gone event only if the instance was reported, so no listener hears of the end of a room
// it never saw. Clearing reported prevents a second one and lets the room be reported again later.
void BrowseCache::went(Instance& inst) {
    if (!inst.reported) return;
    BrowseEvent e;
    e.full_name = inst.reported->full_name;
    e.gone = true;
    events_.push_back(std::move(e));
    inst.reported.reset();
}

void BrowseCache::expire(Clock::time_point now) {
    for (auto it = instances_.begin(); it != instances_.end();) {
        Instance& inst = it->second;
        if (inst.srv && inst.srv->life.expires() <= now) inst.srv.reset();
        if (inst.txt && inst.txt->life.expires() <= now) inst.txt.reset();
        const bool ptr_gone = inst.ptr && inst.ptr->expires() <= now;
        // An expired pointer ends the instance even if other records are still alive. One known
        // only from service or text records has no pointer and lasts until both are gone.
        if (ptr_gone || (!inst.ptr && !inst.srv && !inst.txt)) {
            went(inst);
            it = instances_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = hosts_.begin(); it != hosts_.end();) {
        std::erase_if(it->second.addresses,
                      [&](const Held<IpAddress>& a) { return a.life.expires() <= now; });
        // erase() returns the next valid iterator, so the walk goes on after a removal.
        it = it->second.addresses.empty() ? hosts_.erase(it) : std::next(it);
    }
}

// Asks again before a record runs out, at 80, 85, 90 and 95 % of its TTL plus the jitter. With a
// TTL of 120 seconds and a jitter of 0.01 that is at 97.2, 103.2, 109.2 and 115.2 seconds. An
// answer replaces the lifetime and ends the series.
void BrowseCache::refresh(const mdns::Name& name, std::uint16_t type, Lifetime& life, Clock::time_point now,
                          std::vector<mdns::Question>& out) {
    int passed = life.refreshes;
    while (passed < 4) {
        const double fraction = 0.80 + 0.05 * passed + life.jitter;
        const auto at = life.received + std::chrono::duration_cast<Clock::duration>(life.ttl * fraction);
        if (now < at) break;
        ++passed;
    }
    if (passed == life.refreshes) return;
    life.refreshes = passed;  // points passed together are asked for once
    add_question(out, name, type);
}

// Meant to be called regularly, since nothing expires or is reported without it. Expiry comes
// first so that dead records are neither refreshed nor reported, and report() adds to the same
// list so that its questions merge with the refreshes.
std::vector<mdns::Question> BrowseCache::due(Clock::time_point now) {
    expire(now);
    std::vector<mdns::Question> out;
    for (auto& [key, inst] : instances_) {
        if (inst.ptr) refresh(service_, mdns::kTypePtr, *inst.ptr, now, out);
        if (inst.srv) refresh(inst.name, mdns::kTypeSrv, inst.srv->life, now, out);
        if (inst.txt) refresh(inst.name, mdns::kTypeTxt, inst.txt->life, now, out);
    }
    for (auto& [key, h] : hosts_) {
        for (auto& a : h.addresses) {
            // The map key is flattened lowercase text, so the name to ask for is taken from a
            // service record that points here. If none does, the address is not refreshed and
            // simply runs out.
            const auto name = std::find_if(instances_.begin(), instances_.end(), [&](const auto& entry) {
                return entry.second.srv && key_of(entry.second.srv->value.target) == key;
            });
            if (name == instances_.end()) continue;
            refresh(name->second.srv->value.target,
                    a.value.family == AF_INET ? mdns::kTypeA : mdns::kTypeAaaa, a.life, now, out);
        }
    }
    report(now, out);
    return out;
}

// An instance is complete with a service record, a text record and at least one address of its
// target. Complete ones are reported when new or changed; incomplete ones are withdrawn and asked
// for.
void BrowseCache::report(Clock::time_point now, std::vector<mdns::Question>& out) {
    for (auto& [key, inst] : instances_) {
        const auto h = inst.srv ? hosts_.find(key_of(inst.srv->value.target)) : hosts_.end();
        const bool addressed = h != hosts_.end() && !h->second.addresses.empty();
        if (!inst.srv || !inst.txt || !addressed) {
            went(inst);
            // due() may run far more often than answers can arrive, so the questions for one
            // instance are spaced by kResolveRetry.
            if (inst.asked && now - *inst.asked < kResolveRetry) continue;
            inst.asked = now;
            // The host name is known only from the service record, so addresses are asked for in a
            // later round, once both records are here.
            if (!inst.srv || !inst.txt) {
                add_question(out, inst.name, mdns::kTypeSrv);
                add_question(out, inst.name, mdns::kTypeTxt);
            } else {
                add_question(out, inst.srv->value.target, mdns::kTypeA);
                add_question(out, inst.srv->value.target, mdns::kTypeAaaa);
            }
            continue;
        }
        BrowseEvent resolved{.full_name = mdns::text_of(inst.name),
                             .gone = false,
                             .port = inst.srv->value.port,
                             .txt = mdns::txt_pairs(inst.txt->value),
                             .addresses = {}};
        for (const auto& a : h->second.addresses) resolved.addresses.push_back(a.value);
        // Records that merely renew what was reported cause no event; a new port, text or address
        // does, without a gone event first.
        if (inst.reported == resolved) continue;
        inst.reported = resolved;
        events_.push_back(std::move(resolved));
    }
}

// Leaves the queue empty, so each event is handed out once.
std::vector<BrowseEvent> BrowseCache::events() { return std::exchange(events_, {}); }

}  // namespace room::discovery
