import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vm  # noqa: E402


def _missing():
    if not shutil.which("qemu-system-x86_64"):
        return "qemu-system-x86_64 is not installed"
    try:
        ver = vm.kernel_version()
    except RuntimeError as e:
        return str(e)
    if not Path(f"/lib/modules/{ver}/build/Makefile").exists():
        return f"no kernel headers for {ver}"
    return None


@pytest.fixture(scope="module")
def vm_results(request, tmp_path_factory):
    """Boots the VM once for the test file's SCENARIO (a file of scenarios/),
    with its SCENARIO_ENV as the scenario's variables; the result directory."""
    why = _missing()
    if why:
        pytest.skip(why)
    results = vm.boot(request.module.SCENARIO, tmp_path_factory.mktemp("vm"),
                      env=getattr(request.module, "SCENARIO_ENV", None))
    assert not (results / "timeout").exists(), (results / "console.log").read_text()[-3000:]
    print(f"\nVM boot of {request.module.__name__}: {(results / 'boot-seconds').read_text().strip()} s")
    return results


@pytest.fixture
def step(vm_results, request):
    """The step named by the test's 'step' marker, checked to have run through."""
    name = request.node.get_closest_marker("step").args[0]
    s = vm.Step(vm_results, name)
    assert s.text("rc").strip() == "0", f"step {name} failed:\n{s.text('step.log')}"
    return s


def pytest_configure(config):
    config.addinivalue_line("markers", "step(name): the scenario step a test reads")
