#!/usr/bin/env bash
# A fresh clone (no built page, no npm packages) gets the real page from
# ./scripts/run's build step: the build installs the page's packages, builds
# the page and embeds it, not the placeholder.
#   fresh_clone_page.sh <checkout> <models folder>
set -euo pipefail
checkout=$1 models=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
clone="$scratch/clone"
mkdir -p "$clone" "$scratch/shared"
ln -s "$models" "$scratch/shared/models"
# What a clone holds: the tracked files and the new ones not ignored, as they
# are in the checkout now.
git -C "$checkout" ls-files -z --cached --others --exclude-standard |
    (cd "$checkout" && xargs -0 cp --parents -t "$clone" 2>/dev/null || true)
web="$clone/apps/desktop/web"
[ ! -e "$web/dist" ] && [ ! -e "$web/node_modules" ] || { echo "the clone carries a built page or npm packages"; exit 1; }

# Only the asset table of the program's page, not the whole program.
VLMX_BUILD_TARGETS=vellumix_page_assets "$clone/scripts/run" --build-only

table="$clone/build/release/apps/desktop/shell/app/vellumix_page/assets_table.cpp"
fail() { echo "$1"; sed -n '/table{{/,/}};/p' "$table"; exit 1; }
grep -q '"/index.html"' "$table" || fail "the page's index.html is not embedded"
script=$(grep -o '"/assets/index-[A-Za-z0-9_-]*\.js"' "$table" | tr -d '"') || fail "the page's script is not embedded"
# The embedded script is the built one, and it carries the Home page.
[ -f "$web/dist$script" ] || fail "the embedded $script is not the one built in dist"
for id in hero-title hero-sub; do
    grep -Eq "[\"'\`]$id[\"'\`]" "$web/dist$script" || fail "the embedded page has no Home test id $id"
done
echo "fresh clone: the real page is embedded ($script)"
