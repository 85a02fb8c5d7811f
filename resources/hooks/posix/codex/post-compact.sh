#!/bin/sh
# Codex after compaction: shows the memory statistics and this project's memories again.
HOOK_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../_json_extract.sh
. "$HOOK_DIR/_json_extract.sh"

project=$(detect_project)
stats=$(mcp_call memory_stats "{}")
printf '🧠 quorvanel: %s\n' "$(json_val "$stats" 'result.content[0].text' "")" >&2

response=$(mcp_call memory_search "{\"query\":$(json_str "$project"),\"limit\":5}")
if has_hits "$response"; then
  printf '🧠 project context for %s\n' "$project" >&2
  print_hits "$response"
fi
exit 0
