#!/usr/bin/python3
"""End-to-end tests of the first-run flow and the settings page of the velkari app, each in its own private desktop
(see velkari_ui.py).

Usage: onboarding_test.py --app PATH --source DIR --artifacts DIR TEST
"""

import configparser
import json
import os
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The modules imported below live in the source tree, which a test run leaves as it found it.
sys.dont_write_bytecode = True

import app_test  # noqa: E402
from app_test import (  # noqa: E402
    BUTTON_ROLES,
    CREATE_ACCOUNT,
    EMAIL,
    LIST_ITEM_ROLES,
    PASSWORD,
    SIGN_IN,
    buttons,
    choose_mode,
    create_account,
    enabled,
    fields,
    fill_account_form,
    main_route_shown,
    open_settings,
    quit_app,
    sign_in_form_shown,
    submit,
)
from velkari_ui import NETWORK_TIMEOUT, UI_TIMEOUT, StepFailed, wait_until  # noqa: E402

TESTS = {}


def test(function):
    TESTS[function.__name__] = function
    return function


# What a person reads on the first-run screens.
WELCOME_TEXTS = (
    "Welcome to Velkari",
    "Real-time file sync for creative collaboration.",
    "Sync any folder",
    "Point at a project directory and it syncs with your team.",
    "Real-time collaboration",
    "Changes merge automatically using CRDTs. No conflicts.",
    "Your files, your machine",
    "Files live on disk. Use Cursor, Xcode, VS Code — any tool.",
)
GET_STARTED = "Get Started"
SKIP_FOR_NOW = "Skip for now"
SIGNED_IN_DONE = ("You're all set!", "Your projects will sync across all your devices.")
OPEN_VELKARI = "Open Velkari"
WELCOME_BACK = "Welcome back!"
CONFIRM_AND_SYNC = "Confirm and Sync"
SETTINGS_ENTRY = "Settings"

# The settings page.
LAUNCH_AT_LOGIN = "Launch at Login"
CHANGE_FOLDER = "Change..."
RESET_FOLDER = "Reset to Default"
DELETE_ACCOUNT_BUTTON = "Delete Account..."
DELETE_ACCOUNT_CONFIRM = "Delete Account"
DELETE_ACCOUNT_WARNING = (
    "This will permanently delete your account, all your projects, and remove you from shared projects. "
    "This action cannot be undone."
)
SWITCH_ROLES = ("check box", "toggle button", "push button", "switch")
# The password the server's test control gives the accounts it makes.
HOOK_PASSWORD = "password123"


def label_shown(s, window, text):
    return any(node.name == text for node in s.a11y.find_all(window, "label"))


def wait_labels(s, window, texts, timeout=UI_TIMEOUT):
    wait_until(
        lambda: set(texts) <= {node.name for node in s.a11y.find_all(window, "label")},
        timeout,
        "the labels " + ", ".join(repr(t) for t in texts),
    )


def press(s, window, name, timeout=UI_TIMEOUT):
    """Clicks the one enabled button of that name, once it is there."""
    button = s.find(window, BUTTON_ROLES, name, timeout=timeout)
    wait_until(lambda: enabled(s, button), timeout, f"the {name!r} button to be enabled")
    s.click(button)


def project_rows(s, window):
    """The project names the sidebar lists (a row reads "Name" or "Name, 3 files")."""
    names = set()
    for node in s.a11y.find_all(window, LIST_ITEM_ROLES):
        if node.name and node.name != SETTINGS_ENTRY:
            names.add(node.name.split(", ")[0])
    return names


def file_text(path):
    try:
        with open(path, encoding="utf-8") as file:
            return file.read()
    except OSError:
        return None


# The local server, spoken to as other computers of the account do.


def server_request(s, method, path, body=None, token=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(s.server_url + path, data=data, method=method)
    request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=NETWORK_TIMEOUT) as response:
            text = response.read().decode()
            return response.status, (json.loads(text) if text else None)
    except urllib.error.HTTPError as error:
        text = error.read().decode()
        return error.code, (json.loads(text) if text else None)


def account_token(s, email):
    """A session token of the account with this address; the server's test control makes the account when needed."""
    status, body = server_request(s, "POST", "/__test/session-token", {"email": email})
    if status != 200:
        raise StepFailed(f"the session-token control answered {status}: {body}")
    return body["jwt"]


def sign_in_error(s, email):
    """The error code the sign-in service gives for a first sign-in step with this address (None: it goes on)."""
    query = urllib.parse.urlencode({"_is_native": "true"})
    body = urllib.parse.urlencode({"identifier": email}).encode()
    request = urllib.request.Request(f"{s.server_url}/v1/client/sign_ins?{query}", data=body, method="POST")
    request.add_header("Accept", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=NETWORK_TIMEOUT):
            return None
    except urllib.error.HTTPError as error:
        return json.loads(error.read().decode())["errors"][0]["code"]


def create_server_project(s, token, room, name):
    status, body = server_request(s, "POST", "/api/projects", {"id": room, "name": name}, token)
    if status != 201:
        raise StepFailed(f"creating the project {name!r} answered {status}: {body}")


def room_client(s, mode, room, *args, token="-"):
    script = os.path.join(s.source_dir, "tests", "e2e", "room-client.mjs")
    result = subprocess.run(
        ["node", script, mode, s.server_url, room, token, *args],
        capture_output=True,
        text=True,
        cwd=s.source_dir,
        timeout=NETWORK_TIMEOUT,
    )
    events = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    if result.returncode != 0 or any(event.get("event") == "error" for event in events):
        raise StepFailed(f"room-client {mode} {room} failed: {result.stdout}{result.stderr}")
    return events


def put_files(s, token, room, files):
    """Writes files into a project's room as another computer of the account would, and leaves."""
    room_client(s, "raw", room, json.dumps(sorted(files.items())), token=token)


def room_keys(s, room):
    """The file paths the server's copy of a room holds."""
    (event,) = [e for e in room_client(s, "writers", room) if e.get("event") == "writers"]
    return set(event["writers"])


@test
def first_launch_walks_to_the_main_window(s):
    app = s.start_app()
    window = app.window()
    with s.step("a first launch shows the welcome: title, tagline, three features and Get Started"):
        wait_labels(s, window, WELCOME_TEXTS)
        s.find(window, BUTTON_ROLES, GET_STARTED)
    s.screenshot("onboarding welcome")
    with s.step("Get Started leads to the sign-in form with a way to skip"):
        press(s, window, GET_STARTED)
        wait_until(lambda: sign_in_form_shown(s, window), UI_TIMEOUT, "the sign-in form")
        s.find(window, BUTTON_ROLES, SKIP_FOR_NOW)
    s.screenshot("onboarding sign-in")
    with s.step("creating an account on an empty server leads to the completion, signed in"):
        fill_account_form(s, window, "Ada", "ada@example.com", "correct horse")
        s.screenshot("onboarding create account")
        submit(s, window, CREATE_ACCOUNT)
        wait_labels(s, window, SIGNED_IN_DONE, timeout=NETWORK_TIMEOUT)
        s.find(window, BUTTON_ROLES, OPEN_VELKARI)
    s.screenshot("onboarding completion")
    with s.step("Open Velkari shows the main window, whose settings name the new account"):
        press(s, window, OPEN_VELKARI)
        wait_until(lambda: main_route_shown(s, window, "Ada"), UI_TIMEOUT, "the main window naming Ada")
        if any(text in s.texts(window) for text in WELCOME_TEXTS[:1] + SIGNED_IN_DONE[:1]):
            raise StepFailed("a first-run screen is still shown")
    s.screenshot("main window after onboarding")


@test
def returning_user_reconnects_projects_on_a_new_machine(s):
    email = "grace@example.com"
    found_room, new_room = "proj-found-7f3a", "proj-new-91c2"
    downloads = os.path.join(s.home, "Downloads")
    found_folder = os.path.join(downloads, "Thesis")
    new_folder = os.path.join(downloads, "Band Posters")
    with s.step("the account has two projects on the server, with files put there by another computer"):
        token = account_token(s, email)
        create_server_project(s, token, found_room, "Thesis")
        create_server_project(s, token, new_room, "Band Posters")
        put_files(s, token, found_room, {"chapter1.md": "It was a dark and stormy night."})
        put_files(s, token, new_room, {"poster.txt": "Saturday, 9 pm", "notes/list.txt": "drums, bass"})
    with s.step("this new computer already holds one project's folder in the default sync folder"):
        os.makedirs(found_folder)
        with open(os.path.join(found_folder, "outline.md"), "w", encoding="utf-8") as file:
            file.write("1. Intro\n")

    app = s.start_app()
    window = app.window()
    with s.step("signing in on the onboarding's sign-in step leads to the reconnect step"):
        press(s, window, GET_STARTED)
        wait_until(lambda: sign_in_form_shown(s, window), UI_TIMEOUT, "the sign-in form")
        choose_mode(s, window, SIGN_IN)
        s.type_into(fields(s, window)[EMAIL], email)
        s.type_into(fields(s, window)[PASSWORD], HOOK_PASSWORD)
        submit(s, window, SIGN_IN)
        wait_labels(s, window, [WELCOME_BACK, "We found 2 projects on your account."], timeout=NETWORK_TIMEOUT)
    with s.step("the cards say Found for the folder on disk and New for the other, both owned, both selected"):
        wait_labels(
            s,
            window,
            ["Sync to:", "~/Downloads", "Thesis", "Band Posters", "Found: ~/Downloads/Thesis",
             "New: ~/Downloads/Band Posters"],
        )
        owners = [node for node in s.a11y.find_all(window, "label") if node.name == "Owner"]
        if len(owners) != 2:
            raise StepFailed(f"{len(owners)} cards say Owner; the account owns both projects")
        for name in ("Thesis", "Band Posters"):
            (check,) = s.a11y.find_all(window, "check box", name)
            if not check.getState().contains(s.a11y.pyatspi.STATE_CHECKED):
                raise StepFailed(f"the card of {name!r} is not selected")
        if os.path.exists(new_folder):
            raise StepFailed("the new folder was made before the person confirmed")
    s.screenshot("onboarding reconnect")
    with s.step("Confirm and Sync leads to the completion, and Open Velkari to the main window listing both"):
        press(s, window, CONFIRM_AND_SYNC)
        wait_labels(s, window, SIGNED_IN_DONE)
        s.screenshot("onboarding completion after reconnect")
        press(s, window, OPEN_VELKARI)
        wait_until(lambda: project_rows(s, window) == {"Thesis", "Band Posters"}, UI_TIMEOUT, "both projects listed")
    s.screenshot("main window with both projects")
    with s.step("the server's files arrive in both folders, and the folder's own file is kept"):
        expected = {
            os.path.join(found_folder, "chapter1.md"): "It was a dark and stormy night.",
            os.path.join(found_folder, "outline.md"): "1. Intro\n",
            os.path.join(new_folder, "poster.txt"): "Saturday, 9 pm",
            os.path.join(new_folder, "notes", "list.txt"): "drums, bass",
        }
        wait_until(
            lambda: all(file_text(path) == text for path, text in expected.items()),
            NETWORK_TIMEOUT,
            "the files on disk: " + ", ".join(expected),
        )
    with s.step("the file that was only on this computer reaches the server"):
        wait_until(lambda: "outline.md" in room_keys(s, found_room), NETWORK_TIMEOUT, "outline.md in the room")
    with s.step("after a restart the main window lists both projects at once, and they keep syncing"):
        quit_app(s, app, "shortcut")
        again = s.start_app()
        window = again.window()
        wait_until(lambda: project_rows(s, window) == {"Thesis", "Band Posters"}, NETWORK_TIMEOUT, "both projects")
        if buttons(s, window, GET_STARTED) or sign_in_form_shown(s, window):
            raise StepFailed("the first-run flow or the sign-in form came back after a restart")
        put_files(s, account_token(s, email), new_room, {"poster.txt": "Sunday, 8 pm"})
        wait_until(
            lambda: file_text(os.path.join(new_folder, "poster.txt")) == "Sunday, 8 pm",
            NETWORK_TIMEOUT,
            "the changed poster.txt on disk",
        )


def autostart_entry(s):
    return os.path.join(s.xdg["XDG_CONFIG_HOME"], "autostart", "velkari.desktop")


def autostart_runs(s):
    """Whether a desktop of the XDG autostart convention would start the app at login."""
    path = autostart_entry(s)
    if not os.path.exists(path):
        return False
    entry = configparser.ConfigParser(interpolation=None, strict=False)
    entry.optionxform = str
    entry.read(path, encoding="utf-8")
    if "Desktop Entry" not in entry:
        raise StepFailed(f"{path} has no [Desktop Entry] group")
    group = entry["Desktop Entry"]
    if group.get("Hidden", "false").strip() == "true":
        return False
    if group.get("Type") != "Application" or s.binary not in group.get("Exec", ""):
        raise StepFailed(f"{path} does not start {s.binary}: {dict(group)}")
    return True


def launch_switch(s, window):
    return s.find(window, SWITCH_ROLES, LAUNCH_AT_LOGIN)


def stored_default_folder(s):
    """Whether the app's settings file holds a chosen default sync folder."""
    text = file_text(os.path.join(s.xdg["XDG_CONFIG_HOME"], "Velkari", "Velkari.conf")) or ""
    return "defaultSyncFolderBookmark" in text


def choose_folder_in_dialog(s, app, title, path):
    """Answers the desktop's folder dialog by typing the folder's path, as a person can."""
    dialog = app.window(title)
    field = wait_until(
        lambda: [n for n in s.a11y.find_all(dialog, ("text", "entry")) if s.a11y.showing(n)][-1],
        UI_TIMEOUT,
        "the dialog's folder field",
    )
    s.type_into(field, path)
    s.key("Return")
    wait_until(lambda: not s.x_windows(app.pid, title), UI_TIMEOUT, f"the dialog {title!r} to close")


@test
def settings_launch_at_login_default_folder_and_account_deletion(s):
    email, password = "linus@example.com", "correct horse"
    app = s.start_app()
    window = app.window()
    with s.step("a new account's settings: launch at login is off, the default folder is Downloads"):
        create_account(s, window, first_name="Linus", email=email, password=password)
        open_settings(s, window)
        wait_labels(s, window, ["Linus", LAUNCH_AT_LOGIN, "Default Sync Folder", "~/Downloads", "Danger Zone"])
        if launch_switch(s, window).getState().contains(s.a11y.pyatspi.STATE_CHECKED) or autostart_runs(s):
            raise StepFailed("launch at login is on in a new home folder")
        if buttons(s, window, RESET_FOLDER):
            raise StepFailed("Reset to Default is offered while no folder was chosen")
    s.screenshot("settings page")

    with s.step("turning launch at login on writes the autostart entry"):
        s.click(launch_switch(s, window))
        wait_until(lambda: autostart_runs(s), UI_TIMEOUT, "an autostart entry that runs the app")
    with s.step("turning it off again means the app no longer starts at login"):
        s.click(launch_switch(s, window))
        wait_until(lambda: not autostart_runs(s), UI_TIMEOUT, "the autostart entry to be gone or hidden")

    chosen = os.path.join(s.home, "Sync Here")
    os.makedirs(chosen)
    with s.step("Change... stores the folder chosen in the dialog and offers Reset to Default"):
        press(s, window, CHANGE_FOLDER)
        choose_folder_in_dialog(s, app, "Choose Default Sync Folder", chosen)
        wait_until(lambda: label_shown(s, window, "~/Sync Here"), UI_TIMEOUT, "the chosen folder shown")
        s.find(window, BUTTON_ROLES, RESET_FOLDER)
        if not stored_default_folder(s):
            raise StepFailed("the chosen folder was not stored")
    s.screenshot("settings with a chosen folder")
    with s.step("Reset to Default goes back to Downloads and the button goes away"):
        press(s, window, RESET_FOLDER)
        wait_until(lambda: label_shown(s, window, "~/Downloads"), UI_TIMEOUT, "Downloads shown again")
        s.absent(window, BUTTON_ROLES, RESET_FOLDER)
        if stored_default_folder(s):
            raise StepFailed("the chosen folder is still stored after the reset")

    with s.step("Delete Account... asks first; Cancel keeps the account"):
        press(s, window, DELETE_ACCOUNT_BUTTON)
        alert = app.window(DELETE_ACCOUNT_CONFIRM)
        wait_labels(s, alert, [DELETE_ACCOUNT_WARNING])
        s.screenshot("delete account confirmation")
        press(s, alert, "Cancel")
        wait_until(lambda: not s.x_windows(app.pid, DELETE_ACCOUNT_CONFIRM), UI_TIMEOUT, "the alert to close")
        s.find(window, BUTTON_ROLES, DELETE_ACCOUNT_BUTTON)
        if sign_in_error(s, email) is not None:
            raise StepFailed("the sign-in service does not know the account after Cancel")
    with s.step("the alert opens on Cancel, so Return keeps the account too"):
        press(s, window, DELETE_ACCOUNT_BUTTON)
        alert = app.window(DELETE_ACCOUNT_CONFIRM)
        cancel = s.find(alert, BUTTON_ROLES, "Cancel")
        wait_until(lambda: s.focused(cancel), UI_TIMEOUT, "the focus on Cancel")
        s.key("Return")
        wait_until(lambda: not s.x_windows(app.pid, DELETE_ACCOUNT_CONFIRM), UI_TIMEOUT, "the alert to close")
        s.find(window, BUTTON_ROLES, DELETE_ACCOUNT_BUTTON)
        if sign_in_error(s, email) is not None:
            raise StepFailed("the sign-in service does not know the account after Return")
    with s.step("confirming the deletion ends at the sign-in form"):
        press(s, window, DELETE_ACCOUNT_BUTTON)
        alert = app.window(DELETE_ACCOUNT_CONFIRM)
        press(s, alert, DELETE_ACCOUNT_CONFIRM)
        wait_until(lambda: sign_in_form_shown(s, window), NETWORK_TIMEOUT, "the sign-in form")
    s.screenshot("signed out after deleting the account")
    with s.step("the account is gone on the server: the sign-in service no longer knows the address"):
        code = sign_in_error(s, email)
        if code != "form_identifier_not_found":
            raise StepFailed(f"a sign-in with the deleted account's address answered {code!r}")


if __name__ == "__main__":
    sys.exit(app_test.main(TESTS))
