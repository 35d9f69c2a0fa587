"""The cost of the collection's module against copy and command.

    /usr/bin/python3 bench/ansible/measure.py [BIN_DIR] [ROUNDS]

As root. Starts the fleet test's three appliances (testing/fleet), then
times ansible-playbook applying the nginx program's document to all three,
ROUNDS times (default 7) for each play, the two plays taking turns: once
with a change (the port alternates, so every play changes every host) and
once with the document as it is. Prints a table of the medians.
"""

import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "testing", "fleet"))

import fleet  # noqa: E402

PLAYS = {
    "module": os.path.join(SOURCE, "testing", "fleet", "apply.yml"),
    "copy + command": os.path.join(HERE, "copy_command.yml"),
}

CASES = {
    "check": "--check --diff of a change",
    "change": "a change on every host",
    "same": "the same document again",
}


def routine(port):
    with open(os.path.join(SOURCE, "demo/etc/xol/config/routine.json")) as f:
        doc = json.load(f)
    doc["http_port"] = port
    return doc


def timed_play(f, play, port, *options):
    extra = {"document": "routine", "program": "zeq_nginx_cfg", "settings": routine(port)}
    start = time.monotonic()
    done = f.playbook(PLAYS[play], extra, *options)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        raise RuntimeError("%s failed:\n%s%s" % (play, done.stdout, done.stderr))
    return elapsed


def measure(f, rounds):
    times = {(play, case): [] for play in PLAYS for case in CASES}
    port = 8100
    for play in PLAYS:  # warm-up: the SSH masters, the page cache
        timed_play(f, play, port)
    for r in range(rounds):
        order = list(PLAYS) if r % 2 == 0 else list(reversed(PLAYS))
        for play in order:
            port += 1
            times[(play, "check")].append(timed_play(f, play, port, "--check", "--diff"))
            times[(play, "change")].append(timed_play(f, play, port))
            times[(play, "same")].append(timed_play(f, play, port))
    return times


def table(times, rounds):
    rows = ["| play (3 hosts, %d rounds) | module | copy + command | ratio |" % rounds,
            "|---|---|---|---|"]
    for case, label in CASES.items():
        module = statistics.median(times[("module", case)])
        plain = statistics.median(times[("copy + command", case)])
        rows.append("| %s | %.2f s | %.2f s | %.2f |" % (label, module, plain, module / plain))
    return "\n".join(rows)


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                              os.path.join(SOURCE, "build", "bin"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    with tempfile.TemporaryDirectory(prefix="zeq-bench-ansible-") as work:
        with fleet.Fleet(work, SOURCE, bin_dir) as f:
            times = measure(f, rounds)
    print(table(times, rounds))
    for key, values in sorted(times.items()):
        print("%s, %s: %s" % (key[0], key[1], " ".join("%.2f" % v for v in values)))


if __name__ == "__main__":
    main()
