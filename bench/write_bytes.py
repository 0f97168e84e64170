"""Runs a command and prints how many bytes it wrote: the kernel's count of bytes passed to
write calls (wchar) and of bytes sent to storage (write_bytes), read from /proc/PID/io while
the finished process is still unreaped.

  write_bytes.py [--json] -- COMMAND [ARGS...]
"""
import json
import os
import sys


def main():
    argv = sys.argv[1:]
    as_json = False
    if argv and argv[0] == "--json":
        as_json, argv = True, argv[1:]
    if argv and argv[0] == "--":
        argv = argv[1:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    devnull = os.open(os.devnull, os.O_WRONLY)
    pid = os.fork()
    if pid == 0:
        os.dup2(devnull, 1)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    info = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    with open("/proc/%d/io" % pid) as f:
        io = dict(line.split(": ") for line in f.read().split("\n") if line)
    os.waitpid(pid, 0)
    result = {"exit": info.si_status, "wchar": int(io["wchar"]), "write_bytes": int(io["write_bytes"])}
    if as_json:
        print(json.dumps(result))
    else:
        print("exit %(exit)d, bytes passed to write calls %(wchar)d, bytes sent to storage %(write_bytes)d" % result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
