"""What the daemon's frames must look like: envelope fields and the payload of each message type.

The results are findings attached to each recorded frame, never reasons to drop it, so a test can
assert that a whole session produced none.
"""

import re

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
FAILURE_CODES = {"INVALID_SIGNATURE", "NO_ELIGIBLE_WORKER", "EXECUTION_FAILED", "ARTIFACT_CORRUPT",
                 "NOT_IMPLEMENTED", "TIMEOUT", "CANCELLED"}
RUNTIMES = ("python", "gpu", "wasm", "container")


def _is_uint(v, bits=64):
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v < 2**bits


def _is_int(v, bits=32):
    return isinstance(v, int) and not isinstance(v, bool) and -2**(bits - 1) <= v < 2**(bits - 1)


def _is_float(v):
    # Floats go out as 64-bit floats, or nil when not finite; an integer here is a writer bug.
    return v is None or isinstance(v, float)


KINDS = {
    "str": lambda v: isinstance(v, str),
    "u32": lambda v: _is_uint(v, 32),
    "u64": _is_uint,
    "i32": _is_int,
    "float": _is_float,
    "bool": lambda v: isinstance(v, bool),
    "list": lambda v: isinstance(v, list),
    "strlist": lambda v: isinstance(v, list) and all(isinstance(x, str) for x in v),
    "floatlist": lambda v: isinstance(v, list) and all(_is_float(x) for x in v),
    "map": lambda v: isinstance(v, dict),
}

TASK_IDS = {"jobId": "str", "taskId": "str", "workerId": "str", "attempt": "u32"}
ARTIFACT_REF = ({"artifactId": "str", "filename": "str", "sha256": "str", "sizeBytes": "u64"},
                {"shared": "bool"})
CPU_INFO = ({"model": "str", "cores": "u32", "utilization": "float"}, {})
MEMORY_INFO = ({"total": "u64", "available": "u64", "utilization": "float"}, {})
GPU_INFO = ({"vendor": frozenset({"NVIDIA", "AMD"}), "model": "str", "memoryTotal": "u64",
             "memoryAvailable": "u64", "supportedBackends": "strlist"}, {"utilization": "float"})
LIMITS = ({"gpuEnabled": "bool"}, {"cpuLimitPercent": "float", "memoryLimitBytes": "u64"})
PROCESS = ({"pid": "u64", "name": "str"},
           {"cpuPct": "float", "memoryMb": "float",
            "role": frozenset({"python-runtime", "mesh-daemon", "container", "browser",
                               "host-process"})})
SERVICE = ({"name": frozenset({"velloquin-daemon", "coordinator-ws-channel", "artifact-cas-cache"}),
            "status": frozenset({"running", "ready"})}, {"detail": "str"})
GPU_ADAPTER = ({"name": "str", "kind": frozenset({"dedicated", "integrated", "virtual"})},
               {"utilizationPct": "float", "vramUsedMb": "float", "vramTotalMb": "float",
                "sharedUsedMb": "float", "temperatureC": "float", "driverVersion": "str"})
NETWORK = ({}, {"adapterName": "str", "connectionType": frozenset({"wifi", "ethernet", "other"}),
                "ssid": "str", "radioType": "str", "signalPct": "float", "linkSpeedMbps": "float",
                "rxKbps": "float", "txKbps": "float", "totalRxBytes": "u64",
                "totalTxBytes": "u64"})
DISK = ({}, {"activePct": "float", "readKbps": "float", "writeKbps": "float"})
TASK_MANAGER = ({}, {"cpuClockMhz": "float", "cpuMaxClockMhz": "float", "processCount": "u64",
                     "threadCount": "u64", "handleCount": "u64", "committedBytes": "u64",
                     "commitLimitBytes": "u64"})
TELEMETRY = ({}, {"uptimeSec": "u64", "loadAvg": "floatlist", "processes": [PROCESS],
                  "services": [SERVICE], "gpuAdapters": [GPU_ADAPTER], "network": NETWORK,
                  "disk": DISK, "taskManager": TASK_MANAGER})
CAPABILITIES = ({"workerId": "str", "hostname": "str", "operatingSystem": "str",
                 "architecture": "str", "cpu": CPU_INFO, "memory": MEMORY_INFO, "gpus": [GPU_INFO],
                 "supportedRuntimes": "strlist", "status": "str"},
                {"limits": LIMITS, "systemTelemetry": TELEMETRY})

PAYLOADS = {
    "worker.register": ({"roomId": "str", "capabilities": CAPABILITIES, "daemonVersion": "str"},
                        {}),
    "worker.heartbeat": ({"workerId": "str", "roomId": "str", "status": "str",
                          "cpuUtilization": "float", "memoryAvailable": "u64",
                          "memoryUtilization": "float", "gpuUtilizations": "floatlist",
                          "activeTaskIds": "strlist"}, {"systemTelemetry": TELEMETRY}),
    "task.started": (dict(TASK_IDS, startedAt="u64"), {}),
    "task.completed": (dict(TASK_IDS, durationMs="u64", downloadMs="u64", computeMs="u64",
                            uploadMs="u64", exitCode="i32"), {"output": ARTIFACT_REF}),
    "task.failed": (dict(TASK_IDS, code="str", message="str", retryable="bool"), {}),
    "job.log": ({"jobId": "str", "taskId": "str", "workerId": "str", "stream": "str",
                 "line": "str", "ts": "u64"}, {}),
}


def _check_record(value, schema, path, out):
    if isinstance(schema, frozenset):
        if value not in schema:
            out.append(f"{path}: {value!r:.60} is not one of {sorted(schema)}")
        return
    if isinstance(schema, str):
        if not KINDS[schema](value):
            out.append(f"{path}: expected {schema}, got {type(value).__name__} {value!r:.60}")
        return
    if isinstance(schema, list):
        if not isinstance(value, list):
            out.append(f"{path}: expected a list")
            return
        for i, item in enumerate(value):
            _check_record(item, schema[0], f"{path}[{i}]", out)
        return
    required, optional = schema
    if not isinstance(value, dict):
        out.append(f"{path}: expected a map")
        return
    for key, kind in required.items():
        if key not in value:
            out.append(f"{path}.{key}: missing")
        else:
            _check_record(value[key], kind, f"{path}.{key}", out)
    for key, kind in optional.items():
        if key in value:
            # Only a float may be nil (a NaN or an infinity); an absent field is left out.
            if value[key] is None and kind != "float":
                out.append(f"{path}.{key}: absent optional field written as nil")
            else:
                _check_record(value[key], kind, f"{path}.{key}", out)
    for key in value:
        if key not in required and key not in optional:
            out.append(f"{path}.{key}: unexpected key")


def envelope_issues(env, worker_id, room, now_ms, max_skew_ms):
    """Findings about one decoded envelope received from `worker_id` (the handshake's header)."""
    out = []
    if not UUID4.fullmatch(env["id"]):
        out.append(f"id {env['id']!r} is not a lower-case version-4 UUID")
    if env["from"] != worker_id:
        out.append(f"from {env['from']!r} differs from the handshake worker id {worker_id!r}")
    if abs(env["ts"] - now_ms) > max_skew_ms:
        out.append(f"ts {env['ts']} is {env['ts'] - now_ms} ms away from this clock")
    schema = PAYLOADS.get(env["type"])
    if schema is None:
        out.append(f"type {env['type']!r} is not a message the daemon sends")
        return out
    payload = env["payload"]
    _check_record(payload, schema, "payload", out)
    if not isinstance(payload, dict):
        return out
    ids = {"worker.register": payload.get("capabilities", {}).get("workerId")
           if isinstance(payload.get("capabilities"), dict) else None}
    wid = ids.get(env["type"], payload.get("workerId"))
    if wid is not None and wid != worker_id:
        out.append(f"payload worker id {wid!r} differs from the handshake worker id")
    if "roomId" in payload and payload["roomId"] != room:
        out.append(f"payload roomId {payload['roomId']!r} is not this room")
    if env["type"] == "worker.heartbeat" and payload.get("status") not in ("online", "busy"):
        out.append(f"heartbeat status {payload.get('status')!r}")
    if env["type"] == "worker.heartbeat" and isinstance(payload.get("activeTaskIds"), list):
        busy = bool(payload["activeTaskIds"])
        if payload.get("status") in ("online", "busy") and busy != (payload["status"] == "busy"):
            out.append("heartbeat status disagrees with activeTaskIds")
    telemetry = (payload.get("capabilities") if env["type"] == "worker.register"
                 else payload)
    telemetry = telemetry.get("systemTelemetry") if isinstance(telemetry, dict) else None
    if isinstance(telemetry, dict):
        if isinstance(telemetry.get("loadAvg"), list) and len(telemetry["loadAvg"]) != 3:
            out.append(f"loadAvg has {len(telemetry['loadAvg'])} values, not 3")
        if isinstance(telemetry.get("processes"), list) and len(telemetry["processes"]) > 12:
            out.append(f"{len(telemetry['processes'])} processes listed, more than 12")
        if telemetry.get("gpuAdapters") == []:
            out.append("gpuAdapters is an empty list instead of being left out")
    if env["type"] == "task.failed" and payload.get("code") not in FAILURE_CODES:
        out.append(f"failure code {payload.get('code')!r} is not in the closed table")
    if env["type"] == "worker.register" and isinstance(payload.get("capabilities"), dict):
        caps = payload["capabilities"]
        runtimes = caps.get("supportedRuntimes")
        if isinstance(runtimes, list):
            if any(r not in RUNTIMES for r in runtimes) or \
                    runtimes != [r for r in RUNTIMES if r in runtimes]:
                out.append(f"supportedRuntimes {runtimes!r} is not an ordered subset of {RUNTIMES}")
    output = payload.get("output") if env["type"] == "task.completed" else None
    if isinstance(output, dict) and isinstance(output.get("sha256"), str):
        if not re.fullmatch(r"[0-9a-f]{64}", output["sha256"]):
            out.append("output sha256 is not 64 lower-case hex digits")
    return out
