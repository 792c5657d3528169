import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from rig import Rig  # noqa: E402


@pytest.fixture
def rig(tmp_path):
    with Rig(tmp_path) as r:
        yield r


@pytest.fixture(scope="class")
def class_rig(tmp_path_factory):
    """One rig for the cases of a class, in order: they share its daemon and
    what they build in it."""
    with Rig(tmp_path_factory.mktemp("rig")) as r:
        yield r
