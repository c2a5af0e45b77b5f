#!/usr/bin/python3
"""Invite links end to end: two people on one machine, each with their own home, XDG folders, runtime folder (and so
their own app instance), on one desktop and one local server.

Usage: invite_test.py --app PATH --source DIR --artifacts DIR TEST
"""

import hashlib
import html.parser
import json
import os
import re
import sqlite3
import subprocess
import sys
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import app_test  # noqa: E402
from app_test import BUTTON_ROLES, FIELD_ROLES, create_account  # noqa: E402
from velkari_ui import NETWORK_TIMEOUT, UI_TIMEOUT, StepFailed, wait_until  # noqa: E402

TESTS = {}


def test(function):
    TESTS[function.__name__] = function
    return function


# What a person reads on the screens these tests pass through.
ADD_PROJECT = "Add Project"
CHOOSE_FOLDER = "Choose Folder..."
DIRECTORY_FIELD = "Directory:"
JOIN_PROJECT = "Join Project"
JOIN = "Join"
CANCEL = "Cancel"
REFUSED = 'This invite link is not valid: a project\'s room ID is 1 to 128 letters, digits, "-" or "_".'
COPY_INVITE_LINK = "Copy Invite Link"


class Person:
    """Somebody else on the same machine: a home with its own XDG folders and runtime folder (so their own app
    instance and settings), a `.desktop` handler for velkari: links in their data folder, and `xdg-open`."""

    def __init__(self, session, name):
        self.session = session
        root = os.path.join(session.root, name)
        self.home = os.path.join(root, "home")
        self.runtime_dir = os.path.join(root, "runtime")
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

    def env(self):
        return {"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime_dir, **self.xdg}

    def full_env(self):
        env = self.session.app_env()
        env.update(self.env())
        return env

    def start_app(self):
        return self.session.start_app(env=self.env())

    @property
    def downloads(self):
        return os.path.join(self.home, "Downloads")

    def register_link_handler(self):
        """Makes the built app this person's handler of velkari: links, as installing it would."""
        applications = os.path.join(self.xdg["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        source = os.path.join(self.session.source_dir, "Velkari", "App", "velkari.desktop")
        with open(source, encoding="utf-8") as file:
            entry = file.read()
        entry = entry.replace("Exec=velkari %u", f"Exec={self.session.binary} %u")
        with open(os.path.join(applications, "velkari.desktop"), "w", encoding="utf-8") as file:
            file.write(entry)
        self._run(["xdg-mime", "default", "velkari.desktop", "x-scheme-handler/velkari"])
        handler = self._run(["xdg-mime", "query", "default", "x-scheme-handler/velkari"]).stdout.strip()
        if handler != "velkari.desktop":
            raise StepFailed(f"xdg-mime names {handler!r} as the handler of velkari: links")

    def open_link(self, link):
        """Opens a link as clicking it on this person's desktop does."""
        # xdg-open stays the parent of the app it starts; a link handed to the running app ends it at once.
        result = self._run(["xdg-open", link], timeout=NETWORK_TIMEOUT)
        if result.returncode != 0:
            raise StepFailed(f"xdg-open {link} failed with status {result.returncode}: {result.stderr}")

    def _run(self, argv, timeout=UI_TIMEOUT):
        return subprocess.run(argv, env=self.full_env(), capture_output=True, text=True, timeout=timeout)


def add_project(s, app, window, folder):
    """Adds an existing folder through the "Add Project" sheet and the folder dialog, as a person does."""
    s.click_element(window, BUTTON_ROLES, ADD_PROJECT)
    sheet = app.window(ADD_PROJECT)
    s.click_element(sheet, BUTTON_ROLES, CHOOSE_FOLDER)

    def directory_field():
        root = app.accessible()
        found = s.a11y.find_all(root, FIELD_ROLES, DIRECTORY_FIELD) if root is not None else []
        return found[0] if len(found) == 1 else None

    field = wait_until(directory_field, UI_TIMEOUT, "the folder dialog's Directory field")
    s.type_into(field, folder)
    s.key("Return")
    add = wait_until(
        lambda: [b for b in s.a11y.find_all(sheet, BUTTON_ROLES, ADD_PROJECT)], UI_TIMEOUT, "the Add Project button"
    )
    s.click(add[-1])
    name = os.path.basename(folder)
    wait_until(
        lambda: s.a11y.find_all(window, "list item", re.compile("^" + re.escape(name) + "(,|$)")),
        UI_TIMEOUT,
        f"{name!r} in the sidebar",
    )


def store_rooms(store_path):
    """(name, room id, folder) of each project in a store, read as the app wrote it."""
    with sqlite3.connect(f"file:{store_path}?mode=ro", uri=True) as db:
        tables = [row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        table = next(t for t in tables if "project" in t.lower())
        columns = [row[1] for row in db.execute(f"PRAGMA table_info({table})")]

        def column(*candidates):
            return next(c for c in columns if c.lower() in candidates)

        name, room, folder = column("name"), column("roomid", "room_id"), column("folderpath", "folder_path")
        return list(db.execute(f"SELECT {name}, {room}, {folder} FROM {table}"))


def server_members(s, room):
    """The roles of the members the local server keeps for a project."""
    with open(os.path.join(s.root, "server-data", "api.json"), encoding="utf-8") as file:
        projects = json.load(file)["projects"]
    return sorted(m["role"] for p in projects if p["id"] == room for m in p["members"])


def clipboard(env):
    result = subprocess.run(
        ["xclip", "-o", "-selection", "clipboard"], env=env, capture_output=True, text=True, timeout=UI_TIMEOUT
    )
    return result.stdout if result.returncode == 0 else ""


class AppLinkFinder(html.parser.HTMLParser):
    """The "Open in Velkari" link of the invite page the web form of a link leads to."""

    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        href = dict(attrs).get("href", "")
        if tag == "a" and href.startswith("velkari:"):
            self.links.append(href)


def app_link_of(web_link):
    with urllib.request.urlopen(web_link, timeout=NETWORK_TIMEOUT) as response:
        page = response.read().decode("utf-8")
    finder = AppLinkFinder()
    finder.feed(page)
    if len(finder.links) != 1:
        raise StepFailed(f"the invite page at {web_link} offers {finder.links!r}")
    return finder.links[0]


def tree(root):
    """Every file under `root` with its content's digest: what a person would compare."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                files[os.path.relpath(path, root)] = hashlib.sha256(file.read()).hexdigest()
    return files


def everything_under(root, skip=()):
    """Every path under `root` with its kind, leaving out the folders in `skip` (the apps' own changing files)."""
    found = set()
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        for name in dirs + names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def bring_to_front(s, app):
    """Activates the app's main window (the largest of its windows titled Velkari: the mini status panel is too)."""

    def area(window):
        shell = dict(line.split("=", 1) for line in s.xdotool("getwindowgeometry", "--shell", window).splitlines())
        return int(shell["WIDTH"]) * int(shell["HEIGHT"])

    window = max(s.x_windows(app.pid, "Velkari"), key=area)
    s.xdotool("windowactivate", window)
    wait_until(lambda: s.active_window() == window, UI_TIMEOUT, "the main window in front")


def join_alert(s, app):
    def look():
        root = app.accessible()
        if root is None:
            return None
        for node in s.a11y.find_all(root, ("dialog", "alert")):
            if node.name == JOIN_PROJECT:
                return node
        return None

    return wait_until(look, UI_TIMEOUT, "the Join Project alert")


def answer_alert(s, alert, button):
    s.click_element(alert, BUTTON_ROLES, button)


def shows_peer(s, app, initial):
    """Whether the app's windows show a collaborator whose initials begin with `initial` as present in a room: an
    avatar reads "AD, Active" (several are joined by "; ")."""
    root = app.accessible()
    avatar = re.compile(r"(^|; )" + initial + r"[A-Z]?, (Active|Connected)")
    return root is not None and any(avatar.search(text) for text in s.texts(root))


@test
def invite_link_joins_a_second_person(s):
    ada = s.start_app()
    ada_window = ada.window()
    with s.step("Ada creates an account and adds a folder with files as a project"):
        create_account(s, ada_window, first_name="Ada", email="ada@example.com")
        folder = os.path.join(s.home, "Film Script & Notes")
        os.makedirs(os.path.join(folder, "scenes"))
        for path, text in (("outline.txt", "Act one.\n"), ("scenes/01 opening.md", "# Opening\nRain.\n")):
            with open(os.path.join(folder, path), "w", encoding="utf-8") as file:
                file.write(text)
        add_project(s, ada, ada_window, folder)
        wait_until(lambda: store_rooms(s.store_path), UI_TIMEOUT, "the project in Ada's store")
    ((name, room, _),) = store_rooms(s.store_path)
    s.screenshot("Ada's project")

    with s.step("Ada copies the project's invite link with the project page's button"):
        s.click_element(ada_window, "list item", re.compile("^" + re.escape(name) + "(,|$)"))
        s.click_element(ada_window, BUTTON_ROLES, COPY_INVITE_LINK)
        web_link = wait_until(lambda: clipboard(s.app_env()).strip(), UI_TIMEOUT, "the link on the clipboard")
        if web_link != f"{s.server_url}/invite/{room}?name={urllib.parse.quote(name, safe='')}":
            raise StepFailed(f"the copied link is {web_link!r}")

    bob = Person(s, "bob")
    bob.register_link_handler()
    bob_app = bob.start_app()
    bob_window = bob_app.window()
    with s.step("Bob creates his own account in his own app"):
        create_account(s, bob_window, first_name="Bob", email="bob@example.com")
    bob_store = os.path.join(bob.xdg["XDG_DATA_HOME"], "Velkari", "Velkari", "Velkari.store")

    with s.step("hostile links are refused and change nothing on disk"):
        skip = {
            os.path.join(s.root, "server-data"),
            os.path.join(bob.xdg["XDG_DATA_HOME"], "Velkari"),
            os.path.join(bob.xdg["XDG_CONFIG_HOME"], "Velkari"),
            os.path.join(s.xdg["XDG_DATA_HOME"], "Velkari"),
            os.path.join(s.xdg["XDG_CONFIG_HOME"], "Velkari"),
        }
        before = everything_under(s.root, skip)
        for link in ("velkari://join/..%2Fx?name=../x", "velkari://join/..?name=x", "velkari://join/%2Ftmp%2Fx"):
            bob.open_link(link)
            wait_until(lambda: REFUSED in s.texts(bob_window), UI_TIMEOUT, f"the refusal of {link}")
            for button in s.a11y.find_all(bob_window, BUTTON_ROLES, "Dismiss"):
                s.click(button)
        # A valid room with a name that points elsewhere: asked about by that name, and cancelled.
        bob.open_link("velkari://join/project-0bad0bad?name=..%2F..%2Fx")
        alert = join_alert(s, bob_app)
        if 'Join "../../x"?' not in s.texts(alert):
            raise StepFailed(f"the alert says {s.texts(alert)!r}")
        answer_alert(s, alert, CANCEL)
        after = everything_under(s.root, skip)
        if after != before:
            raise StepFailed(f"added {sorted(after - before)}, removed {sorted(before - after)}")
        if store_rooms(bob_store):
            raise StepFailed("Bob's store holds a project")

    with s.step("a link to a room the server has no project for is refused with the server's reason"):
        bob.open_link("velkari://join/project-deadbeef?name=Ghost%20Room")
        answer_alert(s, join_alert(s, bob_app), JOIN)
        wait_until(
            lambda: 'Could not join "Ghost Room": Project not found' in s.texts(bob_window), NETWORK_TIMEOUT, "the refusal"
        )
        for button in s.a11y.find_all(bob_window, BUTTON_ROLES, "Dismiss"):
            s.click(button)
        if store_rooms(bob_store):
            raise StepFailed("Bob's store holds a project")

    with s.step("Bob opens the link: his app asks, joins, and his folder fills with Ada's files"):
        bob.open_link(app_link_of(web_link))
        alert = join_alert(s, bob_app)
        s.screenshot("Bob is asked to join")
        if f'Join "{name}"?' not in s.texts(alert):
            raise StepFailed(f"the alert says {s.texts(alert)!r}")
        answer_alert(s, alert, JOIN)
        joined = os.path.join(bob.downloads, name)
        wait_until(lambda: tree(joined) == tree(folder), NETWORK_TIMEOUT, f"{joined} to hold Ada's files")
        ((_, bob_room, bob_folder),) = store_rooms(bob_store)
        if (bob_room, bob_folder) != (room, joined):
            raise StepFailed(f"Bob's project is {bob_room} in {bob_folder}")
        # And the server lists him as a member.
        wait_until(
            lambda: server_members(s, room) == ["member", "owner"], NETWORK_TIMEOUT, "Bob a member on the server"
        )

    with s.step("each sees the other present"):
        # The mini status panel shows who is in each project's room.
        for app, initials in ((ada, "B"), (bob_app, "A")):
            wait_until(lambda: shows_peer(s, app, initials), NETWORK_TIMEOUT, f"{initials} shown present")
        s.screenshot("both present")

    with s.step("an edit of Bob's reaches Ada"):
        with open(os.path.join(joined, "outline.txt"), "a", encoding="utf-8") as file:
            file.write("Act two, by Bob.\n")
        wait_until(lambda: tree(joined) == tree(folder), NETWORK_TIMEOUT, "Ada's folder to hold Bob's edit")

    with s.step("Ada removes Bob from the project"):
        bring_to_front(s, ada)
        s.click_element(ada_window, BUTTON_ROLES, "Remove Bob")
        confirm = wait_until(lambda: s.a11y.find_all(ada.accessible(), BUTTON_ROLES, "Remove"), UI_TIMEOUT, "Remove")
        s.click(confirm[0])
        wait_until(lambda: server_members(s, room) == ["owner"], NETWORK_TIMEOUT, "Bob gone from the server's list")
        if tree(joined) != tree(folder):
            raise StepFailed("Bob's copy of the files changed when he was removed")
        wait_until(lambda: f"You were removed from {name}" in s.texts(bob_window), NETWORK_TIMEOUT, "Bob told")


if __name__ == "__main__":
    sys.exit(app_test.main(TESTS))
