"""The reference side of the JSON benchmark: json.loads then json.dumps of one file.

Usage: json_reference.py FILE
Reads the file once, then for each line "run" on standard input times one loads and dumps
of its bytes and writes the seconds on a line; for "check" writes "same" when dumps gave
back the file's bytes, else "different". bench_json drives it by turns with its own side.
"""
import json
import sys
import time


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    text = ""
    for line in sys.stdin:
        command = line.strip()
        if command == "run":
            t0 = time.perf_counter()
            text = json.dumps(json.loads(data))
            elapsed = time.perf_counter() - t0
            sys.stdout.write(f"{elapsed:.9f}\n")
        elif command == "check":
            sys.stdout.write("same\n" if text.encode("utf-8") == data else "different\n")
        sys.stdout.flush()


main()
