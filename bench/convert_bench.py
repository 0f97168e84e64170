"""`trelvane convert` next to msgconvert (Email::Outlook::Message), whole processes, file by file,
interleaved round by round over the corpus: per file the median of each, and the ratio of the
summed medians. Then `trelvane convert -r -j N -d DIR` over the whole corpus folder, once per N.

  convert_bench.py [--repeat N] TRELVANE CORPUS_DIR
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv):
    t0 = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0, r.returncode


def main(argv):
    repeat = 5
    if argv and argv[0] == "--repeat":
        repeat, argv = int(argv[1]), argv[2:]
    tool, corpus = argv[0], argv[1]
    if shutil.which("msgconvert") is None:
        print("msgconvert is not installed (scripts/setup installs libemail-outlook-message-perl)")
        return 1
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(corpus) for f in fs if f.lower().endswith(".msg"))
    work = tempfile.mkdtemp()
    ours_out, theirs_out = os.path.join(work, "ours.eml"), os.path.join(work, "theirs.eml")
    ours, theirs = {f: [] for f in files}, {f: [] for f in files}
    managed = set(files)
    for _ in range(repeat):
        for f in files:
            t, rc = timed([tool, "convert", "-o", ours_out, f])
            ours[f].append(t)
            t, rc2 = timed(["msgconvert", "--outfile", theirs_out, f])
            theirs[f].append(t)
            if rc != 0 or rc2 != 0:
                managed.discard(f)
    both = sorted(managed)
    a = sum(statistics.median(ours[f]) for f in both)
    b = sum(statistics.median(theirs[f]) for f in both)
    ratios = sorted(statistics.median(theirs[f]) / statistics.median(ours[f]) for f in both)
    print("files both convert: %d of %d, %d rounds each" % (len(both), len(files), repeat))
    print("per file, median: trelvane convert %.2f ms, msgconvert %.1f ms" % (1000 * a / len(both), 1000 * b / len(both)))
    print("ratio of the summed medians: %.1fx (target >= 20x); per-file ratios: min %.1fx, median %.1fx" %
          (b / a, ratios[0], statistics.median(ratios)))
    for jobs in (1, 4, os.cpu_count() or 1):
        out = os.path.join(work, "out%d" % jobs)
        t, rc = timed([tool, "convert", "--no-progress", "-r", "-j", str(jobs), "-d", out, corpus])
        print("convert -r -j %d -d DIR over the corpus (%d files): %.0f ms, %.0f files/s (exit %d)" %
              (jobs, len(files), 1000 * t, len(files) / t, rc))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
