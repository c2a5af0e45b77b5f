#!/usr/bin/python3
"""End-to-end tests of the main window's controls as a keyboard user and a screen reader work them: what a control
shows after an accessible action or a key is what the app does, and the sidebar still answers after a sheet closes.

Usage: controls_test.py --app PATH --source DIR --artifacts DIR TEST
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import app_test  # noqa: E402
from app_test import BUTTON_ROLES, FIELD_ROLES, LIST_ITEM_ROLES, create_account  # noqa: E402
from main_window_test import (  # noqa: E402
    ADD_PROJECT,
    ALPHA_FILES,
    CONNECTED,
    CHOOSE_SAVE_LOCATION,
    CREATE_NEW,
    PROJECT_NAME,
    REMOVE,
    add_existing_folder,
    answer_file_dialog,
    make_folder,
    open_add_sheet,
    press,
    remove_through_sheet,
    row,
    wait_badge,
)
from velkari_ui import NETWORK_TIMEOUT, UI_TIMEOUT, StepFailed, wait_until  # noqa: E402

TESTS = {}


def test(function):
    TESTS[function.__name__] = function
    return function


ADD_EXISTING = "Add Existing"
DROP_ZONE = "Drop a folder here"
SYNC = "Sync"
NO_SELECTION = "No Project Selected"


def action(s, node, name):
    """Runs the accessible action `name` of `node`, as a screen reader does."""
    actions = node.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    if name not in names:
        raise StepFailed(f"{node.name!r} offers {names}, not {name!r}")
    actions.doAction(names.index(name))


def shows(s, root, role, name):
    return bool(s.a11y.find_all(root, role, name))


def checked(s, node):
    return node.getState().contains(s.a11y.pyatspi.STATE_CHECKED)


def sheet_shows_mode(s, sheet, mode):
    """Whether the add sheet's tab list says `mode` (it is named after its current tab) and its content is that
    mode's: the drop zone or the name field."""
    tab = s.a11y.find_all(sheet, "page tab list", mode)
    if mode == CREATE_NEW:
        content = shows(s, sheet, FIELD_ROLES, PROJECT_NAME) and not shows(s, sheet, None, DROP_ZONE)
    else:
        content = shows(s, sheet, None, DROP_ZONE) and not shows(s, sheet, FIELD_ROLES, PROJECT_NAME)
    return bool(tab) and content


def context_menu_opens(s, app, node):
    """Right-clicks `node` and answers whether a popup menu came up (it is outside the accessibility tree: it is
    seen as a new window of the app)."""
    x, y = s.centre(node)
    before = set(s.x_window_ids(app.pid))
    s.xdotool("mousemove", "--sync", str(x), str(y), "click", "3")
    try:
        wait_until(lambda: set(s.x_window_ids(app.pid)) - before, 10, "the context menu")
        return True
    except StepFailed:
        return False


def signed_in_with_alpha(s):
    alpha = make_folder(s, "Alpha", ALPHA_FILES)
    app = s.start_app()
    window = app.window()
    with s.step("create an account and add a folder"):
        create_account(s, window, first_name="Ada", email="ada@example.com")
        add_existing_folder(s, app, window, alpha, len(ALPHA_FILES))
        wait_badge(s, window, "Alpha", CONNECTED)
    return app, window


@test
def tabs_and_the_sync_switch_follow_keys_and_screen_reader_actions(s):
    app, window = signed_in_with_alpha(s)

    with s.step("the add sheet's tabs, pressed by a screen reader, change what the sheet shows"):
        sheet = open_add_sheet(s, app, window)
        action(s, s.find(sheet, "page tab", CREATE_NEW), "Press")
        wait_until(lambda: sheet_shows_mode(s, sheet, CREATE_NEW), UI_TIMEOUT, "the Create New content")
        s.screenshot("create new by a screen reader")
        action(s, s.find(sheet, "page tab", ADD_EXISTING), "Press")
        wait_until(lambda: sheet_shows_mode(s, sheet, ADD_EXISTING), UI_TIMEOUT, "the Add Existing content")
    with s.step("the arrow keys on the focused tab bar do the same"):
        tab_bar = s.find(sheet, "page tab list")
        action(s, tab_bar, "SetFocus")
        wait_until(lambda: s.focused(tab_bar), UI_TIMEOUT, "focus on the tabs")
        s.key("Right")
        wait_until(lambda: sheet_shows_mode(s, sheet, CREATE_NEW), UI_TIMEOUT, "the Create New content by a key")
        s.key("Left")
        wait_until(lambda: sheet_shows_mode(s, sheet, ADD_EXISTING), UI_TIMEOUT, "the Add Existing content by a key")
        s.key("Escape")
        wait_until(lambda: not s.x_windows(app.pid, ADD_PROJECT), UI_TIMEOUT, "the add sheet to close")

    with s.step("the Sync switch, toggled by a screen reader, stops the room and starts it again"):
        s.click(row(s, window, "Alpha"))
        switch = s.find(window, ("toggle button", "check box", "push button"), SYNC)
        wait_until(lambda: checked(s, switch), UI_TIMEOUT, "the Sync switch to show on")
        action(s, switch, "Toggle")
        wait_until(lambda: not checked(s, switch), UI_TIMEOUT, "the Sync switch to show off")
        wait_until(lambda: row(s, window, "Alpha", timeout=0).description != CONNECTED, NETWORK_TIMEOUT,
                   "the room to stop")
        s.screenshot("sync switched off by a screen reader")
        action(s, switch, "Toggle")
        wait_until(lambda: checked(s, switch), UI_TIMEOUT, "the Sync switch to show on again")
        wait_badge(s, window, "Alpha", CONNECTED)
    with s.step("the space bar on the focused switch does the same"):
        action(s, switch, "SetFocus")
        wait_until(lambda: s.focused(switch), UI_TIMEOUT, "focus on the Sync switch")
        s.key("space")
        wait_until(lambda: not checked(s, switch), UI_TIMEOUT, "the Sync switch to show off by a key")
        wait_until(lambda: row(s, window, "Alpha", timeout=0).description != CONNECTED, NETWORK_TIMEOUT,
                   "the room to stop by a key")


@test
def the_sidebar_answers_the_first_right_click_after_a_sheet_closes(s):
    app, window = signed_in_with_alpha(s)
    for attempt in (1, 2):
        with s.step(f"after the add sheet is closed with Escape, a right-click opens the row's menu ({attempt})"):
            open_add_sheet(s, app, window)
            s.key("Escape")
            wait_until(lambda: not s.x_windows(app.pid, ADD_PROJECT), UI_TIMEOUT, "the add sheet to close")
            if not context_menu_opens(s, app, row(s, window, "Alpha")):
                raise StepFailed("the first right-click after the sheet closed opened no menu")
            s.screenshot(f"row menu after the sheet closed {attempt}")
            s.key("Escape")
            wait_until(lambda: len(s.x_window_ids(app.pid)) <= 1 or not s.a11y.find_all(window, None, REMOVE),
                       UI_TIMEOUT, "the menu to close")

    with s.step("after the remove sheet is closed with Return, a right-click opens the row's menu"):
        s.activate(app)
        if not context_menu_opens(s, app, row(s, window, "Alpha")):
            raise StepFailed("the row's menu did not open")
        s.key("Down", "Return")
        app.window('Delete "Alpha"?')
        s.screenshot("remove sheet opened from the menu")
        # The sheet opens on Cancel: Return cancels, as Escape does.
        s.key("Return")
        wait_until(lambda: not s.x_windows(app.pid, 'Delete "Alpha"?'), UI_TIMEOUT, "the sheet to close")
        before = set(s.x_window_ids(app.pid))
        if not context_menu_opens(s, app, row(s, window, "Alpha")):
            raise StepFailed("the first right-click after the sheet closed with Return opened no menu")
        s.screenshot("row menu after the sheet closed with Return")
        s.key("Escape")
        wait_until(lambda: set(s.x_window_ids(app.pid)) <= before, UI_TIMEOUT, "the menu to close")

    with s.step("a second project below the first"):
        sheet = open_add_sheet(s, app, window)
        press(s, s.find(sheet, BUTTON_ROLES, CREATE_NEW))
        s.type_into(s.find(sheet, FIELD_ROLES, PROJECT_NAME), "Beta")
        press(s, s.find(sheet, BUTTON_ROLES, CHOOSE_SAVE_LOCATION))
        answer_file_dialog(s, app, CHOOSE_SAVE_LOCATION, os.path.join(s.home, "Music", "Beta"), "Save")
        wait_until(lambda: not s.x_windows(app.pid, ADD_PROJECT), UI_TIMEOUT, "the add sheet to close")
        row(s, window, "Beta")
    with s.step("removing the selected project shows no project, not the one in the next row"):
        s.click(row(s, window, "Alpha"))
        wait_until(lambda: shows(s, window, None, 'Delete Project') and "Alpha" in s.texts(window), UI_TIMEOUT,
                   "Alpha's detail")
        remove_through_sheet(s, app, window, "Alpha", 'Delete "Alpha"?', "Delete Project")
        s.find(window, None, NO_SELECTION)
        selected = [node for node in s.a11y.find_all(s.find(window, "list", "Projects"), LIST_ITEM_ROLES)
                    if node.getState().contains(s.a11y.pyatspi.STATE_SELECTED)]
        if selected:
            raise StepFailed(f"the sidebar selected {[node.name for node in selected]} after the removal")
        s.screenshot("no project selected after the removal")


if __name__ == "__main__":
    sys.exit(app_test.main(TESTS))
