#!/usr/bin/python3
"""End-to-end tests of the main window: adding, sharing and removing projects as a person does, with the server's
record and a second computer in the room (velkari-peer) checked from outside the app.

Usage: main_window_test.py --app PATH --peer PATH --source DIR --artifacts DIR TEST
"""

import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import app_test  # noqa: E402
from app_test import (  # noqa: E402
    BUTTON_ROLES,
    EMAIL,
    FIELD_ROLES,
    LIST_ITEM_ROLES,
    PASSWORD,
    SIGN_IN,
    buttons,
    choose_mode,
    create_account,
    enabled,
    fields,
    quit_app,
    reach_main,
    reach_sign_in_form,
    submit,
)
from velkari_ui import NETWORK_TIMEOUT, UI_TIMEOUT, StepFailed, retry_until, wait_until  # noqa: E402

TESTS = {}


def test(function):
    TESTS[function.__name__] = function
    return function


# What a person reads on the main window and its sheets.
PROJECTS = "Projects"
ADD_PROJECT = "Add Project"
CHOOSE_FOLDER = "Choose Folder..."
CREATE_NEW = "Create New"
PROJECT_NAME = "Project Name"
CHOOSE_SAVE_LOCATION = "Choose Save Location"
REMOVE = "Remove"
CONFIRM_AND_SYNC = "Confirm and Sync"
CONNECTED = "Connected"
# What the project shows while the server refuses its changes, with the server's reason.
REFUSED = "The server refused this project's changes: Too many clients in the room (more than 200000)"
# The folder dialog: Qt's own, titled after what it is for.
FOLDER_DIALOG = "Choose Folder"
# Bob's avatar as a screen reader reads it: initials, then presence (active while he edited lately).
BOB_PRESENT = re.compile(r"(^|; )BO, (Active|Connected)(;|$)")
BOB_ACTIVE = re.compile(r"(^|; )BO, Active(;|$)")
# The password the server's test accounts get.
TEST_PASSWORD = "password123"

# Files of the folder a person adds: relative path and content.
ALPHA_FILES = {"score.txt": b"theme in C\n", "notes/todo.md": b"- strings\n", "notes/cues.txt": b"bar 12\n"}


def make_folder(s, name, files):
    path = os.path.join(s.home, "Music", name)
    for relative, content in files.items():
        target = os.path.join(path, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as file:
            file.write(content)
    os.makedirs(path, exist_ok=True)
    return path


def folder_files(path):
    """Every file under `path`, relative, with its content."""
    found = {}
    for top, _, names in os.walk(path):
        for name in names:
            full = os.path.join(top, name)
            with open(full, "rb") as file:
                found[os.path.relpath(full, path)] = file.read()
    return found


def project_list(s, window):
    return s.find(window, "list", PROJECTS)


def row(s, window, name, timeout=UI_TIMEOUT):
    """The sidebar row of the project `name`: its accessible name is the project's name, then its file count, then the
    notice of files not synced."""
    pattern = re.compile("^" + re.escape(name) + "(, [0-9]+ files)?(, [0-9]+ files? (is|are|cannot) .*)?$", re.S)
    return s.find(project_list(s, window), LIST_ITEM_ROLES, pattern, timeout=timeout)


def wait_row_says(s, window, name, text, what, timeout=NETWORK_TIMEOUT):
    """Waits until the row of `name` reads `text` (its accessible name) and returns the row."""

    def look():
        node = row(s, window, name, timeout=0)
        return node if node.name == text else None

    return wait_until(look, timeout, f"the row of {name!r} to read {text!r} ({what})")


def wait_badge(s, window, name, caption, timeout=NETWORK_TIMEOUT):
    """Waits until the row's connection badge says `caption` (the row's accessible description)."""

    def look():
        node = row(s, window, name, timeout=0)
        return node.description == caption

    wait_until(look, timeout, f"the badge of {name!r} to say {caption!r}")


def no_row(s, window, name):
    pattern = re.compile("^" + re.escape(name) + "(, [0-9]+ files)?$")
    # With no project left, the list gives way to "No projects yet".
    s.absent(window, LIST_ITEM_ROLES, pattern)


def press(s, node):
    wait_until(lambda: enabled(s, node), UI_TIMEOUT, f"{node.name!r} to be enabled")
    s.click(node)


def open_add_sheet(s, app, window):
    s.activate(app)
    press(s, s.find(window, BUTTON_ROLES, ADD_PROJECT))
    return app.window(ADD_PROJECT)


def file_name_field(s, dialog):
    """The dialog's field for the name or path: the one that has the focus when it opens."""

    def look():
        focused = [node for node in s.a11y.find_all(dialog, FIELD_ROLES) if s.focused(node)]
        return focused[0] if len(focused) == 1 else None

    return wait_until(look, UI_TIMEOUT, "the dialog's file name field")


def answer_file_dialog(s, app, title, path, accept):
    """Types `path` into the folder dialog titled `title` and presses its accepting button."""
    dialog = app.window(title)
    s.type_into(file_name_field(s, dialog), path)
    button = s.find(dialog, BUTTON_ROLES, accept)
    wait_until(lambda: enabled(s, button), UI_TIMEOUT, f"{accept!r} to be enabled")
    # While typing, the dialog's completion list is open, and a click outside it only closes the list: the button
    # is pressed through its accessible action, as a screen reader does.
    button.queryAction().doAction(0)
    wait_until(lambda: not s.x_windows(app.pid, title), UI_TIMEOUT, f"the dialog {title!r} to close")


def add_existing_folder(s, app, window, path, file_count, check_summary=None):
    """Adds `path` through the add sheet's folder dialog and its summary, as a person does; `check_summary(sheet)`
    looks at the summary first."""
    sheet = open_add_sheet(s, app, window)
    press(s, s.find(sheet, BUTTON_ROLES, CHOOSE_FOLDER))
    answer_file_dialog(s, app, FOLDER_DIALOG, path, "Choose")
    # The summary counts the files before anything is added.
    s.find(sheet, None, f"Files: {file_count}", timeout=NETWORK_TIMEOUT)
    shot = s.screenshot("folder summary")
    if check_summary:
        check_summary(sheet, shot)
    add = max(buttons(s, sheet, ADD_PROJECT), key=lambda node: s.centre(node)[1])
    press(s, add)
    wait_until(lambda: not s.x_windows(app.pid, ADD_PROJECT), UI_TIMEOUT, "the add sheet to close")


def owned_project(s, email, name):
    """The server's record of the project `name` that the account `email` owns; fails when there is none."""
    _, user_id = s.account(email)
    found = [p for p in s.server_projects(email).values() if p["name"] == name]
    if len(found) != 1 or found[0]["role"] != "owner" or found[0]["created_by"] != user_id:
        return None
    return found[0]


def wait_owned_project(s, email, name):
    return wait_until(lambda: owned_project(s, email, name), NETWORK_TIMEOUT, f"the server to list {name!r} as owned")


def open_remove_sheet(s, app, window, name, title):
    """The row's context menu "Remove": the sheet titled `title` it opens."""
    s.activate(app)
    target = row(s, window, name)
    x, y = s.centre(target)
    before = set(s.x_window_ids(app.pid))
    s.xdotool("mousemove", "--sync", str(x), str(y), "click", "3")
    # The menu is a popup outside the accessibility tree: it is seen as a new window, and its one entry, "Remove",
    # is chosen with the keys, as a person may.
    wait_until(lambda: set(s.x_window_ids(app.pid)) - before, UI_TIMEOUT, f"the context menu with {REMOVE!r}")
    s.key("Down", "Return")
    return app.window(title)


def remove_through_sheet(s, app, window, name, title, confirm):
    """The row's context menu "Remove", then the sheet titled `title`, confirmed with `confirm`."""
    sheet = open_remove_sheet(s, app, window, name, title)
    press(s, s.find(sheet, BUTTON_ROLES, confirm))
    wait_until(lambda: not s.x_windows(app.pid, title), UI_TIMEOUT, f"the sheet {title!r} to close")


def refusals(s):
    """How many connections the server has closed so far for refusing what they sent, from its log."""
    with open(os.path.join(s.root, "server.log"), "rb") as file:
        return file.read().decode("utf-8", "replace").count("connection closed: ")


def presence_shown(s, app, pattern):
    """Whether the app shows, anywhere among its windows, avatars whose accessible text matches `pattern`."""
    node = app.accessible()
    return node is not None and bool(s.a11y.find_all(node, None, pattern))


@test
def adding_projects_registers_them_as_owner(s):
    email = "ada@example.com"
    alpha = make_folder(s, "Alpha", ALPHA_FILES)
    app = s.start_app()
    window = app.window()
    with s.step("create an account"):
        create_account(s, window, first_name="Ada", email=email)
    with s.step("an existing folder chosen in the folder dialog becomes a row with its file count"):
        add_existing_folder(s, app, window, alpha, len(ALPHA_FILES))
        row(s, window, "Alpha")
        wait_row_says(s, window, "Alpha", f"Alpha, {len(ALPHA_FILES)} files", "the scan's count")
    with s.step("the server lists it with this user as owner"):
        wait_owned_project(s, email, "Alpha")
    s.screenshot("existing folder added")

    beta = os.path.join(s.home, "Music", "Beta")
    with s.step("Create New makes a new empty folder under the chosen location, listed without a count"):
        sheet = open_add_sheet(s, app, window)
        press(s, s.find(sheet, BUTTON_ROLES, CREATE_NEW))
        s.type_into(s.find(sheet, FIELD_ROLES, PROJECT_NAME), "Beta")
        press(s, s.find(sheet, BUTTON_ROLES, CHOOSE_SAVE_LOCATION))
        answer_file_dialog(s, app, CHOOSE_SAVE_LOCATION, beta, "Save")
        wait_until(lambda: not s.x_windows(app.pid, ADD_PROJECT), UI_TIMEOUT, "the add sheet to close")
        wait_row_says(s, window, "Beta", "Beta", "an empty project")
        if not os.path.isdir(beta) or os.listdir(beta):
            raise StepFailed(f"{beta} is not a new empty folder")
    with s.step("the server lists the new project as owned too, beside the first"):
        wait_owned_project(s, email, "Beta")
        wait_owned_project(s, email, "Alpha")
    s.screenshot("new project created")


@test
def a_peer_in_the_room_and_the_owner_deletes(s):
    email, peer_email = "ada@example.com", "bob@example.com"
    alpha = make_folder(s, "Alpha", ALPHA_FILES)
    app = s.start_app()
    window = app.window()
    with s.step("create an account and add a folder"):
        create_account(s, window, first_name="Ada", email=email)
        add_existing_folder(s, app, window, alpha, len(ALPHA_FILES))
        room = wait_owned_project(s, email, "Alpha")["id"]
    with s.step("the row's badge says the room is connected"):
        wait_badge(s, window, "Alpha", CONNECTED)

    bob_folder = os.path.join(s.root, "bob", "Alpha")
    os.makedirs(bob_folder)
    with s.step("a second account joins the project and its computer syncs the room"):
        status, answer = s.api(peer_email, "POST", f"/projects/{room}/join", {})
        if status != 200 or answer["project"]["role"] != "member":
            raise StepFailed(f"joining failed: {status} {answer}")
        peer = s.start_peer(peer_email, TEST_PASSWORD, "Bob", bob_folder, room)
        wait_until(lambda: peer.check_alive() or folder_files(bob_folder) == folder_files(alpha), NETWORK_TIMEOUT,
                   "the peer's folder to hold the room's files")
    with s.step("the app shows the peer present, and the peer sees the app's user"):
        wait_until(lambda: presence_shown(s, app, BOB_PRESENT), NETWORK_TIMEOUT, "Bob's avatar")
        peer.wait_for("Ada among the peers", lambda e: e.get("event") == "peers" and any(
            p.get("name") == "Ada" for p in e["peers"]))
    with s.step("a file the peer writes arrives, and the row counts it"):
        with open(os.path.join(bob_folder, "from-bob.txt"), "wb") as file:
            file.write(b"hello from Bob\n")
        wait_row_says(s, window, "Alpha", f"Alpha, {len(ALPHA_FILES) + 1} files", "the peer's file")
        with open(os.path.join(alpha, "from-bob.txt"), "rb") as file:
            if file.read() != b"hello from Bob\n":
                raise StepFailed("the peer's file arrived with other content")
        wait_until(lambda: presence_shown(s, app, BOB_ACTIVE), NETWORK_TIMEOUT, "Bob's avatar to show him active")
    with s.step("the project's detail lists the peer among its collaborators"):
        s.click(row(s, window, "Alpha"))
        s.find(window, None, BOB_PRESENT, timeout=NETWORK_TIMEOUT)
    s.screenshot("syncing with a peer")

    synced = len(ALPHA_FILES) + 1
    big = os.path.join(alpha, "big.bin")
    notice = "1 file is larger than 24 MB and is not synced: big.bin"
    with s.step("a 200 MB file is named on the page and marked in the sidebar, and stays here; the rest is up to date"):
        with open(big, "wb") as file:
            file.truncate(200 * 1000 * 1000)
        s.find(window, "label", notice, timeout=NETWORK_TIMEOUT)
        wait_row_says(s, window, "Alpha", f"Alpha, {synced + 1} files, {notice}", "the marker's notice")
        # A file written after it reaches the peer: by then the large one would have too.
        with open(os.path.join(alpha, "after-big.txt"), "wb") as file:
            file.write(b"after\n")
        wait_until(lambda: os.path.exists(os.path.join(bob_folder, "after-big.txt")), NETWORK_TIMEOUT,
                   "the file written after it to reach the peer")
        if os.path.exists(os.path.join(bob_folder, "big.bin")):
            raise StepFailed("the file over the limit reached the peer")
        s.find(window, "label", "Up to Date", timeout=NETWORK_TIMEOUT)
    s.screenshot("a file over the limit")
    with s.step("shrunk below the limit, it reaches the peer and the notice goes"):
        with open(big, "wb") as file:
            file.write(b"small now\n")
        wait_until(lambda: folder_files(bob_folder).get("big.bin") == b"small now\n", NETWORK_TIMEOUT,
                   "big.bin to reach the peer")
        s.absent(window, "label", notice)
        wait_row_says(s, window, "Alpha", f"Alpha, {synced + 2} files", "no marker")

    with s.step("the folder deleted with its page on screen is shown gone at once, with no count of it"):
        shutil.rmtree(alpha)
        s.find(window, "label", "Folder Not Accessible")
        s.find(window, BUTTON_ROLES, "Reconnect...")
        # The banner names the folder, as the header does; the status and the toolbar's badge say it is missing.
        wait_until(lambda: len(s.a11y.find_all(window, "label", alpha)) == 2, UI_TIMEOUT,
                   "the banner to name the folder")
        wait_until(lambda: len(s.a11y.find_all(window, None, "Folder Missing")) == 2, UI_TIMEOUT,
                   "the status and the badge to say the folder is missing")
        wait_badge(s, window, "Alpha", "Folder Missing", timeout=UI_TIMEOUT)
        wait_row_says(s, window, "Alpha", "Alpha", "no count of a folder that is not there", timeout=UI_TIMEOUT)
        shown = s.texts(window)
        if "Waiting..." in shown or "Up to Date" in shown or str(synced + 2) in shown:
            raise StepFailed(f"the page shows the folder as if it were there: {shown}")
    s.screenshot("the folder deleted")
    with s.step("made again, the folder is picked up and gets every file back from the room"):
        os.makedirs(alpha)
        wait_until(lambda: folder_files(alpha) == folder_files(bob_folder), NETWORK_TIMEOUT,
                   "the room's files to come back")
        s.absent(window, "label", "Folder Not Accessible")
        wait_badge(s, window, "Alpha", CONNECTED)
        wait_row_says(s, window, "Alpha", f"Alpha, {synced + 2} files", "the count of the folder made again")

    with s.step("changes the server refuses: the detail's status and the row's badge say so, reconnects and all"):
        s.server_request("POST", "/__test/refuse-changes",
                         {"count": 1000, "code": 1008, "reason": REFUSED.split(": ", 1)[1]})
        with open(os.path.join(alpha, "refused.txt"), "wb") as file:
            file.write(b"not stored yet\n")
        wait_badge(s, window, "Alpha", "Error: " + REFUSED)
        s.find(window, ("label",), REFUSED)
        # The next connection, connected for a moment, has its catch-up refused too: the refusal is what stays shown.
        refused = refusals(s)
        wait_until(lambda: refusals(s) > refused, NETWORK_TIMEOUT, "the reconnection to be refused too")
        badge = row(s, window, "Alpha").description
        if badge != "Error: " + REFUSED or not s.a11y.find_all(window, ("label",), REFUSED):
            raise StepFailed(f"the refusal is not shown after a refused reconnection (the badge says {badge!r})")
    s.screenshot("changes refused")
    with s.step("once the server takes them again, the badge and the status say so, and the file reaches the peer"):
        s.server_request("POST", "/__test/refuse-changes", {"count": 0, "code": 1008, "reason": ""})
        wait_badge(s, window, "Alpha", CONNECTED)
        s.find(window, ("label",), "Up to Date", timeout=NETWORK_TIMEOUT)
        wait_until(lambda: os.path.exists(os.path.join(bob_folder, "refused.txt")), NETWORK_TIMEOUT,
                   "the refused file to reach the peer")

    with s.step("a server that drops the room: the badge shows it, and nobody is shown present any more"):
        s.server_request("POST", "/__test/refuse-upgrades", {"count": 1000, "status": 503})
        s.server_request("POST", f"/__test/rooms/{room}/close")
        wait_until(lambda: row(s, window, "Alpha", timeout=0).description != CONNECTED, NETWORK_TIMEOUT,
                   "the badge to leave Connected")
        wait_until(lambda: not presence_shown(s, app, BOB_PRESENT), NETWORK_TIMEOUT, "Bob to be shown offline")
        shown = s.texts(window)
        if "Active now" in shown or "Online" in shown:
            raise StepFailed(f"someone is still shown present with the room down: {shown}")
    s.screenshot("the room is down")
    with s.step("the reconnection brings the badge and the peer back"):
        s.server_request("POST", "/__test/refuse-upgrades", {"count": 0})
        wait_badge(s, window, "Alpha", CONNECTED)
        wait_until(lambda: presence_shown(s, app, BOB_PRESENT), NETWORK_TIMEOUT, "Bob to be shown present again")

    with s.step("the peer's computer leaves the room, and it is no longer shown present"):
        peer.stop()
        wait_until(lambda: not presence_shown(s, app, BOB_PRESENT), NETWORK_TIMEOUT, "Bob's avatar to go")

    with s.step("the owner deletes it after the confirmation sheet; the row goes, the files stay"):
        before = folder_files(alpha)
        remove_through_sheet(s, app, window, "Alpha", 'Delete "Alpha"?', "Delete Project")
        no_row(s, window, "Alpha")
        if folder_files(alpha) != before:
            raise StepFailed("deleting the project changed its folder")
    with s.step("the server no longer lists the project for either account"):
        wait_until(lambda: room not in s.server_projects(email),
                   NETWORK_TIMEOUT, "the project to be gone from the server")
    s.screenshot("project deleted")


def extents(s, node):
    """Where an element is on the screen: x, y, width, height."""
    box = node.queryComponent().getExtents(s.a11y.pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def inside(outer, inner):
    ox, oy, ow, oh = outer
    ix, iy, iw, ih = inner
    return iw > 0 and ih > 0 and ox <= ix and iy >= oy and ix + iw <= ox + ow and iy + ih <= oy + oh


# What the project detail shows beside the name, as a person reads it.
DETAIL_CONTROLS = (
    (("toggle button", "check box", "push button"), "Sync"),
    (("label",), "Up to Date"),
    (BUTTON_ROLES, "Copy Room ID"),
)
SCREEN = (0, 0, 1280, 800)


@test
def a_long_name_keeps_the_window_on_the_screen(s):
    # One word of 200 characters: nothing to wrap at, the widest a name can make a line.
    name = ("Quarterly_review_of_the_northern_region_" * 5)[:200]
    folder = make_folder(s, name, {"brief.txt": b"the brief\n"})
    app = s.start_app()
    window = app.window()
    def whole_name_in_the_summary(sheet, shot):
        # The name wraps inside its one word, over several lines within the sheet, rather than being cut off at
        # both of its edges; the folder's path below it is one line.
        label, path = s.find(sheet, None, name), s.find(sheet, None, str(folder))
        if not inside(extents(s, sheet), extents(s, label)) or extents(s, label)[3] < 3 * extents(s, path)[3]:
            raise StepFailed(f"the name at {extents(s, label)} is not wrapped within the sheet at {extents(s, sheet)} ({shot})")

    with s.step("create an account and add a folder with a 200-character name"):
        create_account(s, window)
        add_existing_folder(s, app, window, folder, 1, whole_name_in_the_summary)
        room = wait_owned_project(s, "ada@example.com", name)["id"]
    with s.step("its row, elided in the sidebar, opens its detail"):
        before = extents(s, window)
        s.click(row(s, window, name))
        s.find(window, ("toggle button", "check box", "push button"), "Sync")
    shot = s.screenshot("a long name selected")
    with s.step("the window keeps its width and stays on the screen"):
        after = extents(s, window)
        if after[2] != before[2] or not inside(SCREEN, after):
            raise StepFailed(f"the window went from {before} to {after} on a screen of {SCREEN[2:]}")
    with s.step("the switch, the status, the sharing rows and the badge are all in the window"):
        for roles, label in DETAIL_CONTROLS + ((("label",), room),):
            node = s.find(window, roles, label, timeout=NETWORK_TIMEOUT)
            if not inside(after, extents(s, node)):
                raise StepFailed(f"{label!r} at {extents(s, node)} is outside the window at {after} ({shot})")
        badge = s.find(window, None, re.compile(r"^(Connected|Connecting\.\.\.|Disconnected|Error: .*)$"))
        if not inside(after, extents(s, badge)):
            raise StepFailed(f"the connection badge at {extents(s, badge)} is outside the window at {after}")
    with s.step("the sidebar's row keeps its status dot in view: the list does not scroll sideways"):
        projects = project_list(s, window)
        bars = [node for node in s.a11y.walk(projects) if s.a11y.role(node) == "scroll bar"]
        sideways = [node for node in bars if extents(s, node)[2] > extents(s, node)[3]]
        if sideways:
            raise StepFailed(f"the project list shows a horizontal scroll bar ({shot})")
    title = f'Delete "{name}"?'
    with s.step("the delete sheet's heading ends in an ellipsis inside the sheet, whole for a screen reader"):
        sheet = open_remove_sheet(s, app, window, name, title)
        heading = s.find(sheet, "label", title)
        shot = s.screenshot("the delete sheet of a long name")
        cancel = s.find(sheet, BUTTON_ROLES, "Cancel")
        last = s.find(sheet, "label", "Project deleted from Velkari permanently")
        # A name of one word has no place to break: cut to one line it would run off both edges. It takes three lines
        # of the heading (about 1.25 of a list line each), the last ending in an ellipsis, and no more.
        line, height = extents(s, last)[3], extents(s, heading)[3]
        if not inside(extents(s, sheet), extents(s, heading)) or not 3.25 * line <= height <= 4.25 * line:
            raise StepFailed(f"the heading at {extents(s, heading)} is not three lines inside the sheet at "
                             f"{extents(s, sheet)} ({shot})")
        if extents(s, cancel)[1] - (extents(s, last)[1] + extents(s, last)[3]) < 16:
            raise StepFailed(f"the list's last line at {extents(s, last)} crowds the buttons at {extents(s, cancel)}")
    with s.step("cancelling the sheet keeps the project"):
        press(s, cancel)
        wait_until(lambda: not s.x_windows(app.pid, title), UI_TIMEOUT, "the sheet to close")
        row(s, window, name)
    with s.step("the settings page after it finds the window as it was"):
        s.click(s.find(window, LIST_ITEM_ROLES, "Settings"))
        s.find(window, BUTTON_ROLES, "Sign Out")
        if extents(s, window)[2] != before[2]:
            raise StepFailed(f"the window is {extents(s, window)} on the settings page, was {before}")


@test
def a_member_leaves(s):
    email, owner_email = "ada@example.com", "carol@example.com"
    with s.step("another account owns a project on the server and this user is a member of it"):
        room = "shared-room-1"
        status, answer = s.api(owner_email, "POST", "/projects", {"id": room, "name": "Shared"})
        if status not in (200, 201):
            raise StepFailed(f"creating the project failed: {status} {answer}")
        status, answer = s.api(email, "POST", f"/projects/{room}/join", {})
        if status != 200:
            raise StepFailed(f"joining failed: {status} {answer}")
    carol_folder = make_folder(s, "carol-Shared", {"brief.txt": b"the brief\n", "mix.txt": b"mix 2\n"})
    with s.step("the owner's computer holds the room's files"):
        owner = s.start_peer(owner_email, TEST_PASSWORD, "Carol", carol_folder, room)
        owner.wait_for("the room synced", lambda e: e.get("event") == "health" and e.get("value") == "upToDate")

    app = s.start_app()
    window = app.window()
    with s.step("signing in offers the account's project, and confirming syncs it into a new folder"):
        reach_sign_in_form(s, window)
        choose_mode(s, window, SIGN_IN)
        s.type_into(fields(s, window)[EMAIL], email)
        s.type_into(fields(s, window)[PASSWORD], TEST_PASSWORD)
        submit(s, window, SIGN_IN)
        # The page lays itself out again once it has looked for folders: the button is pressed where it ends up,
        # and again should a click on a busy machine land while it moved.
        s.find(window, "check box", "Shared", timeout=NETWORK_TIMEOUT)

        def confirm():
            for button in s.a11y.find_all(window, BUTTON_ROLES, CONFIRM_AND_SYNC)[:1]:
                press(s, button)

        retry_until(confirm, lambda: not s.a11y.find_all(window, BUTTON_ROLES, CONFIRM_AND_SYNC),
                    NETWORK_TIMEOUT, "the projects to be taken on")
        reach_main(s, window, email)
        wait_row_says(s, window, "Shared", "Shared, 2 files", "the owner's files")
        wait_badge(s, window, "Shared", CONNECTED)
    s.screenshot("member of a shared project")

    with s.step("the member leaves after the confirmation sheet"):
        remove_through_sheet(s, app, window, "Shared", 'Leave "Shared"?', "Leave Project")
        no_row(s, window, "Shared")
    with s.step("the server agrees: the member is gone, the project stays for its owner"):
        wait_until(lambda: room not in s.server_projects(email), NETWORK_TIMEOUT, "the server to drop the member")
        if room not in s.server_projects(owner_email):
            raise StepFailed("leaving deleted the owner's project")


@test
def deletion_in_an_outage_arrives_later(s):
    email = "ada@example.com"
    alpha = make_folder(s, "Alpha", ALPHA_FILES)
    app = s.start_app()
    window = app.window()
    with s.step("create an account and add a folder"):
        create_account(s, window, first_name="Ada", email=email)
        add_existing_folder(s, app, window, alpha, len(ALPHA_FILES))
        room = wait_owned_project(s, email, "Alpha")["id"]
    with s.step("with the server down, the deletion stands here and the window says the server was not told"):
        s.stop_server()
        remove_through_sheet(s, app, window, "Alpha", 'Delete "Alpha"?', "Delete Project")
        no_row(s, window, "Alpha")
        s.find(window, "label", re.compile("could not be told to delete it"), timeout=NETWORK_TIMEOUT)
    s.screenshot("deletion while the server is down")
    with s.step("the server comes back still holding the project; the app quits"):
        s.restart_server()
        if room not in s.server_projects(email):
            raise StepFailed("the server lost the project by itself")
        quit_app(s, app, "shortcut")
    again = s.start_app()
    with s.step("at the next start the kept deletion reaches the server"):
        again.window()
        wait_until(lambda: room not in s.server_projects(email), NETWORK_TIMEOUT, "the project to be gone")
        no_row(s, again.window(), "Alpha")


if __name__ == "__main__":
    sys.exit(app_test.main(TESTS))
