#!/bin/sh
# Codex sub-agent started: records it as a memory.
HOOK_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../_json_extract.sh
. "$HOOK_DIR/_json_extract.sh"

input=$(cat)
agent=$(json_val "$input" subagent_type unknown)
[ -n "$agent" ] || agent=unknown
mcp_call memory_save "{\"content\":$(json_str "Subagent $agent started"),\"type\":\"fact\",\"tags\":\"subagent\"}" >/dev/null 2>&1
printf '🧠 quorvanel: recorded subagent %s\n' "$agent" >&2
exit 0
