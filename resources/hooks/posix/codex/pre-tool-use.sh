#!/bin/sh
# Codex before a tool call: stops shell commands that edit files in place with sed or
# inline Python, where a slip silently corrupts code; every other call goes through.
HOOK_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../_json_extract.sh
. "$HOOK_DIR/_json_extract.sh"

input=$(cat)
tool=$(json_val "$input" tool_name "")
if [ "$tool" != "Bash" ]; then
  exit 0
fi
command=$(json_val "$input" tool_input.command "")

matches() {
  printf '%s\n' "$command" | grep -Eq -- "$1"
}

blocked=no
if matches 'sed\s+.*-i'; then
  blocked=yes
elif matches 'python3\s+-c' &&
  { matches "open\\(.*['\"]w['\"]" || matches '\.write_text\(' || matches 'sys\.stdout\b'; }; then
  blocked=yes
elif matches 'python3\s+-c.*(apply_patch|write|sed|replace)' &&
  matches '\.rs\b|\.toml\b|\.json\b|\.yaml\b|\.yml\b|\.sh\b|\.py\b|\.md\b'; then
  blocked=yes
fi

if [ "$blocked" = yes ]; then
  cat >&2 <<'BANNER'
╔══════════════════════════════════════════════════════════════╗
║                    BLOCKED BY QUORVANEL                     ║
╠══════════════════════════════════════════════════════════════╣
║  Do NOT use sed or python3 to modify source files.         ║
║                                                            ║
║  Use apply_patch (Unified Diff) instead:                   ║
║    - Has context-line validation                           ║
║    - Fails with .rej files on conflict                     ║
║    - Won't silently corrupt code                           ║
║                                                            ║
║  Or rewrite the entire file if apply_patch is unavailable. ║
╚══════════════════════════════════════════════════════════════╝
BANNER
  printf 'BLOCKED_COMMAND=%s\n' "$command" >&2
  exit 1
fi
printf '🔧 quorvanel: %s\n' "$command" >&2
exit 0
