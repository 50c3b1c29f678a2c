"""The files of a market folder as the loader meets them: a folder it can read, files that
are regular files, cells without control characters, notes of a bounded size and depth.

Each check refuses in one line naming the folder or the file (and, for a cell, the line
and the column); ``market.py`` and ``checks.py`` call them before they read.
"""

import csv
import io
import os
import re
import stat
from typing import Optional

# What a table file, a description or the notes may not be: reading a named pipe, a device
# or a socket waits for a writer or reads without end.
_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"))
# Control characters that no cell may hold (tab, line feed and carriage return are the
# file's own separators). They are single bytes in UTF-8 and in no multi-byte sequence.
_CONTROL = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")
_CHUNK = 1 << 24
# The notes of a market: a few kilobytes for a sample market.
NOTES_MAX_BYTES = 1 << 20
NOTES_MAX_DEPTH = 32


def check_folder(path: str) -> None:
    """Refuse a market folder that is not there or cannot be read."""
    if not os.path.isdir(path):
        raise FileNotFoundError("market folder %s does not exist" % path)
    try:
        os.listdir(path)
    except OSError as exc:
        raise PermissionError("market folder %s cannot be read: %s" % (path, _reason(exc))) from None
    if not os.access(path, os.R_OK | os.X_OK):
        raise PermissionError("market folder %s cannot be read: permission denied" % path)


def market_file(folder: str, name: str) -> Optional[str]:
    """The path of the file ``name`` of a market folder, or None when there is none; a file
    that is no regular file, or that cannot be read, is refused."""
    path = os.path.join(folder, name)
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise PermissionError("%s cannot be read: %s" % (path, _reason(exc))) from None
    kind = next((what for test, what in _KINDS if test(info.st_mode)), None)
    if kind is not None or not stat.S_ISREG(info.st_mode):
        raise ValueError("%s is %s, not a regular file" % (path, kind or "no regular file"))
    if not os.access(path, os.R_OK):
        raise PermissionError("%s cannot be read: permission denied" % path)
    return path


def _reason(exc: OSError) -> str:
    return (exc.strerror or type(exc).__name__).lower()


def refuse_control_characters(path: str, encoding: str) -> None:
    """Refuse a CSV file holding a control character (a NUL byte, say) in a cell, naming
    the line (the header is line 1), the column and the character: a reader would cut the
    cell there or take the character for part of a number."""
    offset = 0
    with open(path, "rb") as fh:
        while True:
            chunk = fh.read(_CHUNK)
            if not chunk:
                return
            found = _CONTROL.search(chunk)
            if found is not None:
                break
            offset += len(chunk)
    with open(path, encoding=encoding, errors="replace", newline="") as fh:
        text = fh.read()
    at_char = re.search(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]", text)
    if at_char is not None:
        char, pos = at_char.group(), at_char.start()
        marker = next(chr(c) for c in range(0xE000, 0xF900) if chr(c) not in text)
        header = None
        for line, row in enumerate(csv.reader(io.StringIO(text[:pos] + marker + text[pos + 1:])), 1):
            header = row if header is None else header
            at = next((k for k, cell in enumerate(row) if marker in cell), None)
            if at is not None:
                column = '"%s"' % header[at] if line > 1 and at < len(header) else "%d" % (at + 1)
                raise ValueError("%s, line %d, column %s: the cell holds the control character U+%04X, which no "
                                 "cell may hold" % (path, line, column, ord(char)))
    raise ValueError("%s holds the control character U+%04X at byte %d, which no cell may hold"
                     % (path, chunk[found.start()], offset + found.start() + 1))


def check_notes_size(path: str) -> None:
    """Refuse notes larger than ``NOTES_MAX_BYTES``."""
    size = os.path.getsize(path)
    if size > NOTES_MAX_BYTES:
        raise ValueError("%s takes %d bytes; the notes of a market take at most %d"
                         % (path, size, NOTES_MAX_BYTES))


def notes_too_deep(path: str) -> ValueError:
    """The error for notes nested more than ``NOTES_MAX_DEPTH`` levels deep."""
    return ValueError("%s nests its values more than %d levels deep" % (path, NOTES_MAX_DEPTH))
