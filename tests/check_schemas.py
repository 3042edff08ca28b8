#!/usr/bin/env python3
"""Checks every configuration and command table in config/ and the test data
that is meant to be valid against the JSON Schemas in config/, and that the
broken fixtures the schemas can see are refused by them."""
import json
import pathlib
import sys

import jsonschema

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1])
DATA_DIRS = ["config", "tests/data", "ground/tests/data"]

# Fixtures that exist to be refused (progress.json: a SpaceWire system
# without a table; spi_table.json: entries of an unimplemented link). Those
# that are JSON must be refused by the schemas too; the rest are not JSON.
BROKEN = {
    "tests/data/config/progress.json", "tests/data/commanding/spi_table.json",
    "tests/data/config/no_hex.json", "tests/data/config/no_name.json", "tests/data/config/non_object_item.json",
    "tests/data/config/scalar.json", "tests/data/commanding/missing_key.json",
    "tests/data/commanding/non_string.json", "tests/data/commanding/scalar.json",
}
NOT_JSON = {
    "tests/data/config/comment.json", "tests/data/config/empty.json", "tests/data/config/invalid.json",
    "tests/data/config/trailing.json", "tests/data/commanding/empty.json", "tests/data/commanding/invalid.json",
}


def validator(name):
    schema = json.loads((ROOT / "config" / name).read_text())
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    return cls(schema)


def is_table(document):
    entries = document if isinstance(document, list) else document.values() if isinstance(document, dict) else []
    return any(isinstance(e, dict) and "R=1/W=0" in e for e in entries) or str(document) in ("[]", "{}")


def system(config, name):
    return next(s for s in config if s["name"] == name)


def ring(config, name, kind):
    return system(config, name)["spacewire_interface"]["ring_buffer_interface"][kind]


# The example spoilt one value at a time, each in a way the program refuses:
# the schema must refuse it too.
SPOILT = [
    ("code not hex", lambda c: system(c, "cdtede").update(hex="0xZZ")),
    ("port as a string", lambda c: system(c, "cdtede")["ethernet_interface"].update(port="17001")),
    ("port too large", lambda c: system(c, "gse")["ethernet_interface"].update(port=70000)),
    ("endpoint without protocol", lambda c: system(c, "gse")["ethernet_interface"].pop("protocol")),
    ("write pointer width 2", lambda c: ring(c, "cdte1", "pc").update(ring_write_pointer_width="2")),
    ("ring frame of 4 GiB", lambda c: ring(c, "cdte1", "pc").update(ring_frame_size_bytes="0xFFFFFFFF")),
    ("retry count 0", lambda c: system(c, "cdte1")["timing"].update(retry_max_count=0)),
    ("no crc_draft", lambda c: system(c, "cdte1")["spacewire_interface"].pop("crc_draft")),
    ("path beyond a byte", lambda c: system(c, "cmos1")["spacewire_interface"].update(target_path_address=[300])),
    ("no table", lambda c: system(c, "cmos1").pop("commands")),
    ("mistyped key", lambda c: system(c, "cmos1").update(comands="x")),
    ("bad realtime priority", lambda c: system(c, "formatter").update(realtime={"sched_fifo_priority": 0})),
    ("telemetry flag not boolean", lambda c: system(c, "formatter").update(telemetry={"status": 1})),
    ("telemetry key mistyped", lambda c: system(c, "formatter").update(telemetry={"event": True})),
    ("no events per cycle", lambda c: system(c, "formatter").update(telemetry={"events_per_cycle": 0})),
]
SPOILT_TABLE = [
    ("address not hex", lambda t: t[0].update(address="0x0000G100")),
    ("reply length of 4 GiB", lambda t: t[0].update({"reply.length [B]": "FFFFFFFF"})),
    ("direction not 0 or 1", lambda t: t[0].update({"R=1/W=0": "yes"})),
    ("code beyond a byte", lambda t: t[0].update(hex="0x1A5")),
]


def spoilt_copies_are_refused(config, commands):
    failures = []
    example = json.loads((ROOT / "config/payload.json").read_text())
    table = json.loads((ROOT / "config/commands/cdte1.json").read_text())
    for cases, document, schema in ((SPOILT, example, config), (SPOILT_TABLE, table, commands)):
        for what, spoil in cases:
            copy = json.loads(json.dumps(document))
            spoil(copy)
            if schema.is_valid(copy):
                failures.append(f"spoilt example ({what}): the schema accepts it")
    # The optional keys of the program's own entry are allowed.
    example = json.loads(json.dumps(example))
    system(example, "formatter").update(log_files={"max_bytes_per_file": 1048576, "files_per_log": 3},
                                        realtime={"sched_fifo_priority": 10, "lock_memory": True},
                                        telemetry={"status": True, "command_reports": True, "events": True,
                                                   "events_per_cycle": 8})
    if not config.is_valid(example):
        failures.append("the example with log_files, realtime and telemetry is refused")
    return failures


def main():
    config, commands = validator("config.schema.json"), validator("commands.schema.json")
    telemetry = validator("telemetry.schema.json")
    failures, checked = [], 0
    for directory in DATA_DIRS:
        for path in sorted((ROOT / directory).rglob("*.json")):
            relative = path.relative_to(ROOT).as_posix()
            if relative in NOT_JSON or path.name.endswith(".schema.json"):
                continue
            document = json.loads(path.read_text())
            # Tables live under a commands or commanding directory, or are
            # recognised by their entries.
            table = "command" in path.parent.name or (directory == "tests/data" and is_table(document))
            schema = telemetry if path.name.startswith("telemetry") else commands if table else config
            error = jsonschema.exceptions.best_match(schema.iter_errors(document))
            checked += 1
            if relative in BROKEN:
                if error is None:
                    failures.append(f"{relative}: meant to be refused, but the schema accepts it")
            elif error is not None:
                where = "/".join(str(p) for p in error.absolute_path)
                failures.append(f"{relative}: {where}: {error.message[:200]}")
    failures += spoilt_copies_are_refused(config, commands)
    for failure in failures:
        print(failure)
    print(f"{checked} files checked, {len(failures)} failures")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
