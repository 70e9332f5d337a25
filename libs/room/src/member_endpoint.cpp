/*
 * Sets up a member's connection to one host and sends sealed messages over it. create rejects
 * unusable host addresses before it generates an identity, and leaves the endpoint ready for a
 * first handshake. send then works only once the state is Joined.
 */
#include "room/endpoint.hpp"
#include "room/random.hpp"

namespace room::endpoint {

std::expected<MemberEndpoint, error::Error> MemberEndpoint::create(
    std::unique_ptr<link::Link> link, const secret::Psk& psk, std::uint32_t room_id,
    const SocketAddress& host, std::optional<secret::Fingerprint> fingerprint, std::string display_name) {
    if (!link::is_local_network(host))
        return std::unexpected(error::Config{"the host address is not on the local network"});
    // Linux cannot send to fe80::… without knowing the interface.
    if (link::lacks_scope(host)) return std::unexpected(error::Config{link::missing_scope_text(host)});
    auto identity = crypto::Identity::generate();
    if (!identity) return std::unexpected(identity.error());
    MemberEndpoint out;
    out.link = std::move(link);
    out.identity = *identity;
    out.psk = psk;
    out.room_id = room_id;
    out.host = host;
    out.fingerprint = fingerprint;
    out.display_name = std::move(display_name);
    out.new_handshake_id();
    return out;
}

// The id is how an answer is matched to its attempt, so each attempt needs a fresh one.
void MemberEndpoint::new_handshake_id() { handshake_id = random::u32(); }

// Outside Joined there is no session to seal with, so the message is dropped without notice. The
// same happens if encoding or sealing fails.
void MemberEndpoint::send(const wire::Message& message) {
    auto* joined = std::get_if<mstate::Joined>(&state);
    if (!joined) return;
    const auto encoded = wire::encode(message, encode_buffer);
    if (!encoded) return;
    const auto sealed = joined->session.seal({encode_buffer.data(), *encoded}, seal_buffer);
    if (!sealed) return;
    link->send_to({seal_buffer.data(), *sealed}, host);
}

}  // namespace room::endpoint
