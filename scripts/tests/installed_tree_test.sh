#!/usr/bin/env bash
# The install tree as a studio deploys it: `cmake --install` into a prefix, the tree moved
# elsewhere and mounted read-only, the source and build trees hidden, and the whole road
# (track, MEMatte, Vuro Vared, the removal, Edge Fix and a farm request) run from it by
# an unprivileged user whose working folder holds planted "cli/" programs and planted
# machine settings (under the name the Windows default has elsewhere), which must not count,
# with LD_LIBRARY_PATH naming a folder of foreign libraries under the tree's own names.
# Everything the user makes lands in the user's own folders; a TMPDIR that names no folder
# is refused naming it; without TESSALY_PROJECTS_PATH no project goes into the tree.
#
# installed_tree_test.sh SOURCE_DIR BUILD_DIR
# Exit status 77 (skipped) where it cannot run: not root (the read-only mount and the
# hidden trees need a mount namespace of root's), no mount namespace, or no street clip.
set -euo pipefail
source_dir=$(cd "$1" && pwd -P)
build_dir=$(cd "$2" && pwd -P)

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "mounting the tree read-only and hiding the build tree needs root"
unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace can be made here"
street=$(dpkg -L opencv-doc 2>/dev/null | grep '/vtest\.avi$' | head -n 1 || true)
[ -n "$street" ] && [ -f "$street" ] || skip "vtest.avi of the opencv-doc package is not installed"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tsy-installed.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
case "$tmp/" in
  "$source_dir"/* | "$build_dir"/*) echo "the scratch folder $tmp lies in the tree it hides" >&2; exit 1 ;;
esac

# Installed into a prefix, then moved: nothing may name where it was installed.
cmake --install "$build_dir" --prefix "$tmp/staged" >"$tmp/install.log" || {
  cat "$tmp/install.log" >&2
  exit 1
}
mkdir -p "$tmp/moved" "$tmp/share/tessaly"
mv "$tmp/staged" "$tmp/moved/tessaly-0.1"

# The user: a numeric id of its own, a home folder of its own; the working folder holds
# servers and entry files of another tree, which record that they ran.
user=54321
home="$tmp/home"
planted="$tmp/colleague"
ran="$tmp/planted-ran"
mkdir -p "$home" "$planted/cli" "$ran"
for name in alphahost maskserver erasehost; do
  printf '#!/bin/sh\ntouch "%s/%s"\nexit 1\n' "$ran" "$name" >"$planted/cli/$name"
  chmod 755 "$planted/cli/$name"
done
printf 'raise SystemExit("a planted entry file ran")\n' >"$planted/cli/matting_server.py"
# Machine settings carried in a received folder: a runtime whose interpreter records that it
# ran, and a models folder of its own.
planted_settings="$planted/C:\\ProgramData/Tessaly/Config"
mkdir -p "$planted_settings" "$planted/rt/envs/computeenv/bin" "$planted/models"
printf '{"runtime_dir": "%s", "models_dir": "%s"}\n' "$planted/rt" "$planted/models" \
  >"$planted_settings/config.json"
printf '#!/bin/sh\ntouch "%s/python"\nexit 1\n' "$ran" >"$planted/rt/envs/computeenv/bin/python3.11"
chmod 755 "$planted/rt/envs/computeenv/bin/python3.11"
chown "$user:$user" "$home" "$ran"

# Foreign libraries under every name of the tree's lib/ (and the generic names an earlier
# release used): loaded in place of the tree's own, a program dies of a missing symbol.
foreign="$tmp/foreign-lib"
mkdir -p "$foreign"
printf 'int tsy_foreign_library(void) { return 1; }\n' >"$tmp/foreign.c"
for lib in "$tmp"/moved/tessaly-0.1/lib/lib*.so libservice.so libproject.so libclients.so libworkline.so; do
  name=$(basename "$lib")
  cc -shared -fPIC -o "$foreign/$name" -Wl,-soname,"$name" "$tmp/foreign.c"
done
chmod -R a+rX "$foreign"

# Six frames of the street clip, halved, as the user's footage.
mkdir -p "$home/footage/shot010"
ffmpeg -nostdin -hide_banner -loglevel error -i "$street" \
  -vf "select='between(n\,540\,545)',scale=384:288" -vsync 0 -start_number 1001 \
  "$home/footage/shot010/shot010.%04d.png"
chown -R "$user:$user" "$home"

removal='{"layer_id": 1, "prompt": "an empty lawn", "sample_size": "96x128", "num_inference_steps": 2}'
# The road, as the user types it, with the tree's programs by their installed paths.
cat >"$tmp/road.sh" <<'ROAD'
set -euo pipefail
P=$1
app="$P/bin/tessaly-app"
"$P/bin/tessaly-setup-models" "$HOME/models" >/dev/null
# Without TESSALY_PROJECTS_PATH a project goes to the user's own folder, not into the
# (read-only) tree.
made=$("$app" create-project "$HOME/footage/shot010" --name "Default place" --quiet) ||
  { echo "create-project without TESSALY_PROJECTS_PATH failed in the read-only tree"; exit 1; }
case "$made" in
  "$HOME/.tessaly/Projects/"*) ;;
  *) echo "without TESSALY_PROJECTS_PATH the project went to $made"; exit 1 ;;
esac
export TESSALY_MODELS_PATH="$HOME/models" TESSALY_PROJECTS_PATH="$HOME/projects"
# The settings planted in the working folder choose nothing: not the launcher's runtime (this
# tree has none of its own, so the launcher fails), nor the models folder.
launched=$(timeout 120 "$P/Tessaly" --deadline-task </dev/null 2>&1 || true)
case "$launched" in
  *"resolved runtime: $PWD/"*) echo "$launched"; echo "the launcher took the runtime planted in $PWD"; exit 1 ;;
  *"resolved runtime: "*) ;;
  *) echo "$launched"; echo "the launcher said no runtime"; exit 1 ;;
esac
"$app" models >"$HOME/models.log" 2>&1 || { cat "$HOME/models.log"; echo "models failed"; exit 1; }
grep -qF "Downloads go to: $HOME/models" "$HOME/models.log" ||
  { cat "$HOME/models.log"; echo "the models folder is not the user's"; exit 1; }
if grep -qF "$PWD/" "$HOME/models.log"; then
  cat "$HOME/models.log"; echo "the settings planted in $PWD were read"; exit 1
fi
project=$("$app" create-project "$HOME/footage/shot010" --name "Shot 010" --quiet)
"$app" add-layer "$project" --frame 0 --name Man --box 0.30 0.65 0.375 0.93 --pin 0.34 0.75 >/dev/null
"$app" add-layer "$project" --frame 0 --name Woman --box 0.365 0.64 0.44 0.90 --pin 0.40 0.74 >/dev/null
step() {
  echo "== $1"
  shift
  "$@" >"$HOME/step.log" 2>&1 || { cat "$HOME/step.log"; echo "failed: $*"; exit 1; }
}
frames() { find "$1" -maxdepth 1 -name "$2" 2>/dev/null | wc -l; }
# A TMPDIR that names no folder (a node's per-job scratch already removed, a file) fails
# the job in words that name the folder and the variable.
touch "$HOME/scratch-file"
for scratch in "$HOME/scratch-gone/job-17" "$HOME/scratch-file"; do
  if TMPDIR="$scratch" "$app" run-job "$project" >"$HOME/scratch.log" 2>&1; then
    cat "$HOME/scratch.log"; echo "a job ran with TMPDIR=$scratch"; exit 1
  fi
  grep -F "$scratch" "$HOME/scratch.log" | grep -qF TMPDIR ||
    { cat "$HOME/scratch.log"; echo "TMPDIR=$scratch was not named"; exit 1; }
done
step "the track" "$app" run-job "$project"
[ "$(frames "$project/alpha/Hard/layer_1" '*.png')" -eq 6 ] || { echo "the track wrote no masks"; exit 1; }
step "MEMatte" "$app" run-job "$project" --kind mematte_alpha
[ "$(frames "$project/alpha/Soft/layer_1" '*.png')" -eq 6 ] || { echo "MEMatte wrote no mattes"; exit 1; }
step "Vuro Vared" "$app" run-job "$project" --kind vuro_vared_alpha --per-object --layers 1,2
[ "$(frames "$project/alpha/Pre_Soft/layer_2" '*.png')" -gt 0 ] || { echo "Vuro Vared wrote no mattes"; exit 1; }
removal='{"layer_id": 1, "prompt": "an empty lawn", "sample_size": "96x128", "num_inference_steps": 2}'
step "the removal" "$app" run-job "$project" --kind void_cleanup --params "$removal"
[ -f "$project/cleanup/Cleanup/layer_1/v001/params.json" ] || { echo "the removal made no run"; exit 1; }
mkdir -p "$project/review/layer_1/.review_fix"
cp "$project"/alpha/Soft/layer_1/*.png "$project/review/layer_1/.review_fix/"
step "Edge Fix" "$app" run-job "$project" --kind edge_extend \
  --params '{"layer_id": 1, "edge_slice": "colour", "soft_shift": -0.3, "soft_from": 4.0}'
[ -f "$project/cleanup/edge_extend/layer_1/v001/params.json" ] || { echo "Edge Fix made no run"; exit 1; }

echo "== a farm request"
farm="$HOME/farm"
job="$farm/jobs/remove-man"
mkdir -p "$farm/inbox" "$job"
printf '{"task_id": "remove-man", "task_type": "pipeline_job", "project": "%s", "job_type": "void_cleanup", "params": %s}\n' \
  "$project" "$removal" >"$job/task.json"
printf '{"job_id": "remove-man", "job_dir": "%s", "task_file": "%s"}\n' "$job" "$job/task.json" \
  >"$farm/inbox/.remove-man.json.tmp"
mv "$farm/inbox/.remove-man.json.tmp" "$farm/inbox/remove-man.json"
"$P/bin/renderhost" --inbox "$farm/inbox" --idle-timeout 2 --gpus 1 --poll 0.2 >"$HOME/farm.log" 2>&1 ||
  { cat "$HOME/farm.log"; echo "renderhost failed"; exit 1; }
[ "$(cat "$job/server.done" 2>/dev/null)" = 0 ] || { cat "$job/result.json" "$HOME/farm.log" 2>/dev/null; echo "the farm request failed"; exit 1; }
[ -f "$project/cleanup/Cleanup/layer_1/v002/params.json" ] || { echo "the farm request made no run"; exit 1; }
echo "== every step ran from the installed tree"
ROAD

# In a mount namespace of its own: the moved tree mounted read-only at the share, the
# source and build trees covered by empty folders; then the user's road from the share.
share="$tmp/share/tessaly"
code=0
unshare --mount --propagation private bash -euo pipefail -c '
  moved=$1 share=$2 source_dir=$3 build_dir=$4 user=$5 home=$6 planted=$7 road=$8 foreign=$9
  mount --bind "$moved" "$share"
  mount -o remount,bind,ro "$share"
  mount -t tmpfs -o size=1m,mode=755 tmpfs "$build_dir"
  mount -t tmpfs -o size=1m,mode=755 tmpfs "$source_dir"
  cd "$planted"
  exec setpriv --reuid="$user" --regid="$user" --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" TMPDIR="$home" XDG_DATA_HOME="$home/.local/share" \
    XDG_CONFIG_HOME="$home/.config" LD_LIBRARY_PATH="$foreign" bash "$road" "$share"
' _ "$tmp/moved/tessaly-0.1" "$share" "$source_dir" "$build_dir" "$user" "$home" "$planted" "$tmp/road.sh" \
  "$foreign" || code=$?

if [ -n "$(ls -A "$ran")" ]; then
  echo "planted programs in the working folder ran: $(ls "$ran")" >&2
  exit 1
fi
[ "$code" -eq 0 ] || { echo "the road from the installed tree failed (status $code)" >&2; exit 1; }
if [ -n "$(find "$tmp/moved/tessaly-0.1" -newer "$tmp/road.sh" -print -quit)" ]; then
  echo "the read-only tree was changed: $(find "$tmp/moved/tessaly-0.1" -newer "$tmp/road.sh")" >&2
  exit 1
fi
# A writable tree keeps no projects either: they would be lost with it at the next upgrade.
writable_home="$tmp/writable-home"
mkdir -p "$writable_home"
made=$(cd "$planted" && env -i PATH=/usr/bin:/bin HOME="$writable_home" TMPDIR="$writable_home" \
  "$tmp/moved/tessaly-0.1/bin/tessaly-app" create-project "$home/footage/shot010" --quiet) ||
  { echo "create-project without TESSALY_PROJECTS_PATH failed in a writable tree" >&2; exit 1; }
case "$made" in
  "$writable_home/.tessaly/Projects/"*) ;;
  *) echo "without TESSALY_PROJECTS_PATH the project went to $made" >&2; exit 1 ;;
esac
[ ! -e "$tmp/moved/tessaly-0.1/Projects" ] || { echo "a project went into the install tree" >&2; exit 1; }

# Each part of the tree removed in turn, with the build folder in plain sight: the road that
# needs it fails naming the tree's own place, and never reaches into the build folder.
tree="$tmp/moved/tessaly-0.1"
project=$(find "$home/projects" -mindepth 1 -maxdepth 1 -type d | head -n 1)
[ -n "$project" ] || { echo "the road left no project in $home/projects" >&2; exit 1; }
as_user() {
  setpriv --reuid="$user" --regid="$user" --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" TMPDIR="$home" TESSALY_MODELS_PATH="$home/models" \
    TESSALY_PROJECTS_PATH="$home/projects" "$@"
}
missing() {
  local what=$1 parts=$2
  shift 2
  local part
  mkdir -p "$tmp/aside"
  for part in $parts; do mv "$tree/$part" "$tmp/aside/${part//\//_}"; done
  local status=0
  (cd "$home" && as_user "$tree/bin/tessaly-app" run-job "$project" "$@") >"$tmp/missing.log" 2>&1 || status=$?
  for part in $parts; do mv "$tmp/aside/${part//\//_}" "$tree/$part"; done
  if [ "$status" -eq 0 ]; then
    cat "$tmp/missing.log" >&2
    echo "the tree without $what ran: $*" >&2
    exit 1
  fi
  if grep -qF "$build_dir" "$tmp/missing.log"; then
    cat "$tmp/missing.log" >&2
    echo "the tree without $what reached into the build folder $build_dir" >&2
    exit 1
  fi
  if ! grep -qF "$tree/" "$tmp/missing.log"; then
    cat "$tmp/missing.log" >&2
    echo "the tree without $what failed without naming its own place" >&2
    exit 1
  fi
}
missing "the segmentation server" "cli/maskserver" --params '{"track_mode": "retrack"}'
missing "the MEMatte package" "cli/libmematte_cpu.so lib/libmematte_cpu.so" --kind mematte_alpha --matte-mode regenerate
missing "the Vuro Vared package" "cli/libvuro_vared_cpu.so lib/libvuro_vared_cpu.so" \
  --kind vuro_vared_alpha --per-object --layers 1 --matte-mode regenerate
missing "the object-removal server" "cli/erasehost" --kind void_cleanup --params "$removal"

echo "installed tree: every step ran, nothing planted ran, no missing part was taken from the build"
