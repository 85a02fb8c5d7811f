#!/bin/sh
# Codex prompt submitted: shows the memories that match the prompt's first line.
HOOK_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../_json_extract.sh
. "$HOOK_DIR/_json_extract.sh"

input=$(cat)
# The input can be far larger than one program argument may be, so it is not handed
# over as the default: a marker stands in for "no prompt member".
no_prompt='<no prompt member>'
prompt=$(json_val "$input" prompt "$no_prompt")
if [ "$prompt" = "$no_prompt" ]; then
  prompt=$input
fi
query=$(printf '%s\n' "$prompt" | head -n 1)
query=$(take_chars "$query" 200)
if [ -z "$query" ]; then
  exit 0
fi

response=$(mcp_call memory_search "{\"query\":$(json_str "$query"),\"limit\":3}")
if has_hits "$response"; then
  printf '🧠 quorvanel: relevant memories\n' >&2
  print_hits "$response"
fi
exit 0
