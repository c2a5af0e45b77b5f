#!/usr/bin/python3
"""End-to-end tests of the velkari app, each run in its own private desktop (see velkari_ui.py).

Usage: app_test.py --app PATH [--peer PATH] --source DIR --artifacts DIR TEST
"""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from velkari_ui import NETWORK_TIMEOUT, UI_TIMEOUT, Session, StepFailed, retry_until, wait_until  # noqa: E402
from velkari_ui import _exited  # noqa: E402  (looks without reaping)

TESTS = {}


def test(function):
    TESTS[function.__name__] = function
    return function


# What a person reads on the screens these tests pass through.
EMAIL = "Email"
PASSWORD = "Password"
FIRST_NAME = "First Name"
SIGN_IN = "Sign In"
CREATE_ACCOUNT = "Create Account"
SIGN_OUT = "Sign Out"
APP_MENU = "Velkari"
QUIT = "Quit Velkari"
TOO_SHORT = "Password is too short. Use at least 8 characters."
# The line the app prints once it has read the stored session.
LOADED = "Clerk loaded successfully"
# Buttons that lead on through first-run screens before the sign-in form and before the main content.
ONWARD_TO_SIGN_IN = ("Get Started",)
ONWARD_TO_MAIN = ("Skip", "Skip for now", "Continue", "Open Velkari")

FIELD_ROLES = ("text", "entry", "password text")
BUTTON_ROLES = ("push button", "page tab", "toggle button")
LIST_ITEM_ROLES = ("list item",)
# The sidebar entry that opens the settings, where the account is shown and signed out.
SETTINGS = "Settings"


def fields(s, window):
    return {node.name: node for node in s.a11y.find_all(window, FIELD_ROLES) if node.name}


def buttons(s, window, name):
    return s.a11y.find_all(window, BUTTON_ROLES, name)


def sign_in_form_shown(s, window):
    return EMAIL in fields(s, window) and PASSWORD in fields(s, window)


def reach_sign_in_form(s, window):
    """Follows what a first start shows until the e-mail and password fields are on screen."""

    def look():
        if sign_in_form_shown(s, window):
            return True
        onward = onward_buttons(s, window, ONWARD_TO_SIGN_IN)
        if onward:
            s.click(onward[0])
        return False

    wait_until(look, UI_TIMEOUT, "the sign-in form")


def choose_mode(s, window, mode):
    """Clicks the tab of a mode (the topmost control with its name) until the form is in that mode: its submit button
    below then carries the name too. A click on a form still settling into place can miss the tab."""

    def click_tab():
        tab = min(buttons(s, window, mode), key=lambda node: s.centre(node)[1], default=None)
        if tab is not None:
            s.click(tab)

    retry_until(click_tab, lambda: len(buttons(s, window, mode)) >= 2, UI_TIMEOUT, f"the form in {mode!r} mode", every=2)


def submit_button(s, window, mode):
    """The form's submit button: the lower of the two controls named after the mode (its tab above carries the name
    too). Both are waited for: the submit button takes the mode's name only once the form has switched to the mode,
    and until then the lowest control of that name is the tab."""

    def lower():
        found = buttons(s, window, mode)
        return max(found, key=lambda node: s.centre(node)[1]) if len(found) >= 2 else None

    return wait_until(lower, UI_TIMEOUT, f"the {mode!r} button")


def submit(s, window, mode):
    """Presses the submit button of the form."""
    button = submit_button(s, window, mode)
    wait_until(lambda: enabled(s, button), UI_TIMEOUT, f"the {mode!r} button to be enabled")
    s.click(button)


def enabled(s, node):
    return node.getState().contains(s.a11y.pyatspi.STATE_ENABLED)


def fill_account_form(s, window, first_name, email, password):
    choose_mode(s, window, CREATE_ACCOUNT)
    wait_until(lambda: FIRST_NAME in fields(s, window), UI_TIMEOUT, "the First Name field")
    for name, text in ((FIRST_NAME, first_name), (EMAIL, email), (PASSWORD, password)):
        s.type_into(fields(s, window)[name], text)


def onward_buttons(s, window, labels):
    return [node for label in labels for node in buttons(s, window, label)]


def open_settings(s, window):
    """Selects the sidebar's "Settings" entry; answers whether there was one."""
    entries = s.a11y.find_all(window, LIST_ITEM_ROLES, SETTINGS)
    if entries:
        s.click(entries[0])
    return bool(entries)


def main_route_shown(s, window, person):
    """The main content: its settings name the signed-in person (by first name), with no sign-in form and no
    first-run screen (which may name the person too) leading on."""
    if sign_in_form_shown(s, window) or onward_buttons(s, window, ONWARD_TO_SIGN_IN + ONWARD_TO_MAIN):
        return False
    if any(person in text for text in s.texts(window)):
        return True
    # The account is shown in the settings; the next look finds it there.
    open_settings(s, window)
    return False


def reach_main(s, window, person):
    """Follows what the app shows after signing in (first-run screens lead on) until the main content is shown."""

    def look():
        if sign_in_form_shown(s, window) and not any(person in text for text in s.texts(window)):
            return False  # the account is still being made
        onward = onward_buttons(s, window, ONWARD_TO_MAIN)
        if onward:
            s.click(onward[0])
            return False
        return main_route_shown(s, window, person)

    wait_until(look, NETWORK_TIMEOUT, f"the main content naming {person!r}")


def create_account(s, window, first_name="Ada", email="ada@example.com", password="correct horse"):
    reach_sign_in_form(s, window)
    fill_account_form(s, window, first_name, email, password)
    submit(s, window, CREATE_ACCOUNT)
    reach_main(s, window, first_name)


def quit_app(s, app, through):
    """Quits through the menu bar's "Quit Velkari" or its shortcut, and expects a clean exit."""
    window = app.window()
    s.activate(app)
    if through == "shortcut":
        s.key("ctrl+q")
    else:
        menu = s.find(window, "menu item", APP_MENU)
        s.click(menu)
        s.click_element(menu, "menu item", QUIT)
    code = app.wait_exit()
    if code != 0:
        raise StepFailed(f"velkari exited with status {code} after Quit")


@test
def main_window_appears(s):
    app = s.start_app()
    with s.step("a window titled Velkari appears"):
        window = app.window("Velkari")
    with s.step("the window has a size on screen"):
        x, y = s.centre(window)
        if not (0 < x < 1280 and 0 < y < 800):
            raise StepFailed(f"the window's centre {x},{y} is off the screen")
    s.screenshot("main window")


@test
def fresh_start_shows_sign_in(s):
    app = s.start_app()
    window = app.window()
    with s.step("a first start leads to the sign-in form"):
        reach_sign_in_form(s, window)
    with s.step("the form offers both modes with sign-in chosen"):
        for label in (SIGN_IN, CREATE_ACCOUNT):
            if not buttons(s, window, label):
                raise StepFailed(f"no control named {label!r}")
        if FIRST_NAME in fields(s, window):
            raise StepFailed("the sign-in mode shows the First Name field")
    s.screenshot("sign-in form")


@test
def short_password_is_refused(s):
    app = s.start_app()
    window = app.window()
    with s.step("an account with a seven-character password is refused with the service's rule"):
        reach_sign_in_form(s, window)
        fill_account_form(s, window, "Ada", "ada@example.com", "1234567")
        submit(s, window, CREATE_ACCOUNT)
        s.find(window, "label", TOO_SHORT, timeout=NETWORK_TIMEOUT)
    s.screenshot("password too short")
    with s.step("the form stays, with what was typed, ready for another try"):
        if not sign_in_form_shown(s, window):
            raise StepFailed("the sign-in form is gone")
        email = fields(s, window)[EMAIL].queryText()
        typed = email.getText(0, email.characterCount)
        if typed != "ada@example.com":
            raise StepFailed(f"the Email field holds {typed!r}")
        wait_until(lambda: enabled(s, buttons(s, window, CREATE_ACCOUNT)[-1]), UI_TIMEOUT, "the button enabled")


@test
def new_account_reaches_main_and_stays_signed_in(s):
    app = s.start_app()
    window = app.window()
    with s.step("creating an account leads to the main content"):
        create_account(s, window, first_name="Grace", email="grace@example.com")
    s.screenshot("main content after creating an account")
    with s.step("Quit Velkari's shortcut ends the app cleanly"):
        quit_app(s, app, "shortcut")
    again = s.start_app()
    with s.step("a new start is signed in at once"):
        window = again.window()

        def main_without_sign_in():
            if sign_in_form_shown(s, window):
                raise StepFailed("the sign-in form was shown to a signed-in person")
            return main_route_shown(s, window, "Grace")

        wait_until(main_without_sign_in, NETWORK_TIMEOUT, "the main content")
    s.screenshot("signed in after a restart")


@test
def sign_out_stays_signed_out(s):
    app = s.start_app()
    window = app.window()
    with s.step("create an account"):
        create_account(s, window, first_name="Linus", email="linus@example.com")
    with s.step("signing out returns to the sign-in form"):
        open_settings(s, window)
        s.click_element(window, BUTTON_ROLES, SIGN_OUT)
        wait_until(lambda: sign_in_form_shown(s, window), NETWORK_TIMEOUT, "the sign-in form")
    s.screenshot("signed out")
    with s.step("Quit Velkari in the menu ends the app cleanly"):
        quit_app(s, app, "menu")
    again = s.start_app()
    with s.step("a new start shows the sign-in form, not the main content"):
        window = again.window()
        # Once the stored session (if any) has been read, the route is final.
        wait_until(lambda: LOADED in again.output(), NETWORK_TIMEOUT, "the sign-in state to be loaded")
        wait_until(lambda: sign_in_form_shown(s, window), NETWORK_TIMEOUT, "the sign-in form")
        if any("Linus" in text for text in s.texts(window)):
            raise StepFailed("the window still names the signed-out user")


@test
def second_launch_raises_first(s):
    first = s.start_app()
    first.window()
    (x_window,) = s.x_windows(first.pid, "Velkari")
    with s.step("minimise the window"):
        s.xdotool("windowminimize", x_window)
        wait_until(lambda: not s.x_windows(first.pid, "Velkari"), UI_TIMEOUT, "the window to be minimised")
    second = s.start_app()
    with s.step("a second launch exits at once with success"):
        code = second.wait_exit()
        if code != 0:
            raise StepFailed(f"the second launch exited with status {code}")
    with s.step("the first instance shows its window again, active"):
        wait_until(lambda: s.x_windows(first.pid, "Velkari"), UI_TIMEOUT, "the window shown again")
        wait_until(lambda: s.active_window() == x_window, UI_TIMEOUT, "the window to be active")
        first.check_alive()
    s.screenshot("raised by the second launch")


def write_garbage(path):
    with open(path, "wb") as file:
        file.write(b"these bytes are not a database\n" * 64)


@test
def closing_the_window_without_a_tray_quits(s):
    # The test's desktop has no system tray: nothing would be left to bring a hidden app back.
    app = s.start_app()
    window = app.window()
    with s.step("closing the window through the window manager ends the app cleanly"):
        reach_sign_in_form(s, window)

        def close():
            s.activate(app)
            s.key("alt+F4")

        retry_until(close, lambda: _exited(app.process, 0), UI_TIMEOUT, "the app to end")
        code = app.wait_exit()
        if code != 0:
            raise StepFailed(f"velkari exited with status {code} after its window was closed")


@test
def launch_after_a_crash_starts_anew(s):
    crashed = s.start_app()
    crashed.window()
    with s.step("the first instance dies without cleaning up"):
        crashed.process.kill()
        crashed.wait_exit()
    again = s.start_app()
    with s.step("the next launch does not hand over to the dead instance: it opens its own window"):
        reach_sign_in_form(s, again.window())
    third = s.start_app()
    with s.step("and a launch after that hands over to it"):
        code = third.wait_exit()
        if code != 0:
            raise StepFailed(f"the third launch exited with status {code}")
        again.check_alive()


STORE_FAULTS = {
    # name: how the store path is spoiled (the app runs as root in CI, so permissions cannot make it unreadable)
    "not-a-database": write_garbage,
    "a-folder": lambda path: os.makedirs(os.path.join(path, "inside")),
}


def snapshot(path):
    if os.path.isdir(path):
        return sorted(os.listdir(path))
    with open(path, "rb") as file:
        return file.read()


@test
def unreadable_store_warns(s):
    for case, spoil in STORE_FAULTS.items():
        os.makedirs(os.path.dirname(s.store_path), exist_ok=True)
        if os.path.isdir(s.store_path):
            shutil.rmtree(s.store_path)
        elif os.path.exists(s.store_path):
            os.remove(s.store_path)
        spoil(s.store_path)
        before = snapshot(s.store_path)
        app = s.start_app()
        window = app.window()
        with s.step(f"{case}: the window warns that the store could not be opened"):
            warning = wait_until(
                lambda: [t for t in s.texts(window) if s.store_path in t],
                UI_TIMEOUT,
                "a warning about the store",
            )
        s.screenshot(f"store warning {case}")
        with s.step(f"{case}: the app still works and leaves the file alone"):
            reach_sign_in_form(s, window)
            quit_app(s, app, "shortcut")
            if snapshot(s.store_path) != before:
                raise StepFailed(f"the store at {s.store_path} was changed; warning was {warning!r}")


@test
def no_display_is_a_clear_error(s):
    # As a person starts it from a text console: no display and no platform chosen.
    env = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "QT_QPA_PLATFORM": None}
    app = s.start_app(env=env)
    with s.step("without a display the app ends with a message naming the missing variables"):
        code = app.wait_exit()
        output = app.output()
        if code < 0 or "could not connect to display" in output:
            raise StepFailed(f"the app aborted inside Qt (status {code}) instead of saying what is missing")
        if code == 0 or "DISPLAY" not in output or "WAYLAND_DISPLAY" not in output:
            raise StepFailed(f"status {code}, output:\n{output}")


def main(tests=None):
    """Runs one test by name; other test files pass their own table of tests."""
    tests = TESTS if tests is None else tests
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--peer", help="velkari-peer, for tests with a second computer in the room")
    parser.add_argument("--source", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("test", choices=sorted(tests))
    options = parser.parse_args()
    with Session(options.test, options.app, options.source, options.artifacts, options.peer) as session:
        session.run(tests[options.test])
    return 0


if __name__ == "__main__":
    sys.exit(main())
