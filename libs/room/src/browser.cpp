/*
 * Finds rooms on the local network through multicast DNS. A background thread owns the socket and
 * the cache: it sends a service query at growing intervals, feeds the answers to the cache and
 * moves the events that result into a queue. Browser::collect drains that queue until a deadline
 * and folds the events into a list of rooms. The queue is shared between the two threads under the
 * mutex, and the stop flag is an atomic.
 */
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
#include "room/browse_cache.hpp"
#include "room/discovery.hpp"
#include "room/mdns.hpp"
#include "vlmx/log.hpp"
#include "vlmx/thread_name.hpp"

namespace room::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Queries go out at once, then after gaps of 1, 2, 4, 8, 16 and 32 seconds; the next doubling, 64,
// is cut to 60 and stays there.
constexpr auto kFirstRetry = 1000ms;
constexpr auto kLongestRetry = 60000ms;

// Every family other than AF_INET6 is read as IPv4, which fills four bytes and leaves the family
// at its default.
IpAddress sender_of(const sockaddr_storage& from) {
    IpAddress ip;
    if (from.ss_family == AF_INET6) {
        ip.family = AF_INET6;
        std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, 16);
    } else {
        std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, 4);
    }
    return ip;
}

}  // namespace

class BrowseResponder final : public Responder {
public:
    // The thread starts in the body, when all members exist. It captures this, so the object must
    // stay at one address.
    explicit BrowseResponder(detail::MdnsSocket socket) : socket_(std::move(socket)) {
        thread_ = std::thread([this] { run(); });
    }
    ~BrowseResponder() override {
        // The loop reads the flag once per pass, so the join can last until the current receive
        // returns.
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    // The next resolution or departure, or nothing when `until` passes first.
    std::optional<BrowseEvent> next(Clock::time_point until) {
        std::unique_lock lock(mutex_);
        // The predicate absorbs spurious wakeups, and an event already queued is returned even
        // when the deadline has passed.
        if (!ready_.wait_until(lock, until, [&] { return !events_.empty(); })) return std::nullopt;
        BrowseEvent e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

private:
    void run() {
        vlmx::set_current_thread_name("vlmx-mdns");
        try {
            // An exception leaving a thread function would end the process. Once one is caught
            // here, no more events arrive and next simply times out.
            serve();
        } catch (const std::exception& e) {
            vlmx::log::error("room::discovery", "the room browser stopped: {}", e.what());
        }
    }

    void ask(std::vector<mdns::Question> questions) {
        if (questions.empty()) return;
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
            // Answers come from 5353 only.
            if (got && detail::port_of(from) == detail::kMdnsPort) {
                const auto message = mdns::decode({buffer.data(), *got});
                if (message && message->is_response()) {
                    // The pointers refer into message, so they must be used before it goes out of
                    // scope. Additionals count too, since responders often put a service's port,
                    // text and addresses there.
                    std::vector<const mdns::Record*> records;
                    for (const auto* section : {&message->answers, &message->additionals})
                        for (const auto& r : *section) records.push_back(&r);
                    cache_.take(records, sender_of(from), Clock::now());
                }
            }
            // Runs on every pass, even without a packet, because what is due depends on time as
            // well.
            ask(cache_.due(Clock::now()));
            auto events = cache_.events();
            if (events.empty()) continue;
            std::lock_guard lock(mutex_);
            for (auto& e : events) events_.push_back(std::move(e));
            ready_.notify_all();
        }
    }

    detail::MdnsSocket socket_;
    // Must stay declared before cache_, which is initialised from it.
    const mdns::Name service_ = mdns::name_of(kServiceType);
    BrowseCache cache_{service_};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<BrowseEvent> events_;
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

// Takes events off the queue, so a later call starts with an empty list and sees only what arrived
// since. Needs the responder that start put in place.
std::vector<FoundRoom> Browser::collect(std::chrono::milliseconds duration) const {
    const auto until = Clock::now() + duration;
    auto& browser = static_cast<BrowseResponder&>(*responder_);
    std::vector<FoundRoom> rooms;
    std::vector<std::string> names;  // the service each room was listed from
    const auto drop = [&](const auto& which) {
        // Walking backwards keeps the indices still to visit valid after an erase. Both vectors
        // lose the same index, so names[i] keeps describing rooms[i].
        for (std::size_t i = rooms.size(); i-- > 0;) {
            if (!which(i)) continue;
            rooms.erase(rooms.begin() + static_cast<std::ptrdiff_t>(i));
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
        }
    };
    while (const auto e = browser.next(until)) {
        // The old entry goes first, so a departure, a changed record and one that no longer parses
        // all remove it.
        drop([&](std::size_t i) { return names[i] == e->full_name; });
        if (e->gone) continue;
        const std::string instance = e->full_name.substr(0, e->full_name.find('.'));
        auto advert = RoomAdvert::from_txt(instance, e->port, e->txt);
        if (!advert) continue;  // an incomplete or malformed record is never listed
        // A room seen again under another service name replaces the earlier entry, so each room id
        // is listed once.
        drop([&](std::size_t i) { return rooms[i].advert.room_id == advert->room_id; });
        rooms.push_back(FoundRoom{std::move(*advert), e->addresses});
        names.push_back(e->full_name);
    }
    return rooms;
}

// Taking the browser by value ends its life here; the reset joins the thread before returning.
void Browser::stop(Browser browser) { browser.responder_.reset(); }

Browser::Browser(Browser&&) noexcept = default;
Browser& Browser::operator=(Browser&&) noexcept = default;
Browser::~Browser() = default;

}  // namespace room::discovery
