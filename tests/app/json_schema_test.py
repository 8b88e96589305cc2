#!/usr/bin/env python3
"""Every --json document keyscope writes matches its schema in docs/schema.

Usage: json_schema_test.py KEYSCOPE SCHEMA_DIR SAMPLES_DIR FIXTURES_DIR
Runs tags, keys, check and sync (--dry-run) with --json over the bundled
samples and, when present, some fixture files written by other programs;
check and tags over a table and over folders, and sync over a folder, give
one document each (tables.schema.json). Exits 77 (skipped) when
python3-jsonschema is not installed.
"""
import glob
import json
import os
import subprocess
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed")
    sys.exit(77)

prog, schema_dir, samples, fixtures = sys.argv[1:5]
schemas = {}
for command in ("tags", "keys", "check", "eval", "sync", "tables"):
    with open(os.path.join(schema_dir, command + ".schema.json")) as f:
        schemas[command] = jsonschema.Draft7Validator(json.load(f))

failures = 0
documents = {"tags": 0, "keys": 0, "check": 0, "eval": 0, "sync": 0, "tables": 0}
notes = 0


def run(command, args, statuses=(0,), schema=None):
    """Runs keyscope COMMAND ARGS --json; validates each line of its output
    against the command's schema (or the one named)."""
    global failures, notes
    argv = [prog, command] + args + ["--json"]
    r = subprocess.run(argv, capture_output=True, timeout=120)
    if r.returncode not in statuses:
        print("FAIL: %s: status %d: %s" % (" ".join(argv), r.returncode, r.stderr.decode()))
        failures += 1
        return []
    docs = []
    schema = schema or command
    for line in r.stdout.decode("utf-8").splitlines():
        doc = json.loads(line)
        for error in schemas[schema].iter_errors(doc):
            print("FAIL: %s: %s at %s" % (" ".join(argv), error.message, list(error.path)))
            failures += 1
        documents[schema] += 1
        # Each index file's own document, against its command's schema.
        for entry in doc.get("files", []) if schema == "tables" else []:
            if entry.get("result") is not None:
                for error in schemas[command].iter_errors(entry["result"]):
                    print("FAIL: %s: %s: %s at %s" % (" ".join(argv), entry["file"],
                                                      error.message, list(error.path)))
                    failures += 1
        if command == "check":
            notes += len(doc["notes"])
        docs.append(doc)
    return docs


def inspect(index, table=None):
    with_table = ["--table", table] if table else []
    for doc in run("tags", [index] + with_table):
        for tag in doc["tags"][:4]:
            run("keys", [index, "--tag", tag["name"]] + with_table)
    # The documents matter here, not what check finds (1) or cannot verify (3).
    run("check", [index] + with_table, statuses=(0, 1, 3))


sample_table = os.path.join(samples, "sample.dbf")
for index in sorted(glob.glob(os.path.join(samples, "sample.*"))):
    if not index.endswith(".dbf"):
        inspect(index)
        inspect(index, sample_table)

for expr_text in ("NAME", "UPPER(NAME)+DTOS(BORN)", "AMOUNT*2", "BORN", "!DELETED()", "RECNO()"):
    for record in ("1", "0"):
        run("eval", [sample_table, expr_text, "--record", record])

peer = os.path.join(fixtures, "peer")
expr = os.path.join(fixtures, "expr")
for index, table in (("a_small.cdx", "a_small.dbf"), ("mdx_t5.mdx", "mdx_t5.dbf"),
                     ("ndx_t5_amount.ndx", "ndx_t5.dbf"), ("a_ns_amt.ntx", "a_nsmall.dbf")):
    if os.path.exists(os.path.join(peer, index)):
        inspect(os.path.join(peer, index), os.path.join(peer, table))
if os.path.exists(os.path.join(expr, "xa_cust.cdx")):
    inspect(os.path.join(expr, "xa_cust.cdx"), os.path.join(expr, "xa_cust.dbf"))

# A table and folders: one document for the whole run.
run("check", [sample_table], statuses=(0, 1, 3), schema="tables")
run("tags", [sample_table], schema="tables")
run("check", [samples], statuses=(0, 1, 3), schema="tables")
# sync writes nothing with --dry-run.
run("sync", [sample_table, "--dry-run"], statuses=(0, 1, 3))
run("sync", [samples, "--dry-run"], statuses=(0, 1, 3), schema="tables")
for folder in ("cdx", "ntx"):
    real = os.path.join(fixtures, "real", folder)
    if os.path.isdir(real):
        run("check", [real, "--guess"], statuses=(0, 1, 3), schema="tables")
        run("tags", [real], schema="tables")

for command, n in documents.items():
    if n == 0:
        print("FAIL: no %s document was checked" % command)
        failures += 1
if failures:
    print("%d schema checks failed" % failures)
    sys.exit(1)
print("json schemas: %s documents valid, %d notes" % (documents, notes))
