"""The reference side of the JSON benchmark: json.loads then json.dumps of one file, timed
the way bench_json times its own side (the fastest of repeated runs).

Usage: json_reference.py FILE MIN_RUNS MIN_SECONDS
Prints the fastest run in seconds, then whether dumps gave back the file's bytes.
"""
import json
import sys
import time


def main():
    path, min_runs, min_total = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    with open(path, "rb") as f:
        data = f.read()
    best = float("inf")
    start = time.perf_counter()
    runs = 0
    text = ""
    while runs < min_runs or time.perf_counter() - start < min_total:
        t0 = time.perf_counter()
        text = json.dumps(json.loads(data))
        best = min(best, time.perf_counter() - t0)
        runs += 1
    print(f"{best:.9f}")
    print("same" if text.encode("utf-8") == data else "different")


main()
