"""Runs mirelkast-export over and over on one dataset, with 15 workers, some
runs interrupted at a random moment (Ctrl-C once or twice, or a worker
killed with kill -9), and counts the runs in which any process of the
program crashed: its fault handler's line on standard error, or the program
ending by a fault signal. Each such run's command line and standard error
are kept in a file beside the output. Run several at once, with stress-ng
beside them, to look for crashes that come once an hour:

    python3 tools/export_loop.py build/mirelkast-export DATASET 150 [SEED]

Python 3.3 or later (it only starts the program); Linux (it finds the
workers in /proc).
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import time

FAULTS = (-signal.SIGSEGV, -signal.SIGBUS, -signal.SIGABRT, -signal.SIGILL, -signal.SIGFPE)


def main():
    export, root, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rs = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    out = '%s-loop-%d' % (root, os.getpid())
    crashes, statuses, started = 0, {}, time.time()
    for number in range(rounds):
        shutil.rmtree(out, ignore_errors=True)
        how = rs.choice(['plain', 'plain', 'plain', 'ctrl-c', 'ctrl-c twice', 'kill a worker'])
        command = [export, root, out, '--jobs', '15'] + (['--report'] if rs.random() < 0.1 else [])
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if how != 'plain':
            time.sleep(rs.uniform(0.0, 0.6))
            try:
                if how == 'kill a worker':
                    with open('/proc/%d/task/%d/children' % (child.pid, child.pid)) as f:
                        workers = f.read().split()
                    if workers:
                        os.kill(int(rs.choice(workers)), signal.SIGKILL)
                else:
                    child.send_signal(signal.SIGINT)
                    if how == 'ctrl-c twice':
                        time.sleep(0.05)
                        child.send_signal(signal.SIGINT)
            except OSError:
                pass  # it had ended
        err = child.communicate()[1].decode('utf-8', 'replace')
        statuses[child.returncode] = statuses.get(child.returncode, 0) + 1
        if ') crashed: signal ' in err or child.returncode in FAULTS:
            crashes += 1
            with open('%s-crash-%d.txt' % (out, number), 'w') as f:
                f.write('%s (%s): %s\n%s' % (command, how, child.returncode, err))
    shutil.rmtree(out, ignore_errors=True)
    print('%s: %d runs in %.0f s, %d with a crash; exit statuses %s'
          % (export, rounds, time.time() - started, crashes, sorted(statuses.items())))
    return 1 if crashes else 0


if __name__ == '__main__':
    sys.exit(main())
