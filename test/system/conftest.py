import pytest
from rig import Rig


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


@pytest.fixture(autouse=True)
def sanitizer_reports_fail_their_case(request):
    """On a shared rig, a report fails the case in which it appeared, not
    only the last one."""
    if "class_rig" not in request.fixturenames:
        yield
        return
    rig = request.getfixturevalue("class_rig")
    before = rig.sanitizer_reports()
    yield
    new = [text for name, text in rig.sanitizer_reports().items() if name not in before]
    assert not new, "sanitizer reports:\n" + "\n".join(new)
