/*
 * Writes room records as JSON: rooms found, and the status of a room with its members, network
 * figures and playback. RoomStatus is the outer record; it passes its own writer to each member,
 * to net and to playback, so everything lands in one text in call order. Parts that may be absent
 * still get their key, with null as the value, so the set of keys stays the same.
 */
#include "records/rooms.hpp"

#include <fmt/format.h>

#include "records/recordings.hpp"

namespace api {

// The words are part of the output and separate from the enumerator names, so renaming an
// enumerator does not change the JSON. A value outside the enum is written as "starting".
std::string_view to_text(RoomLinkState state) {
    switch (state) {
        case RoomLinkState::Starting:
            return "starting";
        case RoomLinkState::Active:
            return "active";
        case RoomLinkState::Connecting:
            return "connecting";
        case RoomLinkState::Reconnecting:
            return "reconnecting";
        case RoomLinkState::HostGone:
            return "hostGone";
        case RoomLinkState::WrongCode:
            return "wrongCode";
        case RoomLinkState::Failed:
            return "failed";
        case RoomLinkState::Closed:
            return "closed";
    }
    return "starting";
}

// A value outside the enum is written as "off".
std::string_view to_text(RoomDiscovery discovery) {
    switch (discovery) {
        case RoomDiscovery::Off:
            return "off";
        case RoomDiscovery::Announcing:
            return "announcing";
        case RoomDiscovery::Unavailable:
            return "unavailable";
    }
    return "off";
}

void FoundRoom::write(JsonWriter& w) const {
    w.begin_object();
    w.key("name").string(name);
    w.key("address").string(address);
    w.key("mode").string(to_text(mode));
    w.key("members").integer(members);
    // Written as text, in lowercase hex padded with zeros to at least eight digits: 42 becomes
    // "0000002a". A reader must treat it as a string, since the leading zeros would not survive as
    // a number.
    w.key("roomId").string(fmt::format("{:08x}", room_id));
    w.end_object();
}

std::string FoundRoom::to_json() const {
    JsonWriter w;
    write(w);
    return w.take();
}

// Writes one element of the members array in RoomStatus, so it adds no key of its own; the writer
// puts the comma between neighbours.
void RoomMember::write(JsonWriter& w) const {
    w.begin_object();
    w.key("id").integer(id);
    w.key("name").string(name);
    w.key("isSelf").boolean(is_self);
    w.key("isHost").boolean(is_host);
    w.key("connected").boolean(connected);
    // number turns a value that is not finite into null, so a level of minus infinity reaches the
    // reader as null, not as a number.
    w.key("levelDb").number(level_db);
    w.key("noiseFloorDb").number(noise_floor_db);
    w.key("voice").boolean(voice);
    w.key("floor").boolean(floor);
    // The mix gain and the erle figure are optional, unlike the plain numbers around them, so they
    // need the optional form of the call.
    w.key("mixGainDb").optional_number(mix_gain_db);
    w.key("erleDb").optional_number(erle_db);
    w.key("lossPercent").number(loss_percent);
    w.key("jitterMs").number(jitter_ms);
    w.key("rawMicBusy").boolean(raw_mic_busy);
    w.end_object();
}

void RoomNet::write(JsonWriter& w) const {
    w.begin_object();
    w.key("txKbps").number(tx_kbps);
    w.key("rxKbps").number(rx_kbps);
    w.key("lossPercent").number(loss_percent);
    w.key("jitterMs").number(jitter_ms);
    // The only optional figure here; the other values are written from plain fields.
    w.key("rttMs").optional_number(rtt_ms);
    w.key("wrongCodeAttempts").integer(wrong_code_attempts);
    w.key("droppedPackets").integer(dropped_packets);
    w.end_object();
}

// Called only when RoomStatus holds a playback value; otherwise the status writes null in place of
// this whole object.
void RoomPlayback::write(JsonWriter& w) const {
    w.begin_object();
    w.key("removalDb").optional_number(removal_db);
    w.key("delayMs").optional_number(delay_ms);
    w.key("ducking").boolean(ducking);
    w.key("routing").boolean(routing);
    w.end_object();
}

void RoomStatus::write(JsonWriter& w) const {
    w.begin_object();
    w.key("role").string(to_text(role));
    w.key("mode").string(to_text(mode));
    w.key("state").string(to_text(state));
    w.key("roomName").string(room_name);
    w.key("displayName").string(display_name);
    w.key("nodeId");
    // Tests whether an id is present, not whether it is nonzero: an id of 0 is written as 0, and
    // null appears only when there is none.
    if (node_id) {
        w.integer(*node_id);
    } else {
        w.null();
    }
    w.key("hostAddress").optional_string(host_address);
    w.key("code").optional_string(code);
    w.key("invite").optional_string(invite);
    w.key("fingerprint").optional_string(fingerprint);
    // With no members the two brackets meet and the reader gets [], never null.
    w.key("members").begin_array();
    for (const auto& member : members) member.write(w);
    w.end_array();
    w.key("floorHeld").boolean(floor_held);
    w.key("rawMicBusy").boolean(raw_mic_busy);
    w.key("warnings");
    write_strings(w, warnings);
    w.key("net");
    // net is a plain member, so its object is always written, unlike playback below.
    net.write(w);
    w.key("playback");
    if (playback) {
        playback->write(w);
    } else {
        w.null();
    }
    w.key("discovery").string(to_text(discovery));
    w.end_object();
}

std::string RoomStatus::to_json() const {
    JsonWriter w;
    write(w);
    return w.take();
}

}  // namespace api
