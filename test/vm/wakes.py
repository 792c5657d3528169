"""Run inside the VM: watches a process's voluntary context switches (each
time it sleeps again after waking) for some seconds; prints the count at
the start and the time and count of each change.

    python3 wakes.py PID SECONDS
"""
import sys
import time


def count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return None


def main():
    pid, end = sys.argv[1], time.monotonic() + float(sys.argv[2])
    last = count(pid)
    print("start", last, flush=True)
    while time.monotonic() < end:
        time.sleep(0.02)
        now = count(pid)
        if now != last:
            print(f"{time.monotonic():.3f}", now, flush=True)
            last = now


if __name__ == "__main__":
    main()
