#!/usr/bin/python3
"""End-to-end tests of two people using the velkari app one after the other on one computer, each test in its own
private desktop (see velkari_ui.py): whatever the first one typed, selected or started is gone for the second.

Usage: session_test.py --app PATH --source DIR --artifacts DIR TEST
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The modules imported below live in the source tree, which a test run leaves as it found it.
sys.dont_write_bytecode = True

import app_test  # noqa: E402
from app_test import (  # noqa: E402
    BUTTON_ROLES,
    EMAIL,
    FIELD_ROLES,
    PASSWORD,
    SIGN_IN,
    SIGN_OUT,
    buttons,
    create_account,
    enabled,
    fields,
    open_settings,
    sign_in_form_shown,
    submit_button,
    submit,
)
from main_window_test import (  # noqa: E402
    ALPHA_FILES,
    TEST_PASSWORD,
    add_existing_folder,
    make_folder,
    press,
    row,
    wait_owned_project,
)
from velkari_ui import NETWORK_TIMEOUT, UI_TIMEOUT, StepFailed, wait_until  # noqa: E402

TESTS = {}


def test(function):
    TESTS[function.__name__] = function
    return function


NO_PROJECT_SELECTED = "No Project Selected"
DELETE_PROJECT = "Delete Project"
DELETE_ACCOUNT_BUTTON = "Delete Account..."
DELETE_ACCOUNT_CONFIRM = "Delete Account"


def scroll_into_view(s, window, node):
    """Turns the mouse wheel over the window until `node` lies inside it, as a person scrolls to a button below."""
    frame = window.queryComponent().getExtents(s.a11y.pyatspi.DESKTOP_COORDS)
    inside = frame.y + frame.height - 10

    def shown():
        extents = node.queryComponent().getExtents(s.a11y.pyatspi.DESKTOP_COORDS)
        if extents.height > 0 and extents.y + extents.height <= inside:
            return True
        s.xdotool("mousemove", "--sync", str(frame.x + frame.width * 2 // 3), str(frame.y + frame.height // 2))
        s.xdotool("click", "5")
        return False

    wait_until(shown, UI_TIMEOUT, f"{node.name!r} scrolled into view")


def traces(s, app, marks):
    """Every element of the app, shown or not, whose name or description holds one of `marks`."""
    found = []
    for node in s.a11y.walk(app.accessible(), only_showing=False):
        try:
            text = f"{node.name}\n{node.description}"
            role = s.a11y.role(node)
        except Exception:
            continue  # gone since the walk reached it
        if any(mark in text for mark in marks):
            found.append(f"[{role}] {node.name!r} {node.description!r}")
    return found


def sign_in_submit(s, window):
    """The form's submit button (see submit_button)."""
    return submit_button(s, window, SIGN_IN)


def field_text(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


@test
def the_next_person_finds_nothing_of_the_last(s):
    ada, bob = "ada@example.com", "bob@example.com"
    alpha = make_folder(s, "Alpha", ALPHA_FILES)
    app = s.start_app()
    window = app.window()
    with s.step("Ada creates an account, adds a folder and leaves its project selected"):
        create_account(s, window, first_name="Ada", email=ada)
        add_existing_folder(s, app, window, alpha, len(ALPHA_FILES))
        room = wait_owned_project(s, ada, "Alpha")["id"]
        s.click(row(s, window, "Alpha"))
        s.find(window, BUTTON_ROLES, DELETE_PROJECT)
        s.find(window, "label", room)
    s.screenshot("ada's project selected")
    with s.step("Ada deletes her account in the settings, which signs her out"):
        open_settings(s, window)
        delete_account = s.find(window, BUTTON_ROLES, DELETE_ACCOUNT_BUTTON)
        scroll_into_view(s, window, delete_account)
        press(s, delete_account)
        alert = app.window(DELETE_ACCOUNT_CONFIRM)
        press(s, s.find(alert, BUTTON_ROLES, DELETE_ACCOUNT_CONFIRM))
        wait_until(lambda: sign_in_form_shown(s, window), NETWORK_TIMEOUT, "the sign-in form")

    s.account(bob)  # the server's test control makes the account, with the test password
    with s.step("Bob signs in and the window opens on no selection"):
        s.type_into(fields(s, window)[EMAIL], bob)
        s.type_into(fields(s, window)[PASSWORD], TEST_PASSWORD)
        submit(s, window, SIGN_IN)
        wait_until(
            lambda: not sign_in_form_shown(s, window) and s.a11y.find_all(window, "label", NO_PROJECT_SELECTED),
            NETWORK_TIMEOUT,
            f"the main window with {NO_PROJECT_SELECTED!r}",
        )
    s.screenshot("bob's main window")
    with s.step("nothing of Ada's project is anywhere in the app, shown or hidden"):
        left = traces(s, app, ("Alpha", room, alpha))
        if left:
            raise StepFailed("Ada's project is still in the app:\n" + "\n".join(left))
        if buttons(s, window, DELETE_PROJECT):
            raise StepFailed(f"{DELETE_PROJECT!r} is offered to Bob")
    with s.step("Bob's settings offer the account deletion ready to use, not Ada's one under way"):
        open_settings(s, window)
        delete = s.find(window, BUTTON_ROLES, DELETE_ACCOUNT_BUTTON)
        wait_until(lambda: enabled(s, delete), UI_TIMEOUT, f"{DELETE_ACCOUNT_BUTTON!r} to be enabled")
    s.screenshot("bob's settings")

    with s.step("Bob signs out: the sign-in form is empty and cannot send"):
        s.click_element(window, BUTTON_ROLES, SIGN_OUT)
        wait_until(lambda: sign_in_form_shown(s, window), NETWORK_TIMEOUT, "the sign-in form")
        shown = {name: field_text(node) for name, node in fields(s, window).items()}
        if any(shown.values()):
            raise StepFailed(f"the sign-in form still holds {shown}")
        if enabled(s, sign_in_submit(s, window)):
            raise StepFailed("Sign In is enabled on an empty form")
        if any(bob in text for text in s.texts(window)):
            raise StepFailed("the window still names Bob")
        if s.a11y.find_all(window, FIELD_ROLES, "First Name"):
            raise StepFailed("the form is not in its sign-in mode")
    s.screenshot("empty sign-in form after bob")


if __name__ == "__main__":
    sys.exit(app_test.main(TESTS))
