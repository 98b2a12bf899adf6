#!/usr/bin/env python3
"""A model server that misbehaves on cue, for the application's tests.

Usage: misbehaving_engine.py CUE_JSON REAL_PROGRAM [ARGS...]

Runs the real server as its child and sits on its pipes: every request line goes through
unchanged (and is remembered by its id), every line the server sends goes back unchanged
but for what the cue changes. Standard error is the server's own. Cue entries:

  "run_unwrites": "all" | "half"   before a successful answer to a "run" request, remove
                                   all (or the second half) of the alpha frames the request
                                   asked for from its output folder
  "masks_until": N                 of a propagation, let only the masks of frames below N
                                   through (the others are not sent, nor left in its
                                   output folder), and answer success as if all were done
  "progress_as": VALUE             every progress event's "current" is VALUE instead
  "stderr_controls": true          the server's standard error starts with a line of
                                   terminal control bytes (ESC, BEL)
  "stderr_flood_mib": N            the server's standard error starts with N MiB of
                                   numbered warning lines ("flood line 0" first)
  "helper_pid_file": PATH          start a helper ("sleep 600") in a session of its own and
                                   write its process id to PATH
  "never_ready": true              the server's "server_ready" line is never passed on
  "mask_paths_to": PATH            every instance a search answers with names PATH as its
                                   mask ("mask_path") instead
  "swap_on": {"command": C, "folder": F, "aside": A, "link_to": L}
                                   when the first request of command C arrives, and before
                                   the server reads it, move the folder F to A and put a
                                   link at F to L; F may be a pattern ("frames_*"): the
                                   first request of C at which a folder matches it
"""
import glob
import json
import os
import re
import signal
import subprocess
import sys
import threading


def alpha_name(out_dir, frame_name):
    match = re.search(r"(\d+)\.[^.]+$", frame_name) or re.search(r"(\d+)$", frame_name)
    folder = os.path.basename(os.path.normpath(out_dir)).lstrip(".") or "frame"
    if not match:
        return os.path.splitext(frame_name)[0] + ".png"
    return "%s.%04d.png" % (folder, int(match.group(1)))


def unwrite(request, how):
    params = request.get("params") or {}
    out_dir, frames = params.get("out_dir"), params.get("frames") or []
    if not out_dir:
        return
    chosen = frames if how == "all" else frames[len(frames) // 2:]
    for name in chosen:
        try:
            os.remove(os.path.join(out_dir, alpha_name(out_dir, name)))
        except FileNotFoundError:
            pass


def frame_of(message):
    for key in ("frame_idx", "frame_index", "frame"):
        value = message.get(key)
        if isinstance(value, int):
            return value
    data = message.get("data")
    return frame_of(data) if isinstance(data, dict) else None


def repoint(value, path):
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if key == "instances" and isinstance(item, list):
                item = [dict(i, mask_path=path) if isinstance(i, dict) and "mask_path" in i else i for i in item]
            out[key] = repoint(item, path)
        return out
    if isinstance(value, list):
        return [repoint(v, path) for v in value]
    return value


def main():
    cue = json.loads(sys.argv[1])
    if cue.get("stderr_controls"):
        sys.stderr.write("\x1b[31mred warning\x07 \x1b]0;retitled\x07\n")
        sys.stderr.flush()
    if cue.get("stderr_flood_mib"):
        lines, size, number = [], 0, 0
        while size < cue["stderr_flood_mib"] << 20:
            line = "flood line %d: warning: something the engine says far too often\n" % number
            lines.append(line)
            size += len(line)
            number += 1
            if len(lines) == 4096:
                sys.stderr.write("".join(lines))
                lines = []
        sys.stderr.write("".join(lines))
        sys.stderr.write("flood ends after line %d\n" % (number - 1))
        sys.stderr.flush()
    if cue.get("helper_pid_file"):
        helper = subprocess.Popen(["sleep", "600"], start_new_session=True, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(cue["helper_pid_file"], "w") as out:
            out.write("%d\n" % helper.pid)
    child = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda n, _f: child.send_signal(n))
    requests = {}
    lock = threading.Lock()
    swap = cue.get("swap_on")

    def upstream():
        for line in iter(sys.stdin.buffer.readline, b""):
            try:
                message = json.loads(line)
            except ValueError:
                message = None
            if isinstance(message, dict) and "id" in message:
                with lock:
                    requests[str(message["id"])] = message
            nonlocal swap
            if swap and isinstance(message, dict) and message.get("command") == swap["command"]:
                found = sorted(glob.glob(swap["folder"]))
                if found:
                    os.rename(found[0], swap["aside"])
                    os.symlink(swap["link_to"], found[0])
                    swap = None
            try:
                child.stdin.write(line)
                child.stdin.flush()
            except BrokenPipeError:
                break
        try:
            child.stdin.close()
        except BrokenPipeError:
            pass

    threading.Thread(target=upstream, daemon=True).start()
    out = sys.stdout.buffer
    for line in iter(child.stdout.readline, b""):
        try:
            message = json.loads(line)
        except ValueError:
            message = None
        lines = [line]
        if isinstance(message, dict):
            rid = str(message.get("id"))
            with lock:
                request = requests.get(rid, {})
            kind = message.get("type")
            if kind == "server_ready" and cue.get("never_ready"):
                lines = []
            if kind == "progress" and "progress_as" in cue:
                message = dict(message, current=cue["progress_as"])
                lines = [(json.dumps(message) + "\n").encode()]
            until = cue.get("masks_until")
            if until is not None and kind not in ("response", "heartbeat", None):
                frame = frame_of(message)
                if frame is not None and frame >= until:
                    lines = []
                    folder = (request.get("params") or {}).get("output_dir")
                    if folder and isinstance(message.get("obj_id"), int):
                        try:
                            os.remove(os.path.join(folder, "obj_%d.%04d.png" % (message["obj_id"], frame)))
                        except FileNotFoundError:
                            pass
            if kind == "response" and message.get("success"):
                if request.get("command") == "run" and cue.get("run_unwrites"):
                    unwrite(request, cue["run_unwrites"])
                if "mask_paths_to" in cue:
                    message = repoint(message, cue["mask_paths_to"])
                    lines = [(json.dumps(message) + "\n").encode()]
        for piece in lines:
            out.write(piece)
            out.flush()
    sys.exit(child.wait())


if __name__ == "__main__":
    main()
