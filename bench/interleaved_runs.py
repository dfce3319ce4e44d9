#!/usr/bin/env python3
"""Wall times of whole processes, run in turns (A, B, C, A, B, C, ...).

    interleaved_runs.py [--runs N] [--warmup N] [--json FILE] 'COMMAND A' 'COMMAND B' ...

Each command is split like a shell word list (no shell runs it) and started with posix_spawn,
so every command pays the same small start-up cost. Running the commands in turns, rather than
all runs of one and then all of the next, lets a change in the machine's load touch every
command alike; the ratio of two commands within one turn is then the fair comparison. Prints
min / median / max per command and, for every command after the first, the median (min-max)
of the first command's time divided by its own, turn by turn. A failing run stops the script.
"""
import argparse
import json
import os
import shlex
import statistics
import sys
import time


def run_once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(argv[0], argv, os.environ)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{shlex.join(argv)} exited with {code}")
    return elapsed / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--json", help="writes the times (ms) and the turn-by-turn ratios here")
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    commands = [shlex.split(c) for c in args.commands]
    for _ in range(args.warmup):
        for argv in commands:
            run_once(argv)
    times = [[] for _ in commands]
    for _ in range(args.runs):
        for i, argv in enumerate(commands):
            times[i].append(run_once(argv))

    result = {"commands": args.commands, "times_ms": times, "ratios": []}
    for i, command in enumerate(args.commands):
        t = times[i]
        print(f"{min(t):8.1f} / {statistics.median(t):8.1f} / {max(t):8.1f} ms  {command}")
    for i in range(1, len(commands)):
        ratios = [a / b for a, b in zip(times[0], times[i])]
        result["ratios"].append(ratios)
        print(f"first / command {i + 1}: {statistics.median(ratios):.3f} "
              f"({min(ratios):.3f}-{max(ratios):.3f})")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(result, out)


if __name__ == "__main__":
    main()
