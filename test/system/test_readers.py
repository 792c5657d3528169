"""The readers of files that other processes are still writing (the
stand-ins' records, syslog, procd, the recorder, the daemon's console, the
VM's step files and its console): a line counts once its end is written.
No rig: a slow writer stops part-way through its second line wherever it
can, and the reader must still see one line.
"""
import io
import json
import subprocess
from pathlib import Path

import pytest
import vm
from rig import Daemon, json_lines

GUEST_LIB = Path(vm.__file__).resolve().parent / "guest-lib.sh"

RECORD = json.dumps({"prog": "ubus", "args": ["call", "keeperd", "notify", '{"notify_id": 94}'], "time": 1.5}) + "\n"
# A console line ends with its reset escape, not with a line feed.
CONSOLE = "\x1b[0m<01-02-2024 03:04:05> [DEBUG] evrelayd{main, 12}:START_FUNCTION \n\x1b[0m"


def guest_count(path):
    """The VM scenarios' count of lines holding "prog" (guest-lib.sh)."""
    out = subprocess.run(["bash", "-c", f'. "{GUEST_LIB}" && count "$1" prog', "count", str(path)],
                         capture_output=True, text=True).stdout
    return int(out)


READERS = {
    "records": (lambda path: len(json_lines(path)), RECORD),
    "console": (lambda path: len(Daemon(None, path).lines()), CONSOLE),
    "guest count": (guest_count, RECORD),
}


@pytest.mark.parametrize("reader, line", READERS.values(), ids=READERS)
def test_a_line_being_written_is_not_taken(tmp_path, reader, line):
    path = tmp_path / "written"
    assert reader(path) == 0
    for cut in range(len(line)):
        path.write_bytes((line + line[:cut]).encode())
        assert reader(path) == 1, repr(line[:cut])
    path.write_bytes((line * 2).encode())
    assert reader(path) == 2


class SlowConsole:
    """qemu writing its console: one more piece each time it is polled,
    then ended."""

    def __init__(self, path, pieces):
        self.path, self.pieces = path, list(pieces)

    def poll(self):
        if not self.pieces:
            return 0
        with open(self.path, "ab") as f:
            f.write(self.pieces.pop(0))
        return None


def test_console_copy_takes_whole_lines(tmp_path):
    console, out = tmp_path / "console.log", io.BytesIO()
    assert vm._follow(SlowConsole(console, [b"one\r", b"\ntwo\r\nthr", b"ee\r\n", b"tail"]), console, out, 60)
    assert out.getvalue() == b"one\ntwo\nthree\ntail"
