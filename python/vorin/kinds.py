"""The index kinds and their settings, as the compiled library's kinds table holds them.

The package and the command build their names, defaults, checks, flags and help from here, so a
kind or a setting added to the library's table reaches Python without an edit on this side.
"""

from __future__ import annotations

from . import _vorin

_TABLE = _vorin.kind_table()

#: Every kind's record, in the order the command lists them.
KINDS = tuple(_TABLE["kinds"])
#: Every key the library reads, by its library key ("max-iterations").
SETTINGS = {s["key"]: s for s in _TABLE["settings"]}
#: The same records by their Python names ("iterations").
BY_NAME = {s["name"]: s for s in _TABLE["settings"]}

#: The kinds' names in the order of their C numbers.
ALGORITHMS = tuple(k["name"] for k in sorted(KINDS, key=lambda k: k["number"]))
#: The kinds' names in the command's order.
COMMAND_ORDER = tuple(k["name"] for k in KINDS)
CENTERS_INIT = tuple(SETTINGS["centers-init"]["choices"])
DEFAULT_CHECKS = SETTINGS["checks"]["default"]
DEFAULT_TARGET = SETTINGS["target-precision"]["default"]


def settings_of(kind):
    """The Python names of the settings the kind's build reads, in the table's order."""
    for k in KINDS:
        if k["name"] == kind:
            return tuple(k["settings"])
    return ()


def defaults_of(kind):
    """{Python name: default} of the kind's settings."""
    return {name: BY_NAME[name]["default"] for name in settings_of(kind)}


#: Every Python name some kind's build reads, in the table's order.
KIND_SETTING_NAMES = tuple(s["name"] for s in _TABLE["settings"] if s["kinds"])


def library_key(name):
    """The library's key of a Python name ("iterations" -> "max-iterations")."""
    record = BY_NAME.get(name)
    return record["key"] if record else name.replace("_", "-")


def python_name(key):
    """The Python name of a library key ("max-iterations" -> "iterations")."""
    record = SETTINGS.get(key)
    return record["name"] if record else key.replace("-", "_")
