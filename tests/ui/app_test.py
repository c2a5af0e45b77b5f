#!/usr/bin/python3
"""End-to-end tests of the velkari app, each run in its own private desktop (see velkari_ui.py).

Usage: app_test.py --app PATH --source DIR --artifacts DIR TEST
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from velkari_ui import Session, StepFailed  # noqa: E402

TESTS = {}


def test(function):
    TESTS[function.__name__] = function
    return function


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("test", choices=sorted(TESTS))
    options = parser.parse_args()
    with Session(options.test, options.app, options.source, options.artifacts) as session:
        TESTS[options.test](session)
    return 0


if __name__ == "__main__":
    sys.exit(main())
