#!/usr/bin/env bash
# Creates the Vellumix virtual microphone on a PulseAudio or PipeWire
# (pipewire-pulse) sound server. See --help.
set -euo pipefail

readonly prog=${0##*/}
readonly sink_name=vellumix
readonly sink_description="Vellumix Output"
readonly source_name=vellumix_mic
readonly source_description="Vellumix Microphone"
# The speaker pair: call applications play the meeting into the sink, and
# the room playback reads it back from the source. The names are the pair's
# device ids, which is how Vellumix finds them.
readonly speaker_name=com.vellumix.spk
readonly speaker_description="Vellumix Speaker"
readonly return_name=com.vellumix.spkret
readonly return_description="Vellumix Speaker Return"
readonly rate=48000
# Seconds any one pactl call may take: a stopped server accepts connections
# and then never answers.
readonly pactl_timeout=${VLMX_PACTL_TIMEOUT:-10}
readonly block_begin="### vellumix virtual microphone (added by setup-virtual-mic.sh)"
readonly block_end="### end of vellumix virtual microphone"

usage() {
    cat <<EOF
Usage: $prog [--speaker] [--persist] [--remove]

Creates the Vellumix virtual microphone with pactl on the running sound server
(PulseAudio, or PipeWire through pipewire-pulse):
  - a null sink "$sink_name" described "$sink_description" (${rate} Hz, mono,
    32-bit float): Vellumix plays the cleaned voice into it;
  - a source "$source_name" described "$source_description" (${rate} Hz, mono),
    remapped from that sink's monitor: choose it as the microphone in your call
    application.
With --speaker also the speaker pair for rooms in speaker tiles:
  - a null sink "$speaker_name" described "$speaker_description" (${rate} Hz, mono,
    32-bit float): choose it as the speaker in your call application;
  - a source "$return_name" described "$return_description", remapped from that
    sink's monitor: Vellumix plays the meeting from it on the room's loudspeaker.
What already exists is left as it is, so running the script again changes nothing.
The devices last until the sound server restarts.

Options:
  --speaker  also create the speaker pair (above).
  --persist  also write the modules into your own sound-server configuration,
             so that they come back after a restart:
               PulseAudio: a marked block in \${XDG_CONFIG_HOME:-~/.config}/pulse/default.pa
                           (created with an include of the system's default.pa when missing);
               PipeWire:   \${XDG_CONFIG_HOME:-~/.config}/pipewire/pipewire-pulse.conf.d/vellumix.conf
  --remove   unload the modules this script loaded (the null sinks "$sink_name" and
             "$speaker_name" and the sources "$source_name" and "$return_name"; nothing
             else is touched) and take the script's own configuration entries away
             again, if there are any.
  -h, --help show this text.

Every pactl call may take at most ${pactl_timeout} s (VLMX_PACTL_TIMEOUT sets another limit).

Exit status: 0 when done, 1 when pactl is missing, no sound server answers (in
time), a module cannot be loaded or unloaded or no configuration folder is
known (neither XDG_CONFIG_HOME nor HOME set, with --persist or --remove), 2 for
an unknown option.
EOF
}

fail() {
    printf '%s: %s\n' "$prog" "$1" >&2
    exit 1
}

# pactl with a time limit; a time-out answers 124.
pa() {
    local status=0
    timeout --kill-after=2 "$pactl_timeout" pactl "$@" || status=$?
    ((status == 137)) && status=124
    return "$status"
}

# Stops with $2, or says that the server did not answer when pactl timed out
# ($1 is pactl's status).
fail_pactl() {
    (($1 == 124)) && fail "the sound server did not answer within ${pactl_timeout} s (is it stopped?)"
    fail "$2"
}

# The module arguments. The single quotes must reach the server inside the
# argument so that it keeps the description's blank together.
# The engine writes one channel: a mono pair keeps a mono recorder from
# getting a stereo downmix (which PipeWire makes 3 dB louder), and a float
# sink keeps the samples as they were played.
sink_args=(sink_name="$sink_name" rate="$rate" channels=1 channel_map=mono format=float32le
    "sink_properties='device.description=\"$sink_description\"'")
source_args=(source_name="$source_name" master="$sink_name.monitor" rate="$rate" channels=1 channel_map=mono
    "source_properties='device.description=\"$source_description\"'")
speaker_args=(sink_name="$speaker_name" rate="$rate" channels=1 channel_map=mono format=float32le
    "sink_properties='device.description=\"$speaker_description\"'")
return_args=(source_name="$return_name" master="$speaker_name.monitor" rate="$rate" channels=1 channel_map=mono
    "source_properties='device.description=\"$return_description\"'")

# Prints the sample format ("float32le 1ch 48000Hz") of the sink (or
# source) of that exact name; exit status 3 when there is none, 1 when the
# server cannot be asked (after saying why).
device_spec() {
    local kind=$1 name=$2 listing status=0
    listing=$(pa list short "$kind") || status=$?
    ((status == 0)) || fail_pactl "$status" "could not list the ${kind} of the sound server"
    awk -F '\t' -v name="$name" '$2 == name { print $4; found = 1 } END { exit found ? 0 : 3 }' <<<"$listing"
}

# Indexes of loaded modules called $1 whose arguments hold the word $2.
own_modules() {
    local module=$1 word=$2 listing status=0
    listing=$(pa list short modules) || status=$?
    ((status == 0)) || fail_pactl "$status" "could not list the modules of the sound server"
    awk -F '\t' -v module="$module" -v word="$word" '
        $2 == module {
            n = split($3, parts, /[ \t]+/)
            for (i = 1; i <= n; i++) if (parts[i] == word) { print $1; break }
        }' <<<"$listing"
}

load() {
    local output status=0
    output=$(pa load-module "$@" 2>&1) || status=$?
    ((status == 0)) || fail_pactl "$status" "could not load $1: ${output//$'\n'/ }"
}

unload_all() {
    local index status
    for index in "$@"; do
        [[ -n $index ]] || continue
        status=0
        pa unload-module "$index" >/dev/null 2>&1 || status=$?
        ((status == 0)) || fail_pactl "$status" "could not unload module $index"
    done
}

# Sets pulse_config and pipewire_config, the files --persist writes. Runs in
# the script's own shell (never inside $(...)), so that its fail stops the script.
find_config_files() {
    local home
    if [[ -n ${XDG_CONFIG_HOME:-} ]]; then
        home=$XDG_CONFIG_HOME
    elif [[ -n ${HOME:-} ]]; then
        home=$HOME/.config
    else
        fail "neither XDG_CONFIG_HOME nor HOME is set; cannot find your configuration folder"
    fi
    pulse_config=$home/pulse/default.pa
    pipewire_config=$home/pipewire/pipewire-pulse.conf.d/vellumix.conf
}

is_pipewire() {
    grep -qi '^Server Name:.*PipeWire' <<<"$server_info"
}

# Prints $1 without the marked block (the file must exist).
without_block() {
    awk -v begin="$block_begin" -v end="$block_end" '
        $0 == begin { skip = 1; next }
        skip && $0 == end { skip = 0; next }
        !skip { print }' "$1"
}

# Replaces the file's content atomically with standard input.
rewrite() {
    local file=$1 tmp
    tmp=$(mktemp "$file.XXXXXX") || fail "could not write $file"
    if ! { cat >"$tmp" && mv -f -- "$tmp" "$file"; }; then
        rm -f -- "$tmp"
        fail "could not write $file"
    fi
}

# One pulse.cmd line of the PipeWire configuration: module $1 with the
# arguments $2...; SPA-JSON strings escape their inner double quotes.
pipewire_entry() {
    local args="$*"
    printf '    { cmd = "load-module" args = "%s" flags = [ "nofail" ] }\n' "${args//\"/\\\"}"
}

persist() {
    if is_pipewire; then
        local file=$pipewire_config
        mkdir -p -- "$(dirname -- "$file")" || fail "could not create the folder of $file"
        # SPA-JSON strings: the inner double quotes are escaped.
        rewrite "$file" <<EOF
# Added by setup-virtual-mic.sh: the Vellumix virtual microphone.
pulse.cmd = [
    { cmd = "load-module" args = "module-null-sink sink_name=$sink_name rate=$rate channels=1 channel_map=mono format=float32le sink_properties='device.description=\\"$sink_description\\"'" flags = [ "nofail" ] }
    { cmd = "load-module" args = "module-remap-source source_name=$source_name master=$sink_name.monitor rate=$rate channels=1 channel_map=mono source_properties='device.description=\\"$source_description\\"'" flags = [ "nofail" ] }
$(if $speaker; then
            pipewire_entry module-null-sink "${speaker_args[@]}"
            pipewire_entry module-remap-source "${return_args[@]}"
        fi)
]
EOF
        printf 'Wrote %s\n' "$file"
    else
        local file=$pulse_config content=""
        mkdir -p -- "$(dirname -- "$file")" || fail "could not create the folder of $file"
        if [[ -f $file ]]; then
            content=$(without_block "$file")
        elif [[ -f /etc/pulse/default.pa ]]; then
            # A user's default.pa replaces the system's one: keep the system's set-up.
            content=".include /etc/pulse/default.pa"
        fi
        {
            [[ -n $content ]] && printf '%s\n' "$content"
            printf '%s\n' "$block_begin"
            # A module that cannot load must not keep the server from starting.
            printf '.nofail\n'
            printf 'load-module module-null-sink %s\n' "${sink_args[*]}"
            printf 'load-module module-remap-source %s\n' "${source_args[*]}"
            if $speaker; then
                printf 'load-module module-null-sink %s\n' "${speaker_args[*]}"
                printf 'load-module module-remap-source %s\n' "${return_args[*]}"
            fi
            printf '%s\n' "$block_end"
        } | rewrite "$file"
        printf 'Wrote %s\n' "$file"
    fi
}

# Takes the configuration entries away; sets removed_entries when there were any.
unpersist() {
    local file=$pipewire_config
    if [[ -f $file ]]; then
        rm -f -- "$file" || fail "could not remove $file"
        printf 'Removed %s\n' "$file"
        removed_entries=true
    fi
    file=$pulse_config
    if [[ -f $file ]] && grep -qxF -- "$block_begin" "$file"; then
        without_block "$file" | rewrite "$file"
        printf 'Removed the Vellumix lines from %s\n' "$file"
        removed_entries=true
    fi
}

# Loads the null sink $1 (description $2) and the source $3 (description
# $4) remapped from its monitor, unless they exist; the module arguments are
# in the arrays named $5 and $6.
make_pair() {
    local sink=$1 sink_text=$2 source=$3 source_text=$4 status=0 spec
    local -n sink_module_args=$5 source_module_args=$6
    spec=$(device_spec sinks "$sink") || status=$?
    ((status == 0 || status == 3)) || exit 1
    if ((status == 0)); then
        if [[ $spec == *" 1ch "* ]]; then
            printf 'Sink %s already exists.\n' "$sink"
        else
            # Made by an earlier version of this script: left as it is.
            printf 'Sink %s already exists (%s; run with --remove and then again to make it mono).\n' \
                "$sink" "$spec"
        fi
    else
        load module-null-sink "${sink_module_args[@]}"
        printf 'Created sink %s ("%s").\n' "$sink" "$sink_text"
    fi
    status=0
    device_spec sources "$source" >/dev/null || status=$?
    ((status == 0 || status == 3)) || exit 1
    if ((status == 0)); then
        printf 'Source %s already exists.\n' "$source"
    else
        load module-remap-source "${source_module_args[@]}"
        printf 'Created source %s ("%s").\n' "$source" "$source_text"
    fi
}

remove=false
keep=false
speaker=false
for arg in "$@"; do
    case $arg in
        --remove) remove=true ;;
        --persist) keep=true ;;
        --speaker) speaker=true ;;
        -h | --help) usage; exit 0 ;;
        *) printf '%s: unknown option %s (see --help)\n' "$prog" "$arg" >&2; exit 2 ;;
    esac
done

[[ $pactl_timeout =~ ^[1-9][0-9]*$ ]] || fail "VLMX_PACTL_TIMEOUT must be a whole number of seconds, not '$pactl_timeout'"
command -v pactl >/dev/null 2>&1 || fail "pactl not found; install it (Debian and Ubuntu: the pulseaudio-utils package)"
if $remove || $keep; then
    find_config_files
fi
status=0
server_info=$(LC_ALL=C pa info 2>/dev/null) || status=$?
((status == 0)) || fail_pactl "$status" "no sound server answers (PulseAudio, or PipeWire with pipewire-pulse, must be running)"

if $remove; then
    # Both pairs, whatever was asked: a source reads its sink's monitor, so
    # the sources go first.
    sources=()
    sinks=()
    for name in "$source_name" "$return_name"; do
        found=$(own_modules module-remap-source "source_name=$name") || exit 1
        mapfile -t -O "${#sources[@]}" sources < <(printf '%s' "$found" | sed '/^$/d')
    done
    for name in "$sink_name" "$speaker_name"; do
        found=$(own_modules module-null-sink "sink_name=$name") || exit 1
        mapfile -t -O "${#sinks[@]}" sinks < <(printf '%s' "$found" | sed '/^$/d')
    done
    unload_all "${sources[@]}"
    unload_all "${sinks[@]}"
    removed_entries=false
    unpersist
    if ((${#sources[@]} + ${#sinks[@]} == 0)) && ! $removed_entries; then
        printf 'Nothing to remove: no Vellumix virtual microphone is loaded and no configuration entries were found.\n'
    else
        printf 'Removed the Vellumix virtual microphone.\n'
    fi
    exit 0
fi

make_pair "$sink_name" "$sink_description" "$source_name" "$source_description" sink_args source_args
if $speaker; then
    make_pair "$speaker_name" "$speaker_description" "$return_name" "$return_description" speaker_args return_args
fi
if $keep; then
    persist
fi
printf 'Choose "%s" as the microphone in your call application.\n' "$source_description"
if $speaker; then
    printf 'Choose "%s" as the speaker in your call application to play the meeting in the room.\n' \
        "$speaker_description"
fi
