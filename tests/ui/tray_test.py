#!/usr/bin/python3
"""End-to-end tests of the tray icon, its popup and menu, and the mini status panel, with a real tray host.

Each test runs in its own private desktop (velkari_ui.py) with one of the two kinds of tray a Linux desktop offers:
`trayer`, an XEmbed tray that draws the icon and opens its menu on a right click, or a StatusNotifierWatcher on the
test's own session bus (status_notifier_watcher.py), through which the test reads the icon and its menu as a
desktop's panel would. Qt picks the kind once, when the app starts, so the host is up before the app.

Usage: tray_test.py --app PATH --source DIR --artifacts DIR TEST
"""

import ctypes
import os
import re
import subprocess
import sys

# The shared helpers are imported from the source tree, which a test run must leave as it found it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import app_test  # noqa: E402
from app_test import create_account  # noqa: E402
from velkari_ui import NETWORK_TIMEOUT, START_TIMEOUT, UI_TIMEOUT, StepFailed, retry_until, wait_until  # noqa: E402
from velkari_ui import _exited  # noqa: E402  (looks without reaping, so the helper's group stays safe to end)

TESTS = {}


def test(function):
    TESTS[function.__name__] = function
    return function


OPEN = "Open Velkari"
MINI_STATUS = "Show Mini Status"
QUIT = "Quit Velkari"
COMMANDS = [OPEN, MINI_STATUS, QUIT]
SCREEN = (1280, 800)
# The panel's top-right corner sits this far inside the screen's free area.
PANEL_INSET = 16
PANEL_WIDTH = 280
POPUP_WIDTH = 260


# The X display, asked directly where no command-line tool answers.


class Display:
    """A connection to the test's X server through libX11, for what xprop and xdotool cannot ask."""

    def __init__(self, name):
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XInternAtom.restype = ctypes.c_ulong
        self.x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x11.XGetSelectionOwner.restype = ctypes.c_ulong
        self.x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.handle = self.x11.XOpenDisplay(name.encode())
        if not self.handle:
            raise StepFailed(f"cannot open the display {name}")

    def selection_owner(self, selection):
        atom = self.x11.XInternAtom(self.handle, selection.encode(), 0)
        return self.x11.XGetSelectionOwner(self.handle, atom)

    def close(self):
        self.x11.XCloseDisplay(self.handle)


# The XEmbed tray: the tray manager owns this selection while it runs.
TRAY_SELECTION = "_NET_SYSTEM_TRAY_S0"


def x_tree(s, window="-root"):
    args = ["-root"] if window == "-root" else ["-id", window]
    result = subprocess.run(["xwininfo", *args, "-tree"], capture_output=True, text=True, env=s.base_env())
    return result.stdout


def x_properties(s, window):
    result = subprocess.run(["xprop", "-id", window], capture_output=True, text=True, env=s.base_env())
    return result.stdout


def window_type(s, window):
    match = re.search(r"^_NET_WM_WINDOW_TYPE\(ATOM\) = (\S+?)(,|$)", x_properties(s, window), re.M)
    return match.group(1) if match else None


def geometry(s, window):
    """The window's frame-less rectangle on the screen: x, y, width, height."""
    result = subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True, env=s.base_env()
    )
    values = dict(line.split("=", 1) for line in result.stdout.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def app_windows(s, app, kind):
    """The app's visible X windows of a window type (_NET_WM_WINDOW_TYPE_NORMAL for the main window, ..._UTILITY
    for the panel); every such window is named "Velkari", so the title cannot tell them apart."""
    result = subprocess.run(
        ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(app.pid), "--name", "^Velkari$"],
        capture_output=True,
        text=True,
        env=s.base_env(),
    )
    return [window for window in result.stdout.split() if window_type(s, window) == kind]


def main_window(s, app):
    windows = app_windows(s, app, "_NET_WM_WINDOW_TYPE_NORMAL")
    return windows[0] if len(windows) == 1 else None


def panel_window(s, app):
    windows = app_windows(s, app, "_NET_WM_WINDOW_TYPE_UTILITY")
    return windows[0] if len(windows) == 1 else None


def mean_colour(s, rectangle):
    """The average red, green and blue (0 to 1) of a rectangle of the screen."""
    x, y, width, height = rectangle
    path = s.screenshot("colour probe")
    result = subprocess.run(
        ["/usr/bin/convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-scale", "1x1!",
         "-format", "%[fx:r] %[fx:g] %[fx:b]", "info:"],
        capture_output=True,
        text=True,
        check=True,
    )
    os.remove(path)
    return tuple(float(value) for value in result.stdout.split())


def check_blue(colour, what):
    # The icon is the white mark on a disc of the accent blue: blue outweighs red clearly, whatever the tray's colour.
    red, _, blue = colour
    if blue - red < 0.25:
        raise StepFailed(f"{what} is not drawn (its average colour is {colour})")


# The XEmbed tray.


class Trayer:
    """trayer at the bottom right of the screen, as a panel of a light desktop."""

    def __init__(self, s, display):
        self.s = s
        self.display = display
        self.runs = 0
        self.process = None

    def start(self):
        self.runs += 1
        self.name = f"trayer-{self.runs}"
        self.process = self.s.start_helper(
            self.name,
            ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
             "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"],
        )
        wait_until(lambda: self.panel(), START_TIMEOUT, "trayer to show its panel")
        wait_until(lambda: self.display.selection_owner(TRAY_SELECTION), START_TIMEOUT, "trayer to manage the tray")

    def stop(self):
        self.s.stop_helper(self.process, self.name)
        wait_until(lambda: not self.display.selection_owner(TRAY_SELECTION), UI_TIMEOUT, "the tray to be gone")

    def panel(self):
        if _exited(self.process, 0):
            raise StepFailed("trayer exited")
        result = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--classname", "^panel$"],
            capture_output=True,
            text=True,
            env=self.s.base_env(),
        )
        panels = result.stdout.split()
        return panels[0] if len(panels) == 1 else None

    def icon(self):
        """The rectangle of the app's icon docked in the tray, once it is there."""
        panel = self.panel()
        if panel is None:
            return None
        for line in x_tree(self.s, panel).splitlines():
            # A docked client is listed with its class, its size and, last, its place on the screen.
            match = re.search(r'\("velkari" "Velkari"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+)', line)
            if match:
                width, height, x, y = map(int, match.groups())
                return x, y, width, height
        return None

    def wait_icon(self):
        return wait_until(self.icon, UI_TIMEOUT, "the icon in the tray")

    def click_icon(self, button):
        x, y, width, height = self.wait_icon()
        self.s.xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2), "click", str(button))


# Popups (the tray's popup and menus) are not children of the app in the accessibility tree: they are found from
# the events their elements raise when they are shown.


class ShownElements:
    def __init__(self, s):
        import pyatspi  # noqa: bound to the session's bus, which exists by now
        from gi.repository import GLib

        self.s = s
        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        self.shown = []
        pyatspi.Registry.registerEventListener(self._on_event, "object:state-changed:showing")
        # An app learns which events anyone listens to from the registry as it starts: until the registry holds this
        # listener, an app started now might never send them.
        wait_until(self._registered, START_TIMEOUT, "the accessibility registry to hold the listener")

    @staticmethod
    def _registered():
        import dbus  # noqa: bound to the session's bus, which exists by now

        launcher = dbus.SessionBus().get_object("org.a11y.Bus", "/org/a11y/bus")
        address = launcher.GetAddress(dbus_interface="org.a11y.Bus")
        bus = dbus.bus.BusConnection(str(address))
        try:
            registry = bus.get_object("org.a11y.atspi.Registry", "/org/a11y/atspi/registry")
            events = registry.GetRegisteredEvents(dbus_interface="org.a11y.atspi.Registry")
            return any("showing" in str(event).lower() for _, event in events)
        finally:
            bus.close()

    def _on_event(self, event):
        if event.detail1:
            self.shown.append(event.source)

    def pump(self):
        while self.context.iteration(False):
            pass

    def forget(self):
        self.pump()
        self.shown.clear()

    def look(self, role, name):
        """The latest shown element of `role` and `name` that is still on screen, or None."""
        self.pump()
        for node in reversed(self.shown):
            try:
                # What the library remembers of a popup's states may be from when it was hidden.
                node.clear_cache()
                if node.getRoleName() == role and node.name == name and self.s.a11y.showing(node):
                    return node
            except Exception:  # gone with its popup
                continue
        return None

    def find(self, role, name):
        return wait_until(lambda: self.look(role, name), UI_TIMEOUT, f"a popup's {role} {name!r} to be shown")

    def menu_items(self, menu):
        names = []
        for i in range(menu.childCount):
            item = menu.getChildAtIndex(i)
            if item is not None and item.getRoleName() == "menu item" and item.name:
                names.append(item.name)
        return names

    def menu_item(self, menu, name):
        return self.s.find(menu, "menu item", name)


def open_tray_menu(s, trayer, shown):
    shown.forget()
    # A loaded desktop can lose the click: the person would right-click again.
    retry_until(
        lambda: trayer.click_icon(3), lambda: shown.look("popup menu", ""), UI_TIMEOUT, "the tray's menu to open"
    )
    menu = shown.find("popup menu", "")
    wait_until(lambda: shown.menu_items(menu) == COMMANDS, UI_TIMEOUT, f"the menu to hold {COMMANDS}")
    return menu


def gone(s, node):
    try:
        return not s.a11y.showing(node)
    except Exception:  # the element went with its window
        return True


def extents(s, node):
    box = node.queryComponent().getExtents(s.a11y.pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


# The StatusNotifierItem tray.


class Watcher:
    NAME = "org.kde.StatusNotifierWatcher"

    def __init__(self, s):
        import dbus  # noqa: bound to the session's bus, which exists by now

        self.s = s
        self.dbus = dbus
        self.bus = dbus.SessionBus()
        self.runs = 0
        self.process = None

    def start(self):
        self.runs += 1
        self.name = f"watcher-{self.runs}"
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "status_notifier_watcher.py")
        self.process = self.s.start_helper(self.name, ["/usr/bin/python3", script])

        def owned():
            if _exited(self.process, 0):
                raise StepFailed("the watcher exited")
            return self.bus.name_has_owner(self.NAME)

        wait_until(owned, START_TIMEOUT, "the StatusNotifierWatcher on the bus")

    def stop(self):
        self.s.stop_helper(self.process, self.name)
        wait_until(lambda: not self.bus.name_has_owner(self.NAME), UI_TIMEOUT, "the watcher to leave the bus")

    def items(self):
        watcher = self.bus.get_object(self.NAME, "/StatusNotifierWatcher")
        return [str(item) for item in watcher.Get(self.NAME, "RegisteredStatusNotifierItems",
                                                  dbus_interface="org.freedesktop.DBus.Properties")]

    def item_of(self, app):
        """(bus name, object path) of the app's registered item, once it has registered."""
        for item in self.items():
            name, path = item.split("/", 1)
            pid = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetConnectionUnixProcessID(
                name, dbus_interface="org.freedesktop.DBus"
            )
            if pid == app.pid:
                return name, "/" + path
        return None

    def wait_item(self, app):
        return wait_until(lambda: self.item_of(app), UI_TIMEOUT, "the app's icon to register with the watcher")

    def item_properties(self, item):
        name, path = item
        return self.bus.get_object(name, path).GetAll(
            "org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties"
        )

    def menu(self, item):
        name, _ = item
        return self.bus.get_object(name, str(self.item_properties(item)["Menu"]))

    def menu_entries(self, item):
        """The visible entries of the icon's menu: {label: id}, separators left out."""
        _, (_, _, children) = self.menu(item).GetLayout(0, -1, [], dbus_interface="com.canonical.dbusmenu")
        entries = {}
        for child in children:
            entry_id, properties, _ = child
            if properties.get("type") == "separator" or not properties.get("visible", True):
                continue
            entries[str(properties.get("label", ""))] = int(entry_id)
        return entries

    def click_entry(self, item, label):
        entries = self.menu_entries(item)
        self.menu(item).Event(
            entries[label], "clicked", self.dbus.Int32(0, variant_level=1), self.dbus.UInt32(0),
            dbus_interface="com.canonical.dbusmenu",
        )

    def activate(self, item, x, y):
        name, path = item
        self.bus.get_object(name, path).Activate(x, y, dbus_interface="org.kde.StatusNotifierItem")


def icon_colour(pixmaps):
    """The average colour of the largest of an item's icon images (ARGB, network byte order), opaque pixels only."""
    width, height, data = max(pixmaps, key=lambda pixmap: int(pixmap[0]) * int(pixmap[1]))
    data = bytes(data)
    totals, count = [0, 0, 0], 0
    for offset in range(0, len(data), 4):
        alpha, red, green, blue = data[offset : offset + 4]
        if alpha > 200:
            totals = [totals[0] + red, totals[1] + green, totals[2] + blue]
            count += 1
    if count == 0:
        raise StepFailed(f"the icon's {width}x{height} image is empty")
    return tuple(total / count / 255 for total in totals)


# Steps shared by the tests.


def close_main_window(s, app, keys="alt+F4"):
    """Closes the main window with `keys`: the window manager's Alt+F4, or the app's own Ctrl+W."""
    # The tray icon's window is named "Velkari" too: the main window is told by its type.
    window = wait_until(lambda: main_window(s, app), UI_TIMEOUT, "the main window")

    def close():
        s.xdotool("windowactivate", window)
        wait_until(lambda: s.active_window() == window, UI_TIMEOUT, "the main window to be active")
        s.key(keys)

    retry_until(close, lambda: main_window(s, app) is None, UI_TIMEOUT, "the main window to close")


def check_main_window_active(s, app):
    window = wait_until(lambda: main_window(s, app), UI_TIMEOUT, "the main window")
    wait_until(lambda: s.active_window() == window, UI_TIMEOUT, "the main window to be active")
    return window


def add_project(s, app, window, folder):
    """Adds an existing folder as a project through the sidebar's "Add Project" and the folder dialog."""
    s.click_element(window, "push button", "Add Project")
    sheet = app.window("Add Project")
    s.click_element(sheet, "push button", "Choose Folder...")
    dialog = app.window("Choose Folder")
    # Put in whole: typed, the path's completion list would catch the click on "Choose".
    s.find(dialog, "text", "Directory:").queryEditableText().setTextContents(folder)
    s.click_element(dialog, "push button", "Choose")
    s.click_element(sheet, "push button", "Add Project", timeout=NETWORK_TIMEOUT)


def check_never_active(s, app, panel, what):
    if s.active_window() == panel:
        raise StepFailed(f"the panel became the active window {what}")
    check_main_window_active(s, app)
    focus = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True, env=s.base_env())
    if focus.stdout.strip() == panel:
        raise StepFailed(f"the panel took the keyboard focus {what}")


def panel_node(s, app):
    """The panel's accessible node: the app's showing top-level that is neither the main window nor a dialog."""

    def look():
        root = app.accessible()
        if root is None:
            return None
        tops = [root.getChildAtIndex(i) for i in range(root.childCount)]
        tops = [
            node for node in tops
            if node is not None and s.a11y.showing(node) and node.getRoleName() not in ("frame", "dialog")
        ]
        return tops[0] if len(tops) == 1 else None

    return wait_until(look, UI_TIMEOUT, "the panel's content")


# The tests.


@test
def tray_menu_reopens_the_window_and_quits(s):
    display = Display(s.display)
    trayer = Trayer(s, display)
    trayer.start()
    shown = ShownElements(s)
    app = s.start_app()
    app.window()
    with s.step("the icon is docked in the tray and drawn"):
        icon = trayer.wait_icon()
        check_blue(mean_colour(s, icon), "the tray icon")
    with s.step("closing the main window leaves the app in the tray"):
        close_main_window(s, app)
    with s.step("a right click on the icon opens its menu with the three commands"):
        menu = open_tray_menu(s, trayer, shown)
        s.screenshot("tray menu")
    with s.step("Open Velkari brings the window back, active"):
        s.click(shown.menu_item(menu, OPEN))
        check_main_window_active(s, app)
    with s.step("Ctrl+W closes the window to the tray as well, and the tray brings it back"):
        close_main_window(s, app, "ctrl+w")
        app.check_alive()
        menu = open_tray_menu(s, trayer, shown)
        s.click(shown.menu_item(menu, OPEN))
        check_main_window_active(s, app)
    with s.step("a click on the icon opens the popup above the tray, inside the screen"):
        shown.forget()
        trayer.click_icon(1)
        quit_button = shown.find("push button", QUIT)
        for name in (OPEN, MINI_STATUS):
            shown.find("push button", name)
        shown.find("label", "No projects")
        x, y, width, height = extents(s, quit_button.parent)
        _, icon_y, _, _ = trayer.wait_icon()
        if width != POPUP_WIDTH or x < 0 or x + width > SCREEN[0] or y < 0 or y + height > icon_y:
            raise StepFailed(f"the popup's content is at {x},{y} {width}x{height}; the icon's top is at {icon_y}")
        s.screenshot("tray popup")
    with s.step("Quit Velkari in the popup ends the app cleanly"):
        s.click(quit_button)
        code = app.wait_exit()
        if code != 0:
            raise StepFailed(f"velkari exited with status {code} after Quit Velkari")
    display.close()


@test
def tray_that_comes_back_shows_the_icon_again(s):
    display = Display(s.display)
    trayer = Trayer(s, display)
    trayer.start()
    app = s.start_app()
    app.window()
    trayer.wait_icon()
    with s.step("the tray going away leaves the main window shown"):
        trayer.stop()
        app.check_alive()
        check_main_window_active(s, app)
    with s.step("a new tray gets the icon again"):
        trayer.start()
        icon = trayer.wait_icon()
        check_blue(mean_colour(s, icon), "the tray icon")
        s.screenshot("icon in the new tray")
    with s.step("and its menu works"):
        shown = ShownElements(s)
        menu = open_tray_menu(s, trayer, shown)
        s.click(shown.menu_item(menu, QUIT))
        code = app.wait_exit()
        if code != 0:
            raise StepFailed(f"velkari exited with status {code} after Quit Velkari")
    display.close()


@test
def status_notifier_icon_menu_and_restart(s):
    watcher = Watcher(s)
    watcher.start()
    shown = ShownElements(s)
    app = s.start_app()
    app.window()
    with s.step("the app registers an icon with the watcher, with a drawn image and the three commands"):
        item = watcher.wait_item(app)
        properties = watcher.item_properties(item)
        check_blue(icon_colour(properties["IconPixmap"]), "the icon's image")
        entries = watcher.menu_entries(item)
        if list(entries) != COMMANDS:
            raise StepFailed(f"the icon's menu holds {list(entries)}")
    with s.step("activating the icon opens the popup at the pointer, kept on the screen"):
        pointer = (1200, 8)
        s.xdotool("mousemove", "--sync", *map(str, pointer))
        shown.forget()
        watcher.activate(item, *pointer)
        quit_button = shown.find("push button", QUIT)
        x, y, width, _ = extents(s, quit_button.parent)
        # Its content starts at the pointer's height and ends at the screen's right edge, inside a hairline frame.
        if width != POPUP_WIDTH or abs(y - pointer[1]) > 1 or not 0 <= SCREEN[0] - (x + width) <= 1:
            raise StepFailed(f"the popup's content is at {x},{y}, {width} wide; the pointer at {pointer}")
        s.screenshot("tray popup at the pointer")
        s.key("Escape")
        wait_until(lambda: gone(s, quit_button), UI_TIMEOUT, "the popup to close")
    with s.step("Show Mini Status shows the panel without taking focus, and hides it again"):
        main = check_main_window_active(s, app)
        watcher.click_entry(item, MINI_STATUS)
        panel = wait_until(lambda: panel_window(s, app), UI_TIMEOUT, "the panel")
        s.find(panel_node(s, app), None, "No active projects")
        check_never_active(s, app, panel, "when shown from the tray")
        watcher.click_entry(item, MINI_STATUS)
        wait_until(lambda: panel_window(s, app) is None, UI_TIMEOUT, "the panel to hide")
        if s.active_window() != main:
            raise StepFailed("the main window lost its activation")
    with s.step("a watcher that restarts gets the icon again"):
        watcher.stop()
        watcher.start()
        item = watcher.wait_item(app)
        if list(watcher.menu_entries(item)) != COMMANDS:
            raise StepFailed("the icon came back without its menu")
    with s.step("Quit Velkari in the icon's menu ends the app cleanly"):
        watcher.click_entry(item, QUIT)
        code = app.wait_exit()
        if code != 0:
            raise StepFailed(f"velkari exited with status {code} after Quit Velkari")


@test
def mini_panel_appears_without_taking_focus(s):
    display = Display(s.display)
    trayer = Trayer(s, display)
    trayer.start()
    shown = ShownElements(s)
    folder = os.path.join(s.home, "Album")
    os.makedirs(folder)
    with open(os.path.join(folder, "notes.txt"), "w") as file:
        file.write("first draft\n")
    app = s.start_app()
    window = app.window()
    create_account(s, window)
    with s.step("adding a project connects its room and the panel appears at the top right"):
        add_project(s, app, window, folder)
        panel = wait_until(lambda: panel_window(s, app), NETWORK_TIMEOUT, "the panel")
        content = panel_node(s, app)
        s.find(content, None, "Album")
        s.find(content, None, "Up to Date", timeout=NETWORK_TIMEOUT)
    with s.step("the panel stays above other windows, takes no focus and keeps its place"):
        wait_until(lambda: not s.x_windows(app.pid, "Add Project"), UI_TIMEOUT, "the sheet to close")
        check_never_active(s, app, panel, "when it appeared")
        properties = x_properties(s, panel)
        # Every desktop (openbox keeps it there by the number alone and lists no sticky state).
        for wanted in ("_NET_WM_STATE_ABOVE", "_NET_WM_DESKTOP(CARDINAL) = 4294967295",
                       "Client accepts input or input focus: False"):
            if wanted not in properties:
                raise StepFailed(f"the panel's window lacks {wanted!r}:\n{properties}")
        x, y, width, _ = geometry(s, panel)
        if (x + width, y, width) != (SCREEN[0] - PANEL_INSET, PANEL_INSET, PANEL_WIDTH):
            raise StepFailed(f"the panel is at {x},{y}, {width} wide")
        s.screenshot("panel")
    with s.step("the panel stays in view on another virtual desktop, where the main window is not"):
        s.xdotool("set_desktop", "1")
        wait_until(lambda: s.xdotool("get_desktop") == "1", UI_TIMEOUT, "the second desktop")
        wait_until(lambda: main_window(s, app) is None, UI_TIMEOUT, "the main window to stay behind")
        if panel_window(s, app) != panel:
            raise StepFailed("the panel did not follow to the second desktop")
        s.screenshot("panel on the second desktop")
        s.xdotool("set_desktop", "0")
        check_main_window_active(s, app)
    with s.step("clicking the panel's row and dragging the panel leave the main window active"):
        s.click_element(content, None, "Album")
        check_never_active(s, app, panel, "after a click on a row")
        start = (x + width // 2, y + 8)
        s.xdotool("mousemove", "--sync", *map(str, start), "mousedown", "1")
        s.xdotool("mousemove", "--sync", str(start[0] - 200), str(start[1] + 100))
        s.xdotool("mousemove", "--sync", str(start[0] - 300), str(start[1] + 150), "mouseup", "1")
        wait_until(lambda: geometry(s, panel)[:2] != (x, y), UI_TIMEOUT, "the panel to move")
        check_never_active(s, app, panel, "after a drag")
    with s.step("the close button hides the panel"):
        s.click_element(content, "push button", "Close")
        wait_until(lambda: panel_window(s, app) is None, UI_TIMEOUT, "the panel to hide")
        check_main_window_active(s, app)
    with s.step("Show Mini Status in the tray's menu brings a new panel back to the top right"):
        menu = open_tray_menu(s, trayer, shown)
        s.click(shown.menu_item(menu, MINI_STATUS))
        panel = wait_until(lambda: panel_window(s, app), UI_TIMEOUT, "the panel")
        x, y, width, _ = geometry(s, panel)
        if (x + width, y) != (SCREEN[0] - PANEL_INSET, PANEL_INSET):
            raise StepFailed(f"the panel came back at {x},{y}")
        check_never_active(s, app, panel, "when shown from the tray")
    display.close()


@test
def no_tray_offers_mini_status_in_the_window_menu(s):
    # No tray host on this desktop: the panel's command lives in the main window's menu instead.
    app = s.start_app()
    window = app.window()
    with s.step("the Window menu's Show Mini Status shows the panel, leaving the main window active"):
        check_main_window_active(s, app)
        menu = s.find(window, "menu item", "Window")
        s.click(menu)
        s.click_element(menu, "menu item", MINI_STATUS)
        panel = wait_until(lambda: panel_window(s, app), UI_TIMEOUT, "the panel")
        s.find(panel_node(s, app), None, "No active projects")
        check_never_active(s, app, panel, "when shown from the menu")
        s.screenshot("panel without a tray")
    with s.step("and hides it again"):
        s.click(menu)
        s.click_element(menu, "menu item", MINI_STATUS)
        wait_until(lambda: panel_window(s, app) is None, UI_TIMEOUT, "the panel to hide")


if __name__ == "__main__":
    sys.exit(app_test.main(TESTS))
