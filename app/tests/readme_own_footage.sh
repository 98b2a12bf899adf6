#!/usr/bin/env bash
# Runs the commands of the README's "Your own footage" section, as a user types them, so
# that the section stays true: every indented code block of the section, in order, in one
# shell that stops at the first failing command. The user's footage is a short stretch of
# the street clip of the opencv-doc package, in the folder the section names.
#
# readme_own_footage.sh README BUILD_DIR
# Exit status 77 (skipped) when the street clip is not installed.
set -euo pipefail
readme=$1
build_dir=$(cd "$2" && pwd)

street=$(dpkg -L opencv-doc 2>/dev/null | grep '/vtest\.avi$' | head -n 1 || true)
if [ -z "$street" ] || [ ! -f "$street" ]; then
  echo "skipped: vtest.avi of the opencv-doc package is not installed"
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tsy-readme.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The section's code: the lines indented by four spaces between its heading and the next
# heading, the indent taken off.
script="$tmp/own-footage.sh"
awk '
  /^## / { inside = ($0 == "## Your own footage"); next }
  inside && /^    / { print substr($0, 5); next }
  inside && /^[[:space:]]*$/ { print ""; next }
' "$readme" >"$script"
if ! grep -q 'tessaly-app' "$script"; then
  echo "no commands found in the README's \"Your own footage\" section" >&2
  exit 1
fi

# The commands run from a source folder whose "build" is this build, with a home folder
# of their own that holds the footage: six frames of the street clip, halved, as stills.
mkdir -p "$tmp/source" "$tmp/home/footage/shot010"
ln -s "$build_dir" "$tmp/source/build"
ffmpeg -nostdin -hide_banner -loglevel error -i "$street" \
  -vf "select='between(n\,540\,545)',scale=384:288" -vsync 0 -start_number 1001 \
  "$tmp/home/footage/shot010/shot010.%04d.png"

cd "$tmp/source"
env -i PATH=/usr/bin:/bin HOME="$tmp/home" TMPDIR="$tmp" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_CONFIG_HOME="$tmp/home/.config" \
  bash -euo pipefail -x "$script"
echo "every command of the section ran"
