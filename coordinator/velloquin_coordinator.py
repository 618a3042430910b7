#!/usr/bin/python3
"""Starts the local coordinator; see README.md in this folder."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from velloquin_coord.main import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
