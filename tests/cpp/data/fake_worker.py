"""A stand-in worker for the session and drain tests: answers task lines as scripted by its mode."""

import json
import os
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "echo"
record = os.environ.get("FAKE_WORKER_RECORD")
out = sys.stdout


seal = None


def emit(obj):
    if seal is not None and mode != "unsealed":
        obj = {**obj, "seal": seal}
    out.write(json.dumps(obj) + "\n")
    out.flush()


answered = 0
for raw in sys.stdin:
    if raw.strip() in ("go", "stop"):
        continue  # the run's word after a failure; this stand-in runs every task whole
    if record:
        with open(record, "a", encoding="utf-8") as f:
            f.write(raw)
    task = json.loads(raw)
    seal = task.get("seal")
    for module in task["modules"]:
        for item in module["items"]:
            node = item["node_id"]
            if mode.startswith("die_after:") and answered == int(mode.split(":")[1]):
                os._exit(1)
            if mode == "hang":
                time.sleep(3600)
            if mode == "noisy":
                out.write("plain text from a test\n\n")
                emit({"type": "trace", "level": "info", "module": "fake", "message": "hi"})
                emit({"type": "diagnostic", "severity": "warning", "context": "fake.ctx", "message": "note " + node})
            if mode == "malformed" and answered == 0:
                emit({"no": "result"})
                answered += 1
                continue
            outcome = "failed" if "fail" in item["fn_name"] else "passed"
            line = {"outcome": outcome, "node_id": node, "duration_ms": 1.5,
                    "protocol_version": 6 if mode == "version6" else 7}
            if outcome == "failed":
                line.update(message="boom", file=module["module_path"], lineno=3, source_line="assert 0")
            emit(line)
            answered += 1
if mode == "tail":
    for i in range(2000):
        emit({"type": "trace", "level": "debug", "module": "fake", "message": str(i)})
    emit({"outcome": "passed", "node_id": "late::x", "duration_ms": 1})
