/*
 * Builds the paired network and audio ends of a host or member, joined by two rings, one per
 * direction. Both ends refer to the same two rings through shared pointers.
 */
#include <algorithm>

#include "room/runtime.hpp"

namespace room::runtime {

// Ring items must stay flat: adding a std::string or vector to one stops the build here.
static_assert(std::is_trivially_copyable_v<HostIncoming> && std::is_trivially_copyable_v<HostOutgoing>);
static_assert(std::is_trivially_copyable_v<ToMemberAudio> && std::is_trivially_copyable_v<wire::Message>);

InlineText InlineText::from(std::string_view text) {
    // A cut inside a multi-byte UTF-8 character moves back to its first byte, dropping the whole
    // character.
    std::size_t len = std::min(text.size(), InlineText{}.bytes.size());
    while (len > 0 && len < text.size() && (static_cast<std::uint8_t>(text[len]) & 0xC0) == 0x80) --len;
    InlineText out;
    std::copy_n(text.begin(), len, out.bytes.begin());
    out.size = static_cast<std::uint8_t>(len);
    return out;
}

std::pair<HostNet, HostAudioPort> host_ports(endpoint::HostEndpoint endpoint) {
    auto to_dsp = std::make_shared<vlmx::SpscRing<HostIncoming>>(kRingItems);
    auto from_dsp = std::make_shared<vlmx::SpscRing<HostOutgoing>>(kRingItems);
    // The port gets both pointers before they are moved into the network half; the other order
    // would hand it null pointers.
    HostAudioPort port(from_dsp, to_dsp);
    return {HostNet{std::move(endpoint), {}, std::move(to_dsp), std::move(from_dsp), 0}, std::move(port)};
}

std::pair<MemberNet, MemberAudioPort> member_ports(endpoint::MemberEndpoint endpoint) {
    auto to_dsp = std::make_shared<vlmx::SpscRing<ToMemberAudio>>(kRingItems);
    auto from_dsp = std::make_shared<vlmx::SpscRing<wire::Message>>(kRingItems);
    MemberAudioPort port(from_dsp, to_dsp);
    return {MemberNet{std::move(endpoint), std::move(to_dsp), std::move(from_dsp)}, std::move(port)};
}

}  // namespace room::runtime
