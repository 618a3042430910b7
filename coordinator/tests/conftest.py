import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from velloquin_coord.pytest_fixtures import coordinator, coordinator_factory  # noqa: E402,F401
