#!/bin/sh
# Codex before compaction: asks the agent to save what it learned before the context
# window slides (the status 2 hands the text on standard output to the agent).
HOOK_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../_json_extract.sh
. "$HOOK_DIR/_json_extract.sh"

cat <<'REMINDER'
Context compression is imminent. Before the window slides, save ALL important
facts from this session to memory:

1. Decisions made (with rationale) — type "decision"
2. Bugs found and fixed (with root cause) — type "bug"
3. Architecture choices (with alternatives considered) — type "decision"
4. Non-obvious gotchas or constraints discovered — type "fact"

For each: call memory_save with content, type, and tags.

Prioritize decisions over narrative. Cite file paths where possible using source_file.
After saving, respond "saved N memories" so the user can see what was persisted.
REMINDER
exit 2
