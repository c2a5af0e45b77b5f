#!/usr/bin/python3
"""Start-up, idle CPU and memory of the velkari app, on a virtual display against the local server.

Prints: the time from process start to the first drawing of the sign-in screen (fresh user) and of the main
window (signed in, 100 projects in the store), as medians of several starts; the CPU time the signed-in app uses
while nothing changes (20 synced projects); and its resident memory. Needs Xvfb, openbox and node (as the tests
do). Run from the repository root after building: bench/app/startup-bench.py [build dir]
"""
import os
import re
import queue
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
APP = os.path.join(BUILD, "Velkari/App/velkari")
PEER = os.path.join(BUILD, "tools/velkari-peer/velkari-peer")
STARTS = 5
CLK_TCK = os.sysconf("SC_CLK_TCK")


LINES = {}


def read_line(proc, pattern, timeout):
    """The first line of proc's standard output that matches pattern, or None when the time is up."""
    if proc.pid not in LINES:
        lines = LINES[proc.pid] = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            line = LINES[proc.pid].get(timeout=max(0.01, deadline - time.time()))
        except queue.Empty:
            break
        match = re.search(pattern, line)
        if match:
            return match
    return None


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_display(tmp):
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=[write_fd], stderr=subprocess.DEVNULL)
    os.close(write_fd)
    display = ":" + os.read(read_fd, 64).decode().strip()
    os.close(read_fd)
    wm = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, "DISPLAY": display},
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        probe = subprocess.run(["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"],
                               capture_output=True, text=True)
        if "window id" in probe.stdout:
            break
        time.sleep(0.05)
    return display, [wm, xvfb]


def home_env(base, display, server, key):
    for sub in ("share", "config", "cache", "runtime"):
        os.makedirs(os.path.join(base, sub), exist_ok=True)
    os.chmod(os.path.join(base, "runtime"), 0o700)
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update({"HOME": base, "XDG_DATA_HOME": os.path.join(base, "share"),
                "XDG_CONFIG_HOME": os.path.join(base, "config"), "XDG_CACHE_HOME": os.path.join(base, "cache"),
                "XDG_RUNTIME_DIR": os.path.join(base, "runtime"), "DISPLAY": display,
                "VELKARI_SYNC_SERVER": server, "VELKARI_AUTH_KEY": key, "VELKARI_REPORT_FIRST_PAINT": "1"})
    os.makedirs(os.path.join(base, "config", "Velkari"), exist_ok=True)
    with open(os.path.join(base, "config", "Velkari", "Velkari.conf"), "w") as conf:
        conf.write("[General]\nhasCompletedOnboarding=true\n")
    return env


def time_to_first_paint(env, route):
    """Starts the app; gives it with the times (ms) to its first window drawn and to the route's page drawn."""
    started = time.time()
    app = subprocess.Popen([APP], env=env, stdout=subprocess.PIPE, stderr=open(os.path.join(env["HOME"], "app.err"), "a"),
                           text=True)
    first = read_line(app, r"\[Startup\] \w+ drawn at (\d+)", 30)
    page = first if first and ("] %s " % route) in first.group(0) else read_line(
        app, r"\[Startup\] %s drawn at (\d+)" % route, 30)
    since = lambda match: (int(match.group(1)) - started * 1000.0) if match else None
    return app, since(first), since(page)


def fill_store(store, count):
    """Copies the store's one project until it holds count, each with its own id, name and room."""
    db = sqlite3.connect(store)
    columns = [row[1] for row in db.execute("PRAGMA table_info(Project)")]
    template = dict(zip(columns, db.execute("SELECT * FROM Project LIMIT 1").fetchone()))
    for i in range(count - 1):
        row = dict(template, id=str(uuid.uuid4()), name="Project %03d" % i,
                   roomID="project-" + uuid.uuid4().hex[:8], bookmarkData=None,
                   folderPath=template["folderPath"] + "-%03d" % i)
        db.execute("INSERT INTO Project (%s) VALUES (%s)" % (", ".join(row), ", ".join("?" * len(row))),
                   list(row.values()))
    db.commit()
    db.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def signed_in_home(tmp, name, display, server, key, projects):
    base = os.path.join(tmp, name)
    env = home_env(base, display, server, key)
    # Beside the home, not in it: the peer refuses a project folder inside its data folder.
    folder = os.path.join(tmp, name + "-folder")
    os.makedirs(folder)
    with open(os.path.join(folder, "notes.txt"), "w") as notes:
        notes.write("hello\n")
    # The headless peer signs up and leaves its session and store where the app looks for them.
    peer = subprocess.Popen([PEER, "--server", server, "--auth-key", key, "--email", name + "@example.com",
                             "--sign-up", "--name", "Bench", "--folder", folder,
                             "--room", "project-" + uuid.uuid4().hex[:8], "--data", base],
                            env={**env, "VELKARI_PASSWORD": "a long password"}, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    if not read_line(peer, r'"event":"health","value":"upToDate"', 60):
        sys.exit("the peer did not get its project in sync")
    stop(peer)
    fill_store(os.path.join(base, "share", "Velkari", "Velkari", "Velkari.store"), projects)
    return env


def main():
    for tool in (APP, PEER):
        if not os.access(tool, os.X_OK):
            sys.exit("build first: %s is missing" % tool)
    tmp = tempfile.mkdtemp(prefix="velkari-startup-bench-")
    processes = []
    try:
        server = subprocess.Popen(["node", os.path.join(ROOT, "server/index.js"), "--port", "0", "--data",
                                   os.path.join(tmp, "server")], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        processes.append(server)
        url = read_line(server, r"http://127\.0\.0\.1:(\d+)", 15)
        key = read_line(server, r"Publishable key: (\S+)", 15)
        if not url or not key:
            sys.exit("the local server did not start")
        ws = "ws://127.0.0.1:" + url.group(1)
        display, helpers = start_display(tmp)
        processes.extend(helpers)

        first, fresh = [], []
        for i in range(STARTS):
            env = home_env(os.path.join(tmp, "fresh-%d" % i), display, ws, key.group(1))
            app, window, ms = time_to_first_paint(env, "signIn")
            stop(app)
            first.append(window)
            fresh.append(ms)

        env = signed_in_home(tmp, "hundred", display, ws, key.group(1), 100)
        signed_in = []
        for _ in range(STARTS):
            app, window, ms = time_to_first_paint(env, "main")
            stop(app)
            first.append(window)
            signed_in.append(ms)

        env = signed_in_home(tmp, "twenty", display, ws, key.group(1), 20)
        app, _, _ = time_to_first_paint(env, "main")
        time.sleep(10)  # the rooms start 100 ms apart and then settle
        before, t0 = cpu_seconds(app.pid), time.time()
        time.sleep(30)
        idle = (cpu_seconds(app.pid) - before) / (time.time() - t0) * 100.0
        memory = rss_mib(app.pid)
        exited = app.poll()
        stop(app)

        def show(label, values, goal):
            ok = [v for v in values if v is not None]
            median = "%.0f ms" % statistics.median(ok) if ok else "no drawing seen"
            print("%-52s %s (goal %s; runs: %s)" % (label, median, goal,
                                                    ", ".join("%.0f" % v if v is not None else "-" for v in values)))

        show("start to first window drawn (any start)", first, "300 ms")
        show("start to sign-in screen drawn (fresh user)", fresh, "-")
        show("start to main window drawn (signed in, 100 projects)", signed_in, "-")
        print("%-52s %.2f %% of one core (goal < 0.5 %%)" % ("idle CPU (signed in, 20 synced projects, 30 s)", idle))
        if exited is not None:
            print("the idle app had exited (status %d) before it was measured" % exited)
        else:
            print("%-52s %.1f MiB" % ("resident memory of the idle app", memory))
    finally:
        for proc in reversed(processes):
            stop(proc)
        if os.environ.get("KEEP"):
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
