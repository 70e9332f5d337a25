#!/usr/bin/env bash
# Creates the Vellumix virtual microphone on a PulseAudio or PipeWire
# (pipewire-pulse) sound server. See --help.
set -euo pipefail

readonly prog=${0##*/}
readonly sink_name=vellumix
readonly sink_description="Vellumix Output"
readonly source_name=vellumix_mic
readonly source_description="Vellumix Microphone"
readonly rate=48000
readonly block_begin="### vellumix virtual microphone (added by setup-virtual-mic.sh)"
readonly block_end="### end of vellumix virtual microphone"

usage() {
    cat <<EOF
Usage: $prog [--persist] [--remove]

Creates the Vellumix virtual microphone with pactl on the running sound server
(PulseAudio, or PipeWire through pipewire-pulse):
  - a null sink "$sink_name" described "$sink_description" (${rate} Hz): Vellumix
    plays the cleaned voice into it;
  - a source "$source_name" described "$source_description" (${rate} Hz), remapped
    from that sink's monitor: choose it as the microphone in your call application.
What already exists is left as it is, so running the script again changes nothing.
The devices last until the sound server restarts.

Options:
  --persist  also write the two modules into your own sound-server configuration,
             so that they come back after a restart:
               PulseAudio: a marked block in \${XDG_CONFIG_HOME:-~/.config}/pulse/default.pa
                           (created with an include of the system's default.pa when missing);
               PipeWire:   \${XDG_CONFIG_HOME:-~/.config}/pipewire/pipewire-pulse.conf.d/vellumix.conf
  --remove   unload the modules this script loaded (the null sink "$sink_name" and the
             source "$source_name"; nothing else is touched) and take the script's own
             configuration entries away again, if there are any.
  -h, --help show this text.

Exit status: 0 when done, 1 when pactl is missing, no sound server answers or a
module cannot be loaded or unloaded, 2 for an unknown option.
EOF
}

fail() {
    printf '%s: %s\n' "$prog" "$1" >&2
    exit 1
}

# The module arguments. The single quotes must reach the server inside the
# argument so that it keeps the description's blank together.
sink_args=(sink_name="$sink_name" rate="$rate" "sink_properties='device.description=\"$sink_description\"'")
source_args=(source_name="$source_name" master="$sink_name.monitor" rate="$rate"
    "source_properties='device.description=\"$source_description\"'")

# Exit status 0 when a sink (or source) of that exact name exists.
has_device() {
    local kind=$1 name=$2 listing
    listing=$(pactl list short "$kind") || fail "could not list the ${kind} of the sound server"
    awk -F '\t' -v name="$name" '$2 == name { found = 1 } END { exit !found }' <<<"$listing"
}

# Indexes of loaded modules called $1 whose arguments hold the word $2.
own_modules() {
    local module=$1 word=$2 listing
    listing=$(pactl list short modules) || fail "could not list the modules of the sound server"
    awk -F '\t' -v module="$module" -v word="$word" '
        $2 == module {
            n = split($3, parts, /[ \t]+/)
            for (i = 1; i <= n; i++) if (parts[i] == word) { print $1; break }
        }' <<<"$listing"
}

load() {
    local output
    if ! output=$(pactl load-module "$@" 2>&1); then
        fail "could not load $1: ${output//$'\n'/ }"
    fi
}

unload_all() {
    local index
    for index in "$@"; do
        [[ -n $index ]] || continue
        pactl unload-module "$index" >/dev/null 2>&1 || fail "could not unload module $index"
    done
}

config_home() {
    if [[ -n ${XDG_CONFIG_HOME:-} ]]; then
        printf '%s\n' "$XDG_CONFIG_HOME"
    elif [[ -n ${HOME:-} ]]; then
        printf '%s\n' "$HOME/.config"
    else
        fail "neither XDG_CONFIG_HOME nor HOME is set; cannot find your configuration folder"
    fi
}

is_pipewire() {
    LC_ALL=C pactl info 2>/dev/null | grep -qi '^Server Name:.*PipeWire'
}

pulse_config() { printf '%s\n' "$(config_home)/pulse/default.pa"; }
pipewire_config() { printf '%s\n' "$(config_home)/pipewire/pipewire-pulse.conf.d/vellumix.conf"; }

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

persist() {
    if is_pipewire; then
        local file
        file=$(pipewire_config)
        mkdir -p -- "$(dirname -- "$file")" || fail "could not create the folder of $file"
        # SPA-JSON strings: the inner double quotes are escaped.
        rewrite "$file" <<EOF
# Added by setup-virtual-mic.sh: the Vellumix virtual microphone.
pulse.cmd = [
    { cmd = "load-module" args = "module-null-sink sink_name=$sink_name rate=$rate sink_properties='device.description=\\"$sink_description\\"'" flags = [ "nofail" ] }
    { cmd = "load-module" args = "module-remap-source source_name=$source_name master=$sink_name.monitor rate=$rate source_properties='device.description=\\"$source_description\\"'" flags = [ "nofail" ] }
]
EOF
        printf 'Wrote %s\n' "$file"
    else
        local file content=""
        file=$(pulse_config)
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
            printf '%s\n' "$block_end"
        } | rewrite "$file"
        printf 'Wrote %s\n' "$file"
    fi
}

unpersist() {
    local file
    file=$(pipewire_config)
    if [[ -f $file ]]; then
        rm -f -- "$file" || fail "could not remove $file"
        printf 'Removed %s\n' "$file"
    fi
    file=$(pulse_config)
    if [[ -f $file ]] && grep -qxF -- "$block_begin" "$file"; then
        without_block "$file" | rewrite "$file"
        printf 'Removed the Vellumix lines from %s\n' "$file"
    fi
}

remove=false
keep=false
for arg in "$@"; do
    case $arg in
        --remove) remove=true ;;
        --persist) keep=true ;;
        -h | --help) usage; exit 0 ;;
        *) printf '%s: unknown option %s (see --help)\n' "$prog" "$arg" >&2; exit 2 ;;
    esac
done

command -v pactl >/dev/null 2>&1 || fail "pactl not found; install it (Debian and Ubuntu: the pulseaudio-utils package)"
pactl info >/dev/null 2>&1 || fail "no sound server answers (PulseAudio, or PipeWire with pipewire-pulse, must be running)"

if $remove; then
    found=$(own_modules module-remap-source "source_name=$source_name")
    mapfile -t sources <<<"$found"
    found=$(own_modules module-null-sink "sink_name=$sink_name")
    mapfile -t sinks <<<"$found"
    # The source reads the sink's monitor: it goes first.
    unload_all "${sources[@]}"
    unload_all "${sinks[@]}"
    unpersist
    printf 'Removed the Vellumix virtual microphone.\n'
    exit 0
fi

if has_device sinks "$sink_name"; then
    printf 'Sink %s already exists.\n' "$sink_name"
else
    load module-null-sink "${sink_args[@]}"
    printf 'Created sink %s ("%s").\n' "$sink_name" "$sink_description"
fi
if has_device sources "$source_name"; then
    printf 'Source %s already exists.\n' "$source_name"
else
    load module-remap-source "${source_args[@]}"
    printf 'Created source %s ("%s").\n' "$source_name" "$source_description"
fi
if $keep; then
    persist
fi
printf 'Choose "%s" as the microphone in your call application.\n' "$source_description"
