/*
 * Lower-cases the names of the listed devices once, then applies the rules of the requested
 * platform and returns a status that says which devices were found and what the user should do
 * next. The rules share a small set of lookups that scan in list order, so among equal matches the
 * device listed first wins. An exact id or a better name is tried in a pass of its own before the
 * looser match. The working list borrows the caller's devices, while the status receives copies of
 * their names and ids.
 */
#include "virtual_mic/detect.hpp"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "vlmx/text.hpp"

namespace virtual_mic::detect {
namespace {

using audio_io::device::DeviceInfo;
using audio_io::device::Direction;
using status::VirtualMicKind;
using status::VirtualMicStatus;

// These ids are tried before the names, so a device of ours is still found when it is listed under
// another name.
constexpr std::string_view kOwnOutputId = "com.vellumix.out";
constexpr std::string_view kOwnMicId = "com.vellumix.mic";
constexpr std::string_view kSpeakerId = "com.vellumix.spk";
constexpr std::string_view kSpeakerReturnId = "com.vellumix.spkret";

constexpr std::string_view kBlackHolePartial =
    "BlackHole is only partly visible (input or output missing). Reinstall it with `brew install --cask "
    "blackhole-2ch` and restart the audio service, or install the Vellumix driver with "
    "`platform/macos/scripts/install-driver.sh`.";
constexpr std::string_view kMacInstall =
    "Install the Vellumix virtual microphone: run `platform/macos/scripts/install-driver.sh` (administrator "
    "password; it restarts macOS audio), then list devices again. Fallback for your own machine only: `brew "
    "install blackhole-2ch` (BlackHole is GPL: not for redistribution).";
constexpr std::string_view kOwnPartial =
    "The Vellumix driver is only partly visible (the microphone or the output device is missing). Reinstall "
    "it "
    "with `platform/macos/scripts/install-driver.sh`; that restarts macOS audio.";
constexpr std::string_view kSpeakerPartial =
    "The Vellumix speaker pair is only partly visible (the speaker or the speaker return is missing). "
    "Reinstall "
    "the driver with `platform/macos/scripts/install-driver.sh`; that restarts macOS audio.";
constexpr std::string_view kLinuxSpeakerPartial =
    "The Vellumix speaker pair is only partly visible (the speaker or the speaker return is missing). "
    "Make it again with `platform/linux/setup-virtual-mic.sh --speaker`.";
constexpr std::string_view kVbCablePartial =
    "VB-CABLE is only partly visible. Reinstall it (run the installer as administrator) and restart Windows.";
constexpr std::string_view kWindowsInstall =
    "Install VB-CABLE from its vendor's web site (run the installer as administrator; it is for prototype "
    "use "
    "only, since shipping it needs a redistribution licence). The Vellumix Windows driver is planned.";
constexpr std::string_view kLinuxSetup =
    "Create the virtual microphone with `platform/linux/setup-virtual-mic.sh` (needs `pactl`; works with "
    "PipeWire through pipewire-pulse and with PulseAudio), then list devices again.";
constexpr std::string_view kUnsupported = "No virtual microphone support on this platform.";

// The name is quoted exactly as listed, not lower-cased, because the user has to find it in
// another program's device list.
std::string choose_sentence(const std::string& mic_name) {
    return fmt::format("Choose \"{}\" as the microphone in Zoom, Meet or your recorder.", mic_name);
}

// A device with its lower-cased name, computed once.
struct Entry {
    // Points into the caller's span, so an entry must not outlive the devices it was built from.
    const DeviceInfo* info;
    std::string lower;
};

using Match = std::function<bool(const Entry&)>;

class Devices {
public:
    explicit Devices(std::span<const DeviceInfo> devices) {
        entries_.reserve(devices.size());
        for (const DeviceInfo& device : devices) entries_.push_back({&device, vlmx::to_lower(device.name)});
    }
    // Takes a filtered list; its entries still point at the same caller-owned devices.
    Devices(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    // The result points into this object's own vector and is valid only while the object lives.
    // The `info` inside it points to the caller's device and lasts longer.
    const Entry* first(Direction direction, const Match& match) const {
        for (const Entry& entry : entries_) {
            if (entry.info->direction == direction && match(entry)) return &entry;
        }
        return nullptr;
    }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// Listed ids carry a host prefix ("coreaudio:..."), so the part after the
// last ':' counts as the id too.
bool has_id(const DeviceInfo& device, std::string_view id) {
    // For "coreaudio:com.vellumix.mic" the last ':' is at 9, so the text from 10 on is compared
    // and equals kOwnMicId. The tail must match whole: "com.vellumix.spkret" does not pass for
    // "com.vellumix.spk".
    if (device.id == id) return true;
    const auto colon = device.id.rfind(':');
    return colon != std::string::npos && std::string_view(device.id).substr(colon + 1) == id;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The id pass covers the whole list before the name pass starts, so a device with the right id
// wins over an earlier one that merely has a matching name.
const Entry* first_with_id_else(const Devices& devices, Direction direction, std::string_view id,
                                const Match& match) {
    if (const Entry* found = devices.first(direction, [&](const Entry& e) { return has_id(*e.info, id); })) {
        return found;
    }
    return devices.first(direction, match);
}

// Two passes: with "BlackHole 16ch" listed before "BlackHole 2ch", the first pass skips the
// 16-channel device and returns the second. With the 16-channel device alone, the second pass
// returns it.
const Entry* blackhole(const Devices& devices, Direction direction) {
    const auto is_blackhole = [](const Entry& e) { return contains(e.lower, "blackhole"); };
    if (const Entry* two = devices.first(
            direction, [&](const Entry& e) { return is_blackhole(e) && contains(e.lower, "2ch"); })) {
        return two;
    }
    return devices.first(direction, is_blackhole);
}

const Entry* windows_own(const Devices& devices, Direction direction) {
    // The pattern goes through the same lower-casing as the device names, so both sides of the
    // comparison are folded alike.
    static const std::string pattern = vlmx::to_lower("Vellumix Virtual Microphone");
    return devices.first(direction, [&](const Entry& e) { return contains(e.lower, pattern); });
}

// The entry must not be null. Without `with_id` the id field stays none, which is what the Windows
// and Linux rules ask for.
void set_output(VirtualMicStatus& status, const Entry* entry, bool with_id) {
    status.output_name = entry->info->name;
    if (with_id) status.output_id = entry->info->id;
}
void set_mic(VirtualMicStatus& status, const Entry* entry, bool with_id) {
    status.mic_name = entry->info->name;
    if (with_id) status.mic_id = entry->info->id;
}
// A found device of either direction goes into the field of its direction.
void set_found(VirtualMicStatus& status, const Entry* entry, bool with_id) {
    // The field of the other direction stays none, so the status shows which half of a pair is
    // missing.
    if (entry->info->direction == Direction::Output) {
        set_output(status, entry, with_id);
    } else {
        set_mic(status, entry, with_id);
    }
}

// Both entries must be found already. The sentence names the input, since that is what a call
// application records from, while the program itself plays into the output.
void ready_pair(VirtualMicStatus& status, VirtualMicKind kind, const Entry* output, const Entry* mic,
                bool with_ids) {
    status.ready = true;
    status.kind = kind;
    status.message = choose_sentence(mic->info->name);
    set_output(status, output, with_ids);
    set_mic(status, mic, with_ids);
}

// `partial`: what to do when only one of the two is there.
status::SpeakerPairStatus speaker_pair(const Devices& devices, std::string_view partial) {
    // Compared as a whole name, because "vellumix speaker return" begins with the same words and a
    // prefix test would accept it as the speaker.
    static const std::string speaker_name = vlmx::to_lower("Vellumix Speaker");
    const Entry* speaker = first_with_id_else(devices, Direction::Output, kSpeakerId,
                                              [&](const Entry& e) { return e.lower == speaker_name; });
    const Entry* ret = first_with_id_else(devices, Direction::Input, kSpeakerReturnId,
                                          [](const Entry& e) { return is_speaker_return_name(e.lower); });
    status::SpeakerPairStatus pair;
    if (speaker) {
        pair.speaker_name = speaker->info->name;
        pair.speaker_id = speaker->info->id;
    }
    if (ret) {
        pair.return_name = ret->info->name;
        pair.return_id = ret->info->id;
    }
    pair.complete = speaker && ret;
    // The text is set when exactly one half is there. With neither half present the pair counts as
    // not installed, so `complete` is false but no message appears.
    if ((speaker != nullptr) != (ret != nullptr)) pair.message = partial;
    return pair;
}

// The order of the branches is the order of preference: our own pair, a BlackHole pair, a loose
// pair of our devices, then the partial and missing cases. For example, our output alone next to a
// full BlackHole pair gives a ready BlackHole status, but next to half a BlackHole pair it gives
// the text about our partial driver.
VirtualMicStatus detect_macos(const Devices& devices) {
    static const std::string own_output_name = vlmx::to_lower("Vellumix Output");
    static const std::string own_mic_name = vlmx::to_lower("Vellumix Microphone");
    static const std::string speaker_name = vlmx::to_lower("Vellumix Speaker");

    VirtualMicStatus status;
    status.platform = 0;
    // The name test leaves the parenthesis open, so any ending after "vellumix (app output" is
    // accepted.
    const Entry* own_out = first_with_id_else(devices, Direction::Output, kOwnOutputId, [](const Entry& e) {
        return e.lower == own_output_name || e.lower.starts_with("vellumix (app output");
    });
    const Entry* own_mic = first_with_id_else(devices, Direction::Input, kOwnMicId,
                                              [](const Entry& e) { return e.lower == own_mic_name; });
    const Entry* bh_out = blackhole(devices, Direction::Output);
    const Entry* bh_in = blackhole(devices, Direction::Input);

    if (own_out && own_mic) {
        ready_pair(status, VirtualMicKind::BlackHole, own_out, own_mic, true);
    } else if (bh_out && bh_in) {
        ready_pair(status, VirtualMicKind::BlackHole, bh_out, bh_in, true);
    } else if (!own_out && !own_mic) {
        // A loose pair of our devices, leaving the speaker pair out: its
        // names also start with "vellumix" but it is not the microphone.
        std::vector<Entry> without_speakers;
        // Without this filter "Vellumix Speaker" and "Vellumix Speaker Return" would pass as a
        // loose output and input, and the user would be told to choose the speaker return as the
        // microphone.
        for (const Entry& e : devices.entries()) {
            const bool speaker_device = has_id(*e.info, kSpeakerId) || has_id(*e.info, kSpeakerReturnId) ||
                                        e.lower == speaker_name || is_speaker_return_name(e.lower);
            if (!speaker_device) without_speakers.push_back(e);
        }
        const Devices rest(std::move(without_speakers));
        const auto loose = [](const Entry& e) { return e.lower.starts_with("vellumix"); };
        // These entries live inside `rest`, so their names and ids have to be copied into the
        // status before this block ends; ready_pair does that.
        const Entry* loose_out = rest.first(Direction::Output, loose);
        const Entry* loose_in = rest.first(Direction::Input, loose);
        if (loose_out && loose_in) {
            ready_pair(status, VirtualMicKind::BlackHole, loose_out, loose_in, true);
        } else if (bh_out || bh_in) {
            // `ready` stays false, while the kind still tells which driver was seen. Exactly one
            // of the two is set here, because a full pair was taken by an earlier branch.
            status.kind = VirtualMicKind::BlackHole;
            status.message = kBlackHolePartial;
            set_found(status, bh_out ? bh_out : bh_in, true);
        } else {
            status.kind = VirtualMicKind::None;
            status.message = kMacInstall;
        }
    } else {
        // Reached with exactly one of our two devices and no full BlackHole pair. The kind is
        // None, yet the half that was found is still reported.
        status.kind = VirtualMicKind::None;
        status.message = kOwnPartial;
        set_found(status, own_out ? own_out : own_mic, true);
    }
    // Filled in whichever branch ran, and without effect on `ready`: a broken speaker pair does
    // not make the microphone unusable.
    status.speakers = speaker_pair(devices, kSpeakerPartial);
    return status;
}

VirtualMicStatus detect_windows(const Devices& devices) {
    VirtualMicStatus status;
    status.platform = 1;
    // Our capture device alone is enough to be ready. The matching output is optional, and
    // output_name stays none when it is not listed.
    if (const Entry* own_in = windows_own(devices, Direction::Input)) {
        status.ready = true;
        status.kind = VirtualMicKind::WindowsDriver;
        status.message = choose_sentence(own_in->info->name);
        set_mic(status, own_in, false);
        if (const Entry* own_out = windows_own(devices, Direction::Output))
            set_output(status, own_out, false);
        return status;
    }
    // VB-CABLE names its ends from the cable's side: the program plays into "CABLE Input", an
    // output device, and call applications record from "CABLE Output", an input device. The
    // directions therefore look swapped here but must stay so.
    const Entry* cable_out =
        devices.first(Direction::Output, [](const Entry& e) { return contains(e.lower, "cable input"); });
    const Entry* cable_in =
        devices.first(Direction::Input, [](const Entry& e) { return contains(e.lower, "cable output"); });
    if (cable_out && cable_in) {
        ready_pair(status, VirtualMicKind::VbCable, cable_out, cable_in, false);
    } else if (cable_out || cable_in) {
        status.kind = VirtualMicKind::VbCable;
        status.message = kVbCablePartial;
        set_found(status, cable_out ? cable_out : cable_in, false);
    } else {
        status.kind = VirtualMicKind::None;
        status.message = kWindowsInstall;
    }
    return status;
}

VirtualMicStatus detect_linux(const Devices& devices) {
    static const std::string sink_name = vlmx::to_lower("Vellumix Output");
    static const std::string source_name = vlmx::to_lower("Vellumix Microphone");
    VirtualMicStatus status;
    status.platform = 2;
    // Stays true even when both devices are found, so it says that the script applies here, not
    // that it has to be run.
    status.can_run_setup = true;
    // The long name may appear anywhere in the text, but the short "vellumix" must be the whole
    // name; as a part it would also match "vellumix speaker".
    const Entry* sink = devices.first(Direction::Output, [](const Entry& e) {
        return contains(e.lower, sink_name) || e.lower == "vellumix";
    });
    const Entry* source = devices.first(Direction::Input, [](const Entry& e) {
        return contains(e.lower, source_name) || e.lower == "vellumix_mic";
    });
    if (sink && source) {
        status.ready = true;
        status.message = choose_sentence(source->info->name);
    } else {
        status.message = kLinuxSetup;
    }
    // One half is enough for the PipeWire kind. Readiness needs both, and with one missing the
    // message asks for the setup script while the half that exists is still named below.
    status.kind = (sink || source) ? VirtualMicKind::PipeWire : VirtualMicKind::None;
    if (sink) set_output(status, sink, false);
    if (source) set_mic(status, source, false);
    // The speaker pair is looked up here too and carries its ids, unlike the microphone fields
    // above.
    status.speakers = speaker_pair(devices, kLinuxSpeakerPartial);
    return status;
}

}  // namespace

// The argument must be lower-cased already, as "Vellumix Speaker Return" in its listed spelling
// would not match. The prefix test accepts any text after "vellumix (meeting audio", so a
// different ending still counts.
bool is_speaker_return_name(std::string_view lowered) {
    static const std::string name = vlmx::to_lower("Vellumix Speaker Return");
    static const std::string alternative = vlmx::to_lower("Vellumix (meeting audio — do not select)");
    return lowered == name || lowered == alternative || lowered.starts_with("vellumix (meeting audio");
}

const DeviceInfo* windows_own_device(std::span<const DeviceInfo> devices, Direction direction) {
    const Devices list(devices);
    const Entry* found = windows_own(list, direction);
    // Returns the caller's own device rather than the entry, because the entry is destroyed with
    // `list` on return.
    return found ? found->info : nullptr;
}

const DeviceInfo* blackhole_device(std::span<const DeviceInfo> devices, Direction direction) {
    const Devices list(devices);
    const Entry* found = blackhole(list, direction);
    return found ? found->info : nullptr;
}

status::VirtualMicStatus detect_for(std::uint8_t platform, std::span<const DeviceInfo> devices) {
    const Devices list(devices);
    switch (platform) {
        case 0:
            return detect_macos(list);
        case 1:
            return detect_windows(list);
        case 2:
            return detect_linux(list);
        // Every other byte is reported as 3, so 7 comes back as 3 with `ready` false and no device
        // names.
        default: {
            VirtualMicStatus status;
            status.platform = 3;
            status.kind = VirtualMicKind::None;
            status.message = kUnsupported;
            return status;
        }
    }
}

}  // namespace virtual_mic::detect
