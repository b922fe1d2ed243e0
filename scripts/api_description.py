#!/usr/bin/python3
"""Checks docs/openapi.yaml against the program.

  api_description.py routes SPEC ROUTE_TABLE_PROGRAM
      The operations of SPEC are exactly the routes that ROUTE_TABLE_PROGRAM prints
      ("METHOD /pattern" a line, ":name" for a path parameter).

  api_description.py answers SPEC EXCHANGES
      Every answer recorded in EXCHANGES (JSON lines of method, target, status, content_type and
      body, written by the integration tests) for a documented operation has its status and content
      type documented, and its body validates against the response schema.

Uses Debian's python3-yaml and python3-jsonschema (JSON Schema draft 2020-12, the dialect of
OpenAPI 3.1).
"""

import collections
import json
import re
import subprocess
import sys

import jsonschema
import yaml

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def load_description(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def operations(description):
    """(METHOD, path template) of every operation of the description."""
    out = set()
    for path, item in description.get("paths", {}).items():
        for method in item:
            if method in METHODS:
                out.add((method.upper(), path))
    return out


def check_routes(description_path, program):
    table = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    routes = set()
    for line in table.splitlines():
        method, pattern = line.split(" ", 1)
        # The router writes a parameter as ":name", OpenAPI as "{name}".
        routes.add((method, re.sub(r":([A-Za-z_][A-Za-z0-9_]*)", r"{\1}", pattern)))
    if not routes:
        print("the route table program printed no routes")
        return 1
    described = operations(load_description(description_path))
    missing = sorted(routes - described)
    extra = sorted(described - routes)
    for method, path in missing:
        print(f"route {method} {path} is not in {description_path}")
    for method, path in extra:
        print(f"{description_path} describes {method} {path}, which the program does not serve")
    if missing or extra:
        return 1
    print(f"{len(routes)} routes, all described and nothing else")
    return 0


def path_matcher(template):
    parts = re.split(r"(\{[^}]+\})", template)
    regex = "".join("[^/]+" if p.startswith("{") else re.escape(p) for p in parts)
    return re.compile(f"^{regex}$")


def resolve(description, node):
    while isinstance(node, dict) and "$ref" in node and len(node) == 1:
        ref = node["$ref"]
        assert ref.startswith("#/"), ref
        node = description
        for key in ref[2:].split("/"):
            node = node[key.replace("~1", "/").replace("~0", "~")]
    return node


def media_type(value):
    return value.split(";")[0].strip().lower()


def check_answers(description_path, exchanges_path):
    description = load_description(description_path)
    matchers = []
    for path, item in description["paths"].items():
        for method, operation in item.items():
            if method in METHODS:
                matchers.append((method.upper(), path_matcher(path), path, operation))

    checked = collections.Counter()
    outside = 0
    failures = []
    with open(exchanges_path, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f if line.strip()]
    for record in lines:
        path = record["target"].split("?")[0]
        found = [m for m in matchers if m[0] == record["method"] and m[1].match(path)]
        if not found:
            # 404 and 405 answers of paths and methods the description rightly leaves out.
            outside += 1
            continue
        _, _, template, operation = found[0]
        where = f'{record["method"]} {record["target"]} -> {record["status"]}'
        response = resolve(description, operation["responses"].get(str(record["status"])))
        if response is None:
            failures.append(f"{where}: status not described for {template}")
            continue
        content = response.get("content", {})
        media = {media_type(k): v for k, v in content.items()}
        got = media_type(record["content_type"])
        if got not in media:
            failures.append(f"{where}: content type {record['content_type']!r} not described")
            continue
        body = record["body"]
        if got == "application/json":
            try:
                body = json.loads(body)
            except ValueError as e:
                failures.append(f"{where}: body is not JSON ({e}): {record['body'][:200]}")
                continue
        # The schema keeps its references into the description's components.
        schema = dict(media[got]["schema"])
        schema["components"] = description["components"]
        schema["$schema"] = "https://json-schema.org/draft/2020-12/schema"
        errors = list(jsonschema.Draft202012Validator(schema).iter_errors(body))
        if errors:
            detail = "; ".join(e.message[:200] for e in errors[:3])
            failures.append(f"{where}: {detail}; body: {record['body'][:300]}")
            continue
        checked[(template, record["status"])] += 1

    for failure in failures:
        print(failure)
    total = sum(checked.values())
    print(f"{total} answers valid over {len(checked)} (route, status) pairs, "
          f"{len(failures)} invalid, {outside} outside the description")
    for (template, status), n in sorted(checked.items()):
        print(f"  {status} {template}: {n}")
    if total == 0:
        print("no answer was checked: were the integration tests run with VELKOR_API_EXCHANGES?")
        return 1
    return 1 if failures else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "routes":
        return check_routes(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "answers":
        return check_answers(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
