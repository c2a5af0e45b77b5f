"""Drives the real velkari binary as a person would, on a private virtual display.

Each `Session` owns everything the app could share with another run: an Xvfb display, a window manager, a D-Bus
session (with the accessibility bus it starts), a home folder with its own XDG folders and runtime folder, and a
local sync server with a temporary data folder. Elements are found through the accessibility tree by role and name
(the accessible name is what a person reads on screen); input goes in through xdotool or the accessibility
interfaces. Every wait is for a condition, with a deadline. A failing step leaves a screenshot and the app's output
in the artifacts folder.
"""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

# Deadlines, not delays: every wait returns as soon as its condition holds.
START_TIMEOUT = 20.0
UI_TIMEOUT = 20.0
NETWORK_TIMEOUT = 30.0
EXIT_TIMEOUT = 15.0
POLL_INTERVAL = 0.05

SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

# Only the accessibility bus may be started on the test's session bus: a secret store or any other desktop service
# that happens to be installed would make the run depend on the machine (and could wait for a password prompt).
DBUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={runtime}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

A11Y_BUS_SERVICE = "/usr/share/dbus-1/services/org.a11y.Bus.service"


class StepFailed(AssertionError):
    pass


def wait_until(condition, timeout, what):
    """Returns the first truthy value of `condition()`; fails naming `what` when the deadline passes."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except StepFailed:
            raise  # a verdict, not a passing state
        except Exception as error:  # an element can vanish between two looks while the window redraws
            last_error = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise StepFailed(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(POLL_INTERVAL)


def retry_until(action, done, timeout, what, every=5):
    """Does `action` until `done()`: again every `every` seconds, since a busy desktop can lose a click or a key."""
    last = []

    def look():
        if done():
            return True
        if not last or time.monotonic() - last[-1] > every:
            action()
            last.append(time.monotonic())
        return False

    return wait_until(look, timeout, what)


def slug(text):
    return re.sub(r"[^A-Za-z0-9]+", "-", text).strip("-").lower()[:60] or "step"


class App:
    """One running velkari process and its output files."""

    def __init__(self, session, index, args, extra_env):
        self.session = session
        self.index = index
        self.stdout_path = os.path.join(session.root, f"velkari-{index}.out")
        self.stderr_path = os.path.join(session.root, f"velkari-{index}.err")
        env = session.app_env()
        for key, value in (extra_env or {}).items():
            # None takes a variable out of the environment.
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [session.binary, *args],
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                cwd=session.home,
                start_new_session=True,
            )
        self.pid = self.process.pid

    def output(self):
        parts = []
        for label, path in (("stdout", self.stdout_path), ("stderr", self.stderr_path)):
            with contextlib.suppress(OSError), open(path, "rb") as file:
                parts.append(f"--- velkari #{self.index} {label} ---\n" + file.read().decode("utf-8", "replace"))
        return "\n".join(parts)

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        """Waits for the app to end by itself and returns its exit status."""
        if not _exited(self.process, timeout):
            raise StepFailed(f"velkari #{self.index} still runs {timeout:.0f} s later")
        _end_group(self.process, f"velkari #{self.index}")
        return self.process.returncode

    def accessible(self):
        """The app's node in the accessibility tree, or None while it has not registered."""
        return self.session.a11y.application(self.pid)

    def window(self, title="Velkari", timeout=START_TIMEOUT):
        """Waits until this app shows a top-level window with the given title; returns its accessible node.

        The title is read from the X window (what the window manager shows); the accessible node of a main window
        carries the same name, while a bare widget shown as a window is named after its content instead.
        """

        def look():
            self.check_alive()
            if not self.session.x_windows(self.pid, title):
                return None
            app = self.accessible()
            if app is None:
                return None
            tops = [app.getChildAtIndex(i) for i in range(app.childCount)]
            tops = [node for node in tops if node is not None and self.session.a11y.showing(node)]
            named = [node for node in tops if node.name == title]
            if named:
                # The floating status panel may carry the app's name too: the main window is the larger.
                return max(named, key=self.session.area)
            return tops[0] if len(tops) == 1 else None

        return wait_until(look, timeout, f"a window titled {title!r}")

    def check_alive(self):
        if _exited(self.process, 0):
            _end_group(self.process, f"velkari #{self.index}")
            raise StepFailed(f"velkari #{self.index} exited with status {self.process.returncode}")

    def stop(self):
        _end_group(self.process, f"velkari #{self.index}")


class Peer:
    """One velkari-peer process and the JSON lines it reports (readiness, health, the peers it sees)."""

    def __init__(self, session, index, email, password, name, folder, room):
        self.index = index
        self.stdout_path = os.path.join(session.root, f"peer-{index}.out")
        self.stderr_path = os.path.join(session.root, f"peer-{index}.err")
        server = "ws" + session.server_url[len("http") :]
        argv = [
            session.peer_binary,
            "--server", server,
            "--auth-key", session.publishable_key,
            "--email", email,
            "--password", password,
            "--name", name,
            "--folder", folder,
            "--room", room,
            "--data", os.path.join(session.root, f"peer-{index}-data"),
        ]  # fmt: skip
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                argv,
                env=session.base_env(),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                cwd=session.root,
                start_new_session=True,
            )

    def events(self):
        """Every complete report so far, decoded; the engine's own log lines between them are left out."""
        with open(self.stdout_path, "r", encoding="utf-8", errors="replace") as file:
            text = file.read()
        return [json.loads(line) for line in text.split("\n")[:-1] if line.startswith("{")]

    def check_alive(self):
        """Fails when the peer has ended or reported an error."""
        errors = [event for event in self.events() if event.get("event") == "error"]
        if errors:
            raise StepFailed(f"velkari-peer #{self.index} reported {errors[0]}")
        if _exited(self.process, 0):
            raise StepFailed(f"velkari-peer #{self.index} exited with status {self.process.poll()}")

    def wait_for(self, what, condition, timeout=NETWORK_TIMEOUT):
        """Waits for a reported line for which `condition(event)` holds, and returns the latest such line."""

        def look():
            found = [event for event in self.events() if condition(event)]
            if found:
                return found[-1]
            self.check_alive()
            return None

        return wait_until(look, timeout, f"velkari-peer #{self.index} to report {what}")

    def output(self):
        parts = []
        for label, path in (("stdout", self.stdout_path), ("stderr", self.stderr_path)):
            with contextlib.suppress(OSError), open(path, "rb") as file:
                parts.append(f"--- velkari-peer #{self.index} {label} ---\n" + file.read().decode("utf-8", "replace"))
        return "\n".join(parts)

    def stop(self):
        _end_group(self.process, f"velkari-peer #{self.index}")


class A11y:
    """The accessibility tree seen through pyatspi, imported only once the session bus exists."""

    def __init__(self):
        import pyatspi  # noqa: imported here: it binds to the session bus named in the environment

        self.pyatspi = pyatspi
        self.registry = pyatspi.Registry

    def desktop(self):
        return self.registry.getDesktop(0)

    def application(self, pid):
        desktop = self.desktop()
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None:
                continue
            with contextlib.suppress(Exception):
                if app.get_process_id() == pid:
                    app.clear_cache()
                    return app
        return None

    def showing(self, node):
        states = node.getState()
        return states.contains(self.pyatspi.STATE_SHOWING) and states.contains(self.pyatspi.STATE_VISIBLE)

    def role(self, node):
        return node.getRoleName()

    def walk(self, root, only_showing=True):
        """Every node under `root` (itself excluded), depth first; hidden branches are skipped."""
        # What the library remembers of a subtree can lag behind a window that just changed its content.
        with contextlib.suppress(Exception):
            root.clear_cache()
        stack = [root]
        while stack:
            node = stack.pop()
            children = []
            # A node can vanish between two looks while the window redraws: what is gone is not there to find.
            with contextlib.suppress(Exception):
                for i in range(node.childCount):
                    child = node.getChildAtIndex(i)
                    if child is None:
                        continue
                    try:
                        if only_showing and not self.showing(child):
                            continue
                    except Exception:
                        continue
                    children.append(child)
            for child in reversed(children):
                yield child
                stack.append(child)

    def find_all(self, root, role=None, name=None, only_showing=True):
        found = []
        for node in self.walk(root, only_showing):
            try:
                if role is not None and self.role(node) not in _roles(role):
                    continue
                if name is not None and not _name_matches(node.name, name):
                    continue
            except Exception:
                continue  # gone since the walk reached it
            found.append(node)
        return found

    def describe(self, root, depth=0, limit=400):
        """The showing tree as text (role, name), for failure reports."""
        lines = []

        def visit(node, level):
            if len(lines) >= limit:
                return
            lines.append("  " * level + f"[{self.role(node)}] {node.name!r}")
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                if child is not None and self.showing(child):
                    visit(child, level + 1)

        visit(root, depth)
        return "\n".join(lines)


def _roles(role):
    return (role,) if isinstance(role, str) else tuple(role)


def _name_matches(actual, wanted):
    if isinstance(wanted, re.Pattern):
        return bool(wanted.search(actual or ""))
    return actual == wanted


class Session:
    """A private desktop for one test. Use as a context manager; `step` marks what is being checked."""

    def __init__(self, test_name, binary, source_dir, artifacts_dir, peer_binary=None):
        self.test_name = test_name
        self.binary = os.path.abspath(binary)
        self.peer_binary = os.path.abspath(peer_binary) if peer_binary else None
        self.peers = []
        self.source_dir = os.path.abspath(source_dir)
        self.artifacts = os.path.join(artifacts_dir, test_name)
        self.apps = []
        self.helpers = []  # (name, Popen) in start order
        self.step_index = 0
        self.current_step = None
        self.a11y = None
        self.display = None
        self.server_url = None
        self.publishable_key = None

    # Setting up and tearing down

    def __enter__(self):
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts, exist_ok=True)
        # A socket path holds at most 107 bytes, and the D-Bus session's socket lives below this folder.
        self.root = tempfile.mkdtemp(prefix=f"velkari-ui-{self.test_name[:24]}-")
        try:
            self._make_home()
            self._start_display()
            self._start_bus()
            self._start_window_manager()
            self._start_server()
            self.a11y = A11y()
        except BaseException:
            self._report_setup_failure()
            self.close()
            raise
        return self

    def __exit__(self, kind, value, tb):
        self.close()
        return False

    def close(self):
        for app in reversed(self.apps):
            app.stop()
        for peer in reversed(self.peers):
            peer.stop()
        for name, process in reversed(self.helpers):
            _end_group(process, name)
        self.helpers.clear()
        shutil.rmtree(self.root, ignore_errors=True)

    def _make_home(self):
        self.home = os.path.join(self.root, "home")
        self.runtime_dir = os.path.join(self.root, "runtime")
        self.xdg = {
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
        }
        for path in [self.home, *self.xdg.values()]:
            os.makedirs(path, exist_ok=True)
        os.makedirs(self.runtime_dir, mode=0o700)
        os.chmod(self.runtime_dir, 0o700)

    def base_env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            **self.xdg,
        }
        if self.display is not None:
            env["DISPLAY"] = self.display
        if getattr(self, "bus_address", None):
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        # In the sanitizer build the app and velkari-peer report where the test run asks them to.
        for name in SANITIZER_VARIABLES:
            if name in os.environ:
                env[name] = os.environ[name]
        return env

    def app_env(self):
        env = self.base_env()
        env.update(
            {
                "QT_QPA_PLATFORM": "xcb",
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                "VELKARI_AUTH_KEY": self.publishable_key,
                "VELKARI_SYNC_SERVER": "ws" + self.server_url[len("http") :],
                "VELKARI_WEB_HOST": self.server_url.split("://", 1)[1],
            }
        )
        return env

    def _spawn(self, name, argv, env=None, **kwargs):
        log = open(os.path.join(self.root, f"{name}.log"), "wb")
        try:
            process = subprocess.Popen(
                argv,
                env=env or self.base_env(),
                stdin=subprocess.DEVNULL,
                stdout=kwargs.pop("stdout", log),
                stderr=log,
                cwd=self.root,
                start_new_session=True,
                **kwargs,
            )
        finally:
            log.close()
        self.helpers.append((name, process))
        return process

    def _start_display(self):
        read_end, write_end = os.pipe()
        try:
            process = self._spawn(
                "xvfb",
                # No reset when the last client leaves: a reset refuses the clients that connect meanwhile.
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,),
            )
        finally:
            os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            # Xvfb writes the display number once it accepts clients; the pipe closes if it dies first.
            number = pipe.readline().strip()
        if not number:
            raise StepFailed(f"Xvfb did not start (status {process.poll()})")
        self.display = ":" + number.decode()

        # Under load a client that connects right after the number is written can still be refused (a window
        # manager started then gave up at once); wait until the display answers a client.
        def answers():
            if _exited(process, 0):
                raise StepFailed("Xvfb exited")
            probe = subprocess.run(["xdpyinfo", "-display", self.display], capture_output=True, env=self.base_env())
            return probe.returncode == 0

        wait_until(answers, START_TIMEOUT, f"the display {self.display} to answer")

    def _start_bus(self):
        services = os.path.join(self.root, "dbus-services")
        os.makedirs(services)
        shutil.copy(A11Y_BUS_SERVICE, services)
        config = os.path.join(self.root, "dbus-session.conf")
        with open(config, "w") as file:
            file.write(DBUS_CONFIG.format(runtime=self.runtime_dir, services=services))
        read_end, write_end = os.pipe()
        try:
            self._spawn(
                "dbus",
                ["dbus-daemon", "--nofork", f"--config-file={config}", f"--print-address={write_end}"],
                pass_fds=(write_end,),
            )
        finally:
            os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            address = pipe.readline().strip().decode()
        if not address:
            raise StepFailed("the D-Bus session did not start")
        self.bus_address = address
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ["DISPLAY"] = self.display
        # The accessibility library of this process must not find the machine's own buses.
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        os.environ["XDG_RUNTIME_DIR"] = self.runtime_dir
        os.environ["HOME"] = self.home

    def _start_window_manager(self):
        window_manager = self._spawn("openbox", ["openbox", "--sm-disable"])

        def managed():
            if _exited(window_manager, 0):
                raise StepFailed("the window manager exited")
            result = subprocess.run(
                ["xprop", "-display", self.display, "-root", "_NET_SUPPORTING_WM_CHECK"],
                capture_output=True,
                text=True,
                env=self.base_env(),
            )
            return "window id" in result.stdout

        wait_until(managed, START_TIMEOUT, "the window manager")

    def _start_server(self, port=0):
        script = os.path.join(self.source_dir, "server", "index.js")
        data = os.path.join(self.root, "server-data")
        out_path = os.path.join(self.root, "server.out")
        out = open(out_path, "wb")
        try:
            process = self._spawn(
                "server",
                ["node", script, "--port", str(port), "--data", data, "--test-hooks"],
                stdout=out,
            )
        finally:
            out.close()
        self.server_process = process

        def announced():
            if _exited(process, 0):
                raise StepFailed("the local server exited")
            with open(out_path, "r", encoding="utf-8", errors="replace") as file:
                text = file.read()
            url = re.search(r"^Velkari local server: (http://\S+)$", text, re.M)
            key = re.search(r"^Publishable key: (pk_test_\S+)$", text, re.M)
            return (url.group(1), key.group(1)) if url and key else None

        self.server_url, self.publishable_key = wait_until(announced, START_TIMEOUT, "the local server")

    def stop_server(self):
        """Ends the local server as an outage would; its data folder stays for `restart_server`."""
        _end_group(self.server_process, "server")
        self.helpers = [(name, process) for name, process in self.helpers if process is not self.server_process]

    def restart_server(self):
        """Starts the local server again on the address the apps were given, over the same data."""
        url = self.server_url
        self._start_server(int(url.rsplit(":", 1)[1]))
        if self.server_url != url:
            raise StepFailed(f"the server came back at {self.server_url}, not at {url}")

    # The server as another program sees it

    def server_request(self, method, path, body=None, token=None):
        """Sends one request to the local server; returns the status and the decoded JSON answer (None if empty)."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.server_url + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if token:
            request.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(request, timeout=NETWORK_TIMEOUT) as response:
                status, raw = response.status, response.read()
        except urllib.error.HTTPError as error:
            status, raw = error.code, error.read()
        return status, (json.loads(raw) if raw else None)

    def account(self, email):
        """A session token and the user id of an account, made (with the password "password123") if it is new."""
        status, answer = self.server_request("POST", "/__test/session-token", {"email": email})
        if status != 200:
            raise StepFailed(f"no session token for {email}: {status} {answer}")
        return answer["jwt"], answer["userId"]

    def api(self, email, method, path, body=None):
        """A REST API request made as the account `email`; returns the status and the answer."""
        token, _ = self.account(email)
        return self.server_request(method, "/api" + path, body, token)

    def server_projects(self, email):
        """The projects the server lists for the account `email`, by id."""
        status, answer = self.api(email, "GET", "/projects")
        if status != 200:
            raise StepFailed(f"the server did not list the projects of {email}: {status} {answer}")
        return {project["id"]: project for project in answer["projects"]}

    # Other computers in the room

    def start_peer(self, email, password, name, folder, room):
        """Starts velkari-peer: the sync engine signed in as another account, syncing `folder` with `room`."""
        if not self.peer_binary:
            raise StepFailed("no velkari-peer was given to this test")
        peer = Peer(self, len(self.peers) + 1, email, password, name, folder, room)
        self.peers.append(peer)
        return peer

    def _report_setup_failure(self):
        print(f"setting up the session failed in {self.root}", file=sys.stderr)
        for name, _ in self.helpers:
            path = os.path.join(self.root, f"{name}.log")
            with contextlib.suppress(OSError), open(path, "rb") as file:
                print(f"--- {name} ---\n" + file.read().decode("utf-8", "replace"), file=sys.stderr)

    # Running the app

    def start_app(self, *args, env=None):
        app = App(self, len(self.apps) + 1, list(args), env)
        self.apps.append(app)
        return app

    def start_helper(self, name, argv):
        """Starts a program of the test's desktop (a tray, a panel) in the session's environment; it ends with the
        session at the latest. Its output goes to `name`.log."""
        return self._spawn(name, argv)

    def stop_helper(self, process, name):
        """Ends a helper before the session does, as a crash of that program would."""
        _end_group(process, name)
        self.helpers = [(label, other) for label, other in self.helpers if other is not process]

    @property
    def store_path(self):
        return os.path.join(self.xdg["XDG_DATA_HOME"], "Velkari", "Velkari", "Velkari.store")

    # Steps, evidence and failure reports

    @contextlib.contextmanager
    def step(self, description):
        self.step_index += 1
        self.current_step = description
        try:
            yield
        except BaseException as error:
            if not getattr(error, "velkari_reported", False):
                self._save_failure(description, error)
                with contextlib.suppress(AttributeError):
                    error.velkari_reported = True
            raise
        finally:
            self.current_step = None

    def run(self, test):
        """Runs a test function; a failure outside its named steps leaves the same evidence."""
        with self.step(f"{self.test_name} (outside a named step)"):
            test(self)

    def screenshot(self, name):
        """Saves the whole screen as PNG in the artifacts folder and returns its path."""
        path = os.path.join(self.artifacts, f"{self.step_index:02d}-{slug(name)}.png")
        result = subprocess.run(
            ["/usr/bin/import", "-display", self.display, "-window", "root", path],
            capture_output=True,
            env=self.base_env(),
            timeout=START_TIMEOUT,
        )
        if result.returncode != 0:
            raise StepFailed(f"screenshot failed: {result.stderr.decode(errors='replace')}")
        return path

    def _save_failure(self, description, error):
        lines = [f"step {self.step_index} failed: {description}", f"{type(error).__name__}: {error}"]
        with contextlib.suppress(Exception):
            lines.append("screenshot: " + self.screenshot(f"{description}-failed"))
        report = os.path.join(self.artifacts, f"{self.step_index:02d}-failed.txt")
        parts = ["\n".join(lines), traceback.format_exc()]
        for app in self.apps:
            parts.append(app.output())
        for peer in self.peers:
            parts.append(peer.output())
            with contextlib.suppress(Exception):
                node = app.accessible()
                if node is not None:
                    parts.append(f"--- accessibility tree of velkari #{app.index} ---\n" + self.a11y.describe(node))
        with contextlib.suppress(OSError), open(os.path.join(self.root, "server.log"), "rb") as file:
            parts.append("--- server log ---\n" + file.read().decode("utf-8", "replace")[-20000:])
        text = "\n\n".join(parts)
        with open(report, "w", encoding="utf-8") as file:
            file.write(text)
        print(text, file=sys.stderr)
        print(f"evidence kept in {self.artifacts}", file=sys.stderr)

    # Looking at the window

    def find(self, root, role=None, name=None, timeout=UI_TIMEOUT):
        """Waits for exactly one showing element under `root` with this role and name."""

        def look():
            found = self.a11y.find_all(root, role, name)
            if len(found) > 1:
                # Possibly two pages at once while the window changes its content: look again.
                raise LookupError(f"{len(found)} elements match role={role!r} name={name!r}")
            return found[0] if found else None

        return wait_until(look, timeout, f"an element role={role!r} name={name!r}")

    def absent(self, root, role=None, name=None, timeout=UI_TIMEOUT):
        wait_until(
            lambda: not self.a11y.find_all(root, role, name), timeout, f"no element role={role!r} name={name!r}"
        )

    def texts(self, root):
        """The names of every showing element, for checks on what the window says."""
        return [node.name for node in self.a11y.walk(root) if node.name]

    # Input, as a person gives it

    def xdotool(self, *args):
        result = subprocess.run(
            ["xdotool", *args], capture_output=True, text=True, env=self.base_env(), timeout=START_TIMEOUT
        )
        if result.returncode != 0:
            raise StepFailed(f"xdotool {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout.strip()

    def centre(self, node):
        component = node.queryComponent()
        extents = component.getExtents(self.a11y.pyatspi.DESKTOP_COORDS)
        if extents.width <= 0 or extents.height <= 0:
            raise LookupError(f"{node.name!r} has no area on screen")
        return extents.x + extents.width // 2, extents.y + extents.height // 2

    def click_element(self, root, role=None, name=None, timeout=UI_TIMEOUT):
        """Finds exactly one showing element under `root` and clicks it. A list rebuilt between the look and the click
        (a row whose text changed) takes the element found off the screen: it is looked for again."""
        place = wait_until(
            lambda: self.centre(self.find(root, role, name, timeout)),
            timeout,
            f"an element role={role!r} name={name!r} on the screen",
        )
        self.click_at(*place)

    def click(self, node):
        self.click_at(*self.centre(node))

    def click_at(self, x, y):
        if self.pointer() == (x, y):
            # `mousemove --sync` waits for a motion that never comes when the pointer is already there.
            self.xdotool("click", "1")
        else:
            self.xdotool("mousemove", "--sync", str(x), str(y), "click", "1")

    def pointer(self):
        found = re.search(r"x:(\d+) y:(\d+)", self.xdotool("getmouselocation"))
        return (int(found.group(1)), int(found.group(2))) if found else None

    def focused(self, node):
        return node.getState().contains(self.a11y.pyatspi.STATE_FOCUSED)

    def type_into(self, node, text):
        """Clicks into a field, waits for its focus, selects what it holds and types over it."""
        self.click(node)
        wait_until(lambda: self.focused(node), UI_TIMEOUT, f"focus in {node.name!r}")
        self.xdotool("key", "--clearmodifiers", "ctrl+a")
        if text.isascii():
            self.xdotool("type", "--clearmodifiers", "--delay", "15", "--", text)
            try:
                wait_until(lambda: self.holds(node, text), 5, f"{node.name!r} to hold what was typed")
                return
            except StepFailed:
                # On a machine under heavy load X drops key events now and then; what the person meant to
                # type goes in through the text interface instead, so the test goes on to what it checks.
                pass
        # xdotool drops characters outside ASCII at times; the text interface does not.
        node.queryEditableText().setTextContents(text)

    def holds(self, node, text):
        """Whether a field shows the text (a password field only as many bullets as it has characters)."""
        try:
            accessible = node.queryText()
            shown = accessible.getText(0, accessible.characterCount)
        except Exception:
            return False
        if node.getRoleName() == "password text":
            return len(shown) == len(text)
        return shown == text

    def key(self, *keys):
        self.xdotool("key", "--clearmodifiers", *keys)

    def x_windows(self, pid, title):
        """The ids of the visible X windows of process `pid` whose title is exactly `title`, largest first."""
        # Compared here rather than by xdotool's --name: its pattern language took an escaped space for anything.
        found = []
        for window in self.x_window_ids(pid):
            info = subprocess.run(
                ["xdotool", "getwindowname", window, "getwindowgeometry", window],
                capture_output=True,
                text=True,
                env=self.base_env(),
                timeout=START_TIMEOUT,
            )
            lines = info.stdout.split("\n")
            size = re.search(r"Geometry: (\d+)x(\d+)", info.stdout)
            if info.returncode == 0 and lines and lines[0] == title and size:
                found.append((int(size.group(1)) * int(size.group(2)), window))
        return [window for _, window in sorted(found, reverse=True)]

    def x_window_ids(self, pid):
        """The ids of every visible X window of process `pid`, popup menus included."""
        result = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
            capture_output=True,
            text=True,
            env=self.base_env(),
            timeout=START_TIMEOUT,
        )
        return result.stdout.split()

    def area(self, node):
        """The size of an element on screen, 0 when it has none."""
        try:
            extents = node.queryComponent().getExtents(self.a11y.pyatspi.DESKTOP_COORDS)
        except Exception:
            return 0
        return max(0, extents.width) * max(0, extents.height)

    def is_utility(self, window):
        """Whether an X window asks to be a tool panel rather than an ordinary window."""
        result = subprocess.run(
            ["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"],
            capture_output=True,
            text=True,
            env=self.base_env(),
            timeout=START_TIMEOUT,
        )
        return "_NET_WM_WINDOW_TYPE_UTILITY" in result.stdout

    def active_window(self):
        result = subprocess.run(
            ["xdotool", "getactivewindow"], capture_output=True, text=True, env=self.base_env(), timeout=START_TIMEOUT
        )
        return result.stdout.strip()

    def activate(self, app, title="Velkari"):
        """Brings the app's window to the front with keyboard focus, as a click on it in a task bar would."""
        # The largest window of that title that is not a tool panel: the floating status panel may carry the app's
        # name too, and it never takes the focus.
        window = wait_until(
            lambda: [w for w in self.x_windows(app.pid, title) if not self.is_utility(w)],
            UI_TIMEOUT,
            f"the window {title!r}",
        )[0]
        # `windowactivate --sync` can hang under load; ask, then look.
        self.xdotool("windowactivate", window)
        wait_until(lambda: self.active_window() == window, UI_TIMEOUT, f"the window {title!r} to be active")
        return window


def _exited(process, timeout):
    """Waits up to `timeout` for the process to end, without reaping it.

    An unreaped child keeps its process id, so its process group number cannot be given to another process
    meanwhile: signalling the group stays safe until `_end_group` reaps it. (Pids wrap around quickly on a busy
    machine; a group signal sent after the reaping could hit another test's display server.)
    """
    deadline = time.monotonic() + timeout
    while True:
        if process.returncode is not None:
            return True
        if os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(POLL_INTERVAL)


def _end_group(process, name):
    """Ends a process started in its own group, and whatever it left in that group, then reaps it."""
    if process.returncode is not None:
        return
    if not _exited(process, 0):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        if not _exited(process, EXIT_TIMEOUT):
            print(f"{name} ignored SIGTERM; killing it", file=sys.stderr)
    # The leader is gone or ignoring us; helpers it started in its group (the accessibility bus of the D-Bus
    # session) go with it. The unreaped leader still holds the group's number here.
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()

    def group_gone():
        try:
            os.killpg(process.pid, 0)
        except ProcessLookupError:
            return True
        return False

    # Members left after the leader was reaped still hold the number, so this look cannot reach another group.
    with contextlib.suppress(StepFailed):
        wait_until(group_gone, EXIT_TIMEOUT, f"the processes of {name} to end")
