#!/bin/sh
# Codex session start: shows the memories of this project, at most once an hour for
# each working directory.
HOOK_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../_json_extract.sh
. "$HOOK_DIR/_json_extract.sh"

project=$(detect_project)
tag=$(printf '%s\n' "$(pwd)" | md5sum 2>/dev/null | cut -c1-8)
cache="/tmp/quorvanel-startup-$tag.cache"

if [ -f "$cache" ]; then
  now=$(date +%s)
  mtime=$(stat -c %Y "$cache" 2>/dev/null || stat -f %m "$cache" 2>/dev/null)
  case $mtime in '' | *[!0-9]*) mtime=0 ;; esac
  if [ $((now - mtime)) -lt 3600 ]; then
    exit 0
  fi
fi

response=$(mcp_call memory_search "{\"query\":$(json_str "$project"),\"limit\":5}")
if has_hits "$response"; then
  printf '🧠 quorvanel: project memories for %s\n' "$project" >&2
  print_hits "$response"
fi
touch "$cache" 2>/dev/null
exit 0
