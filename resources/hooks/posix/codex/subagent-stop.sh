#!/bin/sh
# Codex sub-agent stopped: records it as a memory, silently.
HOOK_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../_json_extract.sh
. "$HOOK_DIR/_json_extract.sh"

input=$(cat)
agent=$(json_val "$input" subagent_type unknown)
[ -n "$agent" ] || agent=unknown
mcp_call memory_save "{\"content\":$(json_str "Subagent $agent completed"),\"type\":\"fact\",\"tags\":\"subagent\"}" >/dev/null 2>&1
exit 0
