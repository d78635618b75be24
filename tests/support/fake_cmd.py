#!/usr/bin/env python3
"""A scripted stand-in for the command interpreter, used as COMSPEC in tests.

Called as `fake_cmd.py /c <text>`. Appends the text to
$FAKE_CMD_DIR/commands.jsonl (one JSON string a line), then answers with the
first rule of $FAKE_CMD_DIR/rules.json whose "contains" text occurs in the
command and that has uses left. A rule may give "stdout" (text written as
bytes, unchanged), "exit" (exit code, default 0), "sleep" (seconds) and
"times" (how many commands it answers; default: all). No rule: no output,
exit code 0.
"""
import json
import os
import sys
import time


def main():
    state_dir = os.environ["FAKE_CMD_DIR"]
    text = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1].lower() == "/c" else " ".join(sys.argv[1:])
    with open(os.path.join(state_dir, "commands.jsonl"), "a", encoding="utf-8", errors="surrogateescape") as log:
        log.write(json.dumps(text) + "\n")

    rules_path = os.path.join(state_dir, "rules.json")
    rules = []
    if os.path.exists(rules_path):
        with open(rules_path, encoding="utf-8") as f:
            rules = json.load(f)
    used_path = os.path.join(state_dir, "used.json")
    used = {}
    if os.path.exists(used_path):
        with open(used_path, encoding="utf-8") as f:
            used = json.load(f)

    for index, rule in enumerate(rules):
        if rule.get("contains", "") not in text:
            continue
        key = str(index)
        if "times" in rule and used.get(key, 0) >= rule["times"]:
            continue
        used[key] = used.get(key, 0) + 1
        with open(used_path, "w", encoding="utf-8") as f:
            json.dump(used, f)
        if rule.get("sleep"):
            time.sleep(rule["sleep"])
        out = rule.get("stdout", "")
        try:
            sys.stdout.buffer.write(out.encode("utf-8", "surrogateescape"))
            sys.stdout.flush()
        except BrokenPipeError:
            # The reader closed early, as the process check does.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return rule.get("exit", 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
