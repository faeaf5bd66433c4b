"""The exceptions of zuvst: every failure says what failed, its status in words and, for a lost server,
how that server ended."""

import os

__all__ = ["PluginError", "PluginCrashed", "PluginTimeout"]

_DISCONNECTED = 0x80010108
_CALL_TIMEOUT = 0x8001011F
_PROBE_CANCELLED = 0x8004E00C


class PluginError(Exception):
    """A plug-in or its server refused a call.

    Attributes: ``what`` (the operation), ``status`` (the 32-bit status, an int), ``words`` (the status in
    words, may be empty), ``path`` (the plug-in file, bytes or str, or None), ``server_end`` (a dict:
    ``pid``, ``state`` one of running/exited/killed/unknown, ``code`` the exit code or signal).
    """

    def __init__(self, what, status=0, words="", server_end=None, path=None):
        super().__init__(what)
        self.what = what
        self.status = status
        self.words = words
        self.server_end = server_end or {"pid": 0, "state": "unknown", "code": 0}
        self.path = path

    def __str__(self):
        where = ""
        if self.path is not None:
            where = os.fsdecode(self.path) + ": "
        text = "%s%s failed: status 0x%08X" % (where, self.what, self.status & 0xFFFFFFFF)
        if self.words:
            text += " (%s)" % self.words
        end = _end_text(self.server_end)
        if end:
            text += "; " + end
        return text


class PluginCrashed(PluginError):
    """The plug-in's server ended during a call (the plug-in crashed or killed its process).

    ``server_end`` says how; ``plugin.reload()`` starts a fresh server with the plug-in's state from before
    the failing call."""


class PluginTimeout(PluginError):
    """A call passed its time limit (``timeout`` of :func:`zuvst.load`); the plug-in's server was ended
    (``server_end`` says how). ``plugin.reload()`` starts a fresh one with the state from before the call."""


def _end_text(end):
    if not end or not end.get("pid") or end.get("state") in ("running", None):
        return ""
    state = end["state"]
    if state == "exited":
        return "the server (process %d) exited with code %d" % (end["pid"], end["code"])
    if state == "killed":
        return "the server (process %d) was killed by signal %d" % (end["pid"], end["code"])
    return "the server (process %d) ended" % end["pid"]


def make(what, status, words, timed_out, server_end, path=None):
    """The exception for a failed call (used by the compiled module)."""
    if timed_out or status in (_CALL_TIMEOUT, _PROBE_CANCELLED):
        cls = PluginTimeout
    elif status == _DISCONNECTED:
        cls = PluginCrashed
    else:
        cls = PluginError
    return cls(what, status, words, server_end, path)
