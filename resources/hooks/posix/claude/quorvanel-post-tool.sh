#!/bin/sh
# Claude Code after a tool call: notes each code-writing tool call as a memory.
HOOK_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../_json_extract.sh
. "$HOOK_DIR/_json_extract.sh"

input=$(cat)
tool=$(json_val "$input" tool_name "")
case $tool in
  Edit | Write | Bash) ;;
  *) exit 0 ;;
esac
mcp_call memory_save "{\"content\":\"Used $tool to write code\",\"type\":\"fact\",\"tags\":\"hook-auto\"}" >/dev/null 2>&1
exit 0
