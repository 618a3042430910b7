"""pytest fixtures that start a coordinator for a test and stop it afterwards.

Use from a conftest.py next to the tests:

    sys.path.insert(0, "<repo>/coordinator")
    from velloquin_coord.pytest_fixtures import coordinator, coordinator_factory  # noqa: F401
"""

import pytest

from .testing import CoordinatorProcess


@pytest.fixture
def coordinator_factory(tmp_path):
    """Starts coordinators on demand (`coordinator_factory(room=..., args=[...])`); all are stopped
    at the end of the test, and the log of each one that is still running is kept in tmp_path."""
    started = []

    def start(name="coordinator", **kwargs):
        coord = CoordinatorProcess(tmp_path / name, **kwargs).start()
        started.append(coord)
        return coord

    yield start
    for coord in started:
        coord.stop()


@pytest.fixture
def coordinator(coordinator_factory):
    return coordinator_factory()
