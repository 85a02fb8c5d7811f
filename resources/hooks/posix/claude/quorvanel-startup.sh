#!/bin/sh
# Claude Code session start: shows the memories of this project.
HOOK_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../_json_extract.sh
. "$HOOK_DIR/_json_extract.sh"

project=$(detect_project)
response=$(mcp_call memory_search "{\"query\":$(json_str "$project"),\"limit\":5}")
if has_hits "$response"; then
  printf '🧠 quorvanel: project context for %s\n' "$project" >&2
  print_hits "$response"
fi
exit 0
