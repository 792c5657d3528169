import shutil

import pytest
import vm


def _missing():
    try:
        qemu = vm.guest_arch().qemu[0]
        ver = vm.kernel_version()
    except (OSError, RuntimeError) as e:
        return str(e)
    if not shutil.which(qemu):
        return f"{qemu} is not installed"
    if not (vm.headers(ver) / "Makefile").exists():
        return f"no kernel headers for {ver}"
    if not vm.OWN_ROOT:
        try:
            vm.built("EVR_UBUS_DIR")
        except RuntimeError as e:
            return f"no bus for the x86-64 guest: {e}"
    return None


def pytest_addoption(parser):
    parser.addoption("--steps", help="only the cases of these scenario steps (comma-separated); "
                     "the VM runs no other step")


def _step(item):
    marker = item.get_closest_marker("step")
    return marker.args[0] if marker else None


def pytest_collection_modifyitems(config, items):
    wanted = config.getoption("--steps")
    if not wanted:
        return
    keep = set(wanted.split(","))
    config.hook.pytest_deselected(items=[i for i in items if _step(i) not in keep])
    items[:] = [i for i in items if _step(i) in keep]


@pytest.fixture(scope="module")
def vm_results(request, tmp_path_factory):
    """Boots the VM once for the test file's SCENARIO (a file of scenarios/),
    with its SCENARIO_ENV as the scenario's variables; the result directory.
    The VM runs only the steps that the selected cases of the file read."""
    why = _missing()
    if why:
        pytest.skip(why)
    steps = sorted({_step(i) for i in request.session.items if i.module is request.module} - {None})
    env = {**getattr(request.module, "SCENARIO_ENV", {}), "STEPS": " ".join(steps)}
    results = vm.boot(request.module.SCENARIO, tmp_path_factory.mktemp("vm"), env=env)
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
