#!/usr/bin/env bash
# Runs the commands of the README's "Your own footage" section, as a user types them, so
# that the section stays true: every indented code block of the section, in order, in one
# shell that stops at the first failing command. The user's footage is a short stretch of
# the street clip of the opencv-doc package, in the folder the section names; then the
# section runs again with the same stretch as a movie in the folder's place.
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

# The same stretch as a movie, as a camera or an editor would hand it over.
ffmpeg -nostdin -hide_banner -loglevel error -framerate 25 -start_number 1001 \
  -i "$tmp/home/footage/shot010/shot010.%04d.png" -c:v libx264 -crf 12 -pix_fmt yuv420p \
  "$tmp/home/footage/shot010.mov"
movie_script="$tmp/own-footage-movie.sh"
sed 's#~/footage/shot010\b#~/footage/shot010.mov#g' "$script" >"$movie_script"
if ! grep -q '~/footage/shot010.mov' "$movie_script"; then
  echo "the section's commands name no ~/footage/shot010 to put the movie in place of" >&2
  exit 1
fi

cd "$tmp/source"
for run in "$script" "$movie_script"; do
  echo "== $(basename "$run") =="
  env -i PATH=/usr/bin:/bin HOME="$tmp/home" TMPDIR="$tmp" XDG_DATA_HOME="$tmp/home/.local/share" \
    XDG_CONFIG_HOME="$tmp/home/.config" \
    bash -euo pipefail -x "$run"
done
echo "every command of the section ran, on the stills and on the movie"
