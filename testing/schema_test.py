#!/usr/bin/python3
"""Holds the settings schemas in schema/ to what the decoders accept.

Usage: schema_test.py SCHEMA_DIR DECODER_FIELDS

DECODER_FIELDS is the built zeq_decoder_fields, which prints every
document's decoder fields and their kinds from the programs' own tables. For
each document: its schema is a valid draft 2020-12 schema, it names the same
fields with the same kinds as the decoder (both ways), null is allowed
wherever the decoder skips it, and every example validates and uses only
fields the decoder knows. The schema of the programs' --json result is a
valid draft 2020-12 schema whose examples validate (the programs' own output
is validated against it by zeq_cfg/transaction_test.cc). Exits 1 with every
finding listed.
"""
import json
import subprocess
import sys

import jsonschema

DOCUMENTS = ["ftp.json", "smb.json", "webdev.json", "routine.json", "rsync.json"]

# One-line text fields: the schema's pattern must refuse what the program
# refuses (README, "Safety beyond the settings themselves") and nothing else.
PATTERN_CASES = [
    ("smb.json", "work_group", "STORAGE", True),
    ("smb.json", "work_group", "A\nB", False),
    ("smb.json", "win_server_name", "a\rb", False),
    ("smb.json", "veto_files", "/*.tmp/\0", False),
    ("smb.json", "veto_files", "/*.tmp/", True),
    ("smb.json", "work_group", "A\\", False),
    ("smb.json", "work_group", "A\\ \u3000", False),  # white space after it is trimmed
    ("smb.json", "work_group", "A\\B", True),
    ("rsync.json", "user_name", "rsyncd", True),
    ("rsync.json", "user_name", "", True),
    ("rsync.json", "auth_users", "a,b", True),
    ("rsync.json", "user_name", "a#b", False),
    ("rsync.json", "user_group", "a;b", False),
    ("rsync.json", "auth_users", "a`b", False),
    ("rsync.json", "user_name", " a", False),
    ("rsync.json", "user_name", "a\u00a0", False),
    ("rsync.json", "user_group", "a\\", False),
    ("rsync.json", "auth_users", "a\nb", False),
    ("rsync.json", "auth_users", '"a"', False),
    ("rsync.json", "auth_users", "'a'", False),
    ("rsync.json", "auth_users", '"a"b"', True),
    ("rsync.json", "user_group", '"""x', False),
    ("rsync.json", "pwd", "AGCM1:x", True),
    ("rsync.json", "pwd", "a\nb", False),
    ("routine.json", "http_server_name", "Office's NAS", True),
    ("routine.json", "http_server_name", "a\tb", False),
    ("routine.json", "http_server_name", "a\x7f", False),
]
MAXIMUM = {"uint8": 2**8 - 1, "uint16": 2**16 - 1, "uint64": 2**64 - 1}


def kind_of(prop):
    """The decoder kind a property schema describes, or a text saying why none."""
    types = prop.get("type")
    if not isinstance(types, list) or "null" not in types:
        return "type is not a list holding null (the decoder skips null)"
    rest = [t for t in types if t != "null"]
    if rest == ["integer"]:
        for kind, maximum in MAXIMUM.items():
            if prop.get("minimum") == 0 and prop.get("maximum") == maximum:
                return kind
        return "integer without the range 0..2^8-1, 2^16-1 or 2^64-1"
    if rest == ["boolean"]:
        return "boolean"
    if rest == ["string"]:
        return "string"
    if rest == ["array"]:
        items = prop.get("items", {}).get("type")
        if isinstance(items, list) and sorted(items) == ["null", "string"]:
            return "strings"
        return "array whose items are not strings or null"
    return "type %r" % types


def check_document(name, schema, decoder):
    problems = []
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        return ["not a valid draft 2020-12 schema: %s" % e.message]
    if schema.get("$schema") != "https://json-schema.org/draft/2020-12/schema":
        problems.append("$schema is not draft 2020-12")
    for keyword in ("$id", "title", "description"):
        if not schema.get(keyword):
            problems.append("no %s" % keyword)
    if schema.get("type") != "object":
        problems.append("the document is not typed as an object")
    # The decoder ignores keys it does not know: the schema must not refuse them.
    if schema.get("additionalProperties", True) is not True:
        problems.append("additionalProperties refuses keys the decoder ignores")
    if schema.get("required"):
        problems.append("required keys, though an absent key decodes as 0 or empty")

    props = schema.get("properties", {})
    for key in sorted(set(decoder) - set(props)):
        problems.append("decoder field %r (%s) missing from the schema" % (key, decoder[key]))
    for key in sorted(set(props) - set(decoder)):
        problems.append("schema property %r is no decoder field" % key)
    for key in sorted(set(props) & set(decoder)):
        kind = kind_of(props[key])
        if kind != decoder[key]:
            problems.append("%r: schema says %s, decoder takes %s" % (key, kind, decoder[key]))
        if not props[key].get("description"):
            problems.append("%r: no description" % key)

    examples = schema.get("examples", [])
    if not examples:
        problems.append("no examples")
    validator = jsonschema.Draft202012Validator(schema)
    for i, example in enumerate(examples):
        for error in validator.iter_errors(example):
            problems.append("example %d: %s at %s" % (i, error.message, list(error.path)))
        # Unknown keys are allowed, so a misspelt key would pass unseen.
        if isinstance(example, dict):
            for key in sorted(set(example) - set(decoder)):
                problems.append("example %d: %r is no decoder field" % (i, key))
    return problems


def check_result(schema):
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        return ["not a valid draft 2020-12 schema: %s" % e.message]
    validator = jsonschema.Draft202012Validator(schema)
    problems = []
    if not schema.get("examples"):
        problems.append("no examples")
    for i, example in enumerate(schema.get("examples", [])):
        for error in validator.iter_errors(example):
            problems.append("example %d: %s at %s" % (i, error.message, list(error.path)))
    return problems


def check_patterns(schemas):
    problems = []
    for document, field, value, accepted in PATTERN_CASES:
        validator = jsonschema.Draft202012Validator(schemas[document])
        if validator.is_valid({field: value}) != accepted:
            problems.append("%s: %r %s %r" % (document, field, "refuses" if accepted else
                                               "accepts", value))
    return problems


def main(schema_dir, tool):
    run = subprocess.run([tool], capture_output=True, text=True, check=False)
    if run.returncode != 0:
        print("%s failed (%d): %s" % (tool, run.returncode, run.stderr), file=sys.stderr)
        return 1
    decoders = json.loads(run.stdout)
    failures = 0
    schemas = {}
    for name in sorted(set(decoders) - set(DOCUMENTS)):
        print("%s: decoded by a program, but has no schema here" % name)
        failures += 1
    for name in DOCUMENTS:
        path = "%s/%s" % (schema_dir, name.replace(".json", ".schema.json"))
        with open(path, encoding="utf-8") as f:
            schema = json.load(f)
        schemas[name] = schema
        if name not in decoders:
            problems = ["no decoder fields printed for this document"]
        else:
            problems = check_document(name, schema, decoders[name])
        for problem in problems:
            print("%s: %s" % (path, problem))
        failures += len(problems)
        if not problems:
            print("%s: %d fields and %d examples agree with the decoder"
                  % (name, len(decoders[name]), len(schema["examples"])))
    for problem in check_patterns(schemas):
        print("pattern: %s" % problem)
        failures += 1
    path = "%s/result.schema.json" % schema_dir
    with open(path, encoding="utf-8") as f:
        problems = check_result(json.load(f))
    for problem in problems:
        print("%s: %s" % (path, problem))
    failures += len(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
