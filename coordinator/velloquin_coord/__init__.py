"""Local coordinator for velloquin-daemon: the daemon's peer in the demo and in tests."""
