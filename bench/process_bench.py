"""Whole processes, file by file: `trelvane get --json FILE` (start, load the module, open, read
the eleven values, print) next to `node peer_msgreader.mjs --one FILE` (start node, load the peer
reader, read the same values), next to a bare `node -e 0`, so that the share of node's own start
shows, and next to `/bin/true`, the cost of starting any process on this machine. The three are run interleaved, round by round; the figures are per-file medians.

  process_bench.py [--json] [--repeat N] TRELVANE PEER_SCRIPT FILE...
"""
import json
import os
import statistics
import shutil
import sys
import time


def timed(argv):
    """Wall time of one process from spawn to reaping, its output thrown away (posix_spawn: no
    fork of this interpreter's memory in the figure)."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    path = argv[0] if os.sep in argv[0] else shutil.which(argv[0])
    t0 = time.perf_counter()
    pid = os.posix_spawn(path, argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    return (time.perf_counter() - t0) * 1e6, os.waitstatus_to_exitcode(status)


def main():
    argv = sys.argv[1:]
    as_json, repeat = False, 5
    while argv and argv[0].startswith("--"):
        if argv[0] == "--json":
            as_json, argv = True, argv[1:]
        elif argv[0] == "--repeat":
            repeat, argv = max(1, int(argv[1])), argv[2:]
        else:
            break
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    trelvane, peer, files = argv[0], argv[1], argv[2:]
    per_file = {}
    bare, spawn = [], []
    for f in files:
        ours, theirs = [], []
        ok = True
        for k in range(repeat + 1):  # the first round warms the caches and is not counted
            t_ours, rc_ours = timed([trelvane, "get", "--json", f])
            t_peer, rc_peer = timed(["node", peer, "--one", f])
            t_bare, _ = timed(["node", "-e", "0"])
            t_true, _ = timed(["/bin/true"])
            if rc_ours != 0 or rc_peer != 0:
                ok = False
                break
            if k:
                ours.append(t_ours)
                theirs.append(t_peer)
                bare.append(t_bare)
                spawn.append(t_true)
        if ok:
            per_file[f] = [statistics.median(ours), statistics.median(theirs)]
    result = {
        "files": len(files),
        "measured": len(per_file),
        "median_ours_us": statistics.median(v[0] for v in per_file.values()) if per_file else 0,
        "median_peer_us": statistics.median(v[1] for v in per_file.values()) if per_file else 0,
        "median_ratio": statistics.median(v[1] / v[0] for v in per_file.values()) if per_file else 0,
        "median_bare_node_us": statistics.median(bare) if bare else 0,
        "median_true_us": statistics.median(spawn) if spawn else 0,
        "per_file": per_file,
    }
    if as_json:
        print(json.dumps(result))
    else:
        print("files %(files)d, both read %(measured)d: trelvane get %(median_ours_us).0f us, node + peer "
              "%(median_peer_us).0f us, ratio %(median_ratio).1fx; bare node start %(median_bare_node_us).0f us, "
              "/bin/true %(median_true_us).0f us" % result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
