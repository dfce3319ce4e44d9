"""Prints, as one JSON line, the dialogs of the application named argv[1] as the accessibility
tree shows them to a screen reader: role, name, description, the texts of their labels, their
buttons and which button has the focus. Run with the desktop's session bus in the environment."""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DIALOG_ROLES = {Atspi.Role.DIALOG, Atspi.Role.ALERT}


def walk(node):
    yield node
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            yield from walk(child)


def describe(dialog):
    labels, buttons, focused = [], [], None
    for node in walk(dialog):
        role = node.get_role()
        if role == Atspi.Role.LABEL:
            labels.append(node.get_name())
        elif role == Atspi.Role.PUSH_BUTTON:
            buttons.append(node.get_name())
            if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                focused = node.get_name()
    return {"role": dialog.get_role_name(), "name": dialog.get_name(),
            "description": dialog.get_description(), "labels": labels, "buttons": buttons,
            "focused": focused}


def main():
    desktop = Atspi.get_desktop(0)
    dialogs = []
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is None or app.get_name() != sys.argv[1]:
            continue
        for index2 in range(app.get_child_count()):
            window = app.get_child_at_index(index2)
            if window is not None and window.get_role() in DIALOG_ROLES:
                dialogs.append(describe(window))
    print(json.dumps(dialogs))


if __name__ == "__main__":
    main()
