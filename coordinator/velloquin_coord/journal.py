"""Append-only records (frames, connection events, artifact requests) with waiting and filtering."""

import asyncio
import json
import time


def field(record, path):
    """Looks a dotted path up in a record; None when any step is missing."""
    value = record
    for step in path.split("."):
        if isinstance(value, dict) and step in value:
            value = value[step]
        elif isinstance(value, list) and step.isdigit() and int(step) < len(value):
            value = value[int(step)]
        else:
            return None
    return value


def matches(record, filters):
    """Each filter value is compared with the field's text (strings) or its JSON text (others)."""
    for path, want in filters.items():
        got = field(record, path)
        if got is None:
            return False
        text = got if isinstance(got, str) else json.dumps(got)
        if text != want:
            return False
    return True


class Journal:
    """Records kept in memory and appended to a JSONL file; each gets its index in the journal."""

    def __init__(self, path):
        self.records = []
        self._path = path
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._changed = asyncio.Condition()

    def append(self, record):
        record = dict(record, index=len(self.records), t=time.time(), mono=time.monotonic())
        self.records.append(record)
        if self._file:
            self._file.write(json.dumps(record, sort_keys=True) + "\n")
            self._file.flush()
        asyncio.get_running_loop().create_task(self._notify())
        return record

    async def _notify(self):
        async with self._changed:
            self._changed.notify_all()

    def select(self, since=0, filters=None, limit=None):
        out = [r for r in self.records[since:] if matches(r, filters or {})]
        return out[:limit] if limit else out

    async def wait(self, since=0, filters=None, timeout=30.0):
        """The first record at or after `since` that matches, or None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        position = since
        async with self._changed:
            while True:
                for r in self.records[position:]:
                    if matches(r, filters or {}):
                        return r
                position = max(position, len(self.records))
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                try:
                    await asyncio.wait_for(self._changed.wait(), left)
                except asyncio.TimeoutError:
                    pass

    def close(self):
        if self._file:
            self._file.close()
            self._file = None
