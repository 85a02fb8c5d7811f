#!/bin/sh
# Codex stop: counts the stops and, every QUORVANEL_SAVE_INTERVAL-th one (10 by
# default), asks the agent to save its decisions (status 2 hands the text to it).
set -e

# whole_number TEXT FALLBACK: TEXT as a decimal without leading zeros when it is made
# of digits only, else FALLBACK (a leading zero would make the shell read octal).
whole_number() {
  case $1 in
    '' | *[!0-9]*) printf '%s' "$2" ;;
    *)
      n=${1#"${1%%[!0]*}"}
      printf '%s' "${n:-0}"
      ;;
  esac
}

interval=$(whole_number "${QUORVANEL_SAVE_INTERVAL:-10}" 10)
if [ "$interval" -eq 0 ]; then
  interval=10
fi

dir="$HOME/.quorvanel"
counter="$dir/.stop_counter"
mkdir -p "$dir"
count=0
if [ -f "$counter" ]; then
  count=$(tr -d ' \t\r\n' <"$counter" 2>/dev/null) || count=0
fi
count=$(($(whole_number "$count" 0) + 1))
printf '%s\n' "$count" >"$counter"

if [ $((count % interval)) -ne 0 ]; then
  exit 0
fi
cat <<'REMINDER'
Before stopping, save the key decisions from this conversation to memory.

For each decision:
1. Describe the decision + its rationale (not just "we used X", but "we used X because Y")
2. Call memory_save with:
   - content: full decision + rationale
   - type: "decision"
   - tags: relevant keywords

If no new decisions were made, respond "nothing to save" and stop.
REMINDER
exit 2
