# shellcheck shell=sh
# Helper functions of the quorvanel hook scripts; sourced by them, not run.
#
# Whatever comes from the hook input or the environment reaches python3, jq, curl and
# the server only as data (standard input, arguments, escaped JSON strings), never as
# code. Every function prints its default, or nothing, when a tool is missing or fails:
# a hook must never get in the way of the agent.

QUORVANEL_URL=${QUORVANEL_URL:-http://127.0.0.1:9092}

# Path walk shared by json_val and json_lines: "a.b", "a.0", "result.content[0].text".
_QV_PY_WALK='
import json, re, sys

def walk(v, path):
    if path == "":
        return v
    for part in path.split("."):
        m = re.fullmatch(r"([^\[\]]*)((?:\[[0-9]+\])*)", part)
        if m is None:
            raise LookupError(part)
        name = m.group(1)
        if name != "":
            if isinstance(v, list) and re.fullmatch(r"[0-9]+", name):
                v = v[int(name)]
            elif isinstance(v, dict):
                v = v[name]
            else:
                raise LookupError(part)
        for i in re.findall(r"\[([0-9]+)\]", m.group(2)):
            if not isinstance(v, list):
                raise LookupError(part)
            v = v[int(i)]
    return v

def text(v):
    return v if isinstance(v, str) else json.dumps(v, separators=(",", ":"), ensure_ascii=False)

def out(s):
    try:
        b = s.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        b = s.encode("utf-8", "replace")
    sys.stdout.buffer.write(b + b"\n")

try:
    found = walk(json.loads(sys.stdin.buffer.read().decode("utf-8", "replace")), sys.argv[1])
except Exception:
    found = None
'

# jq variables, not shell ones:
# shellcheck disable=SC2016
_QV_JQ_WALK='
def keys:
  if $p == "" then []
  else [ $p | split(".")[]
         | if test("^[^\\[\\]]*(\\[[0-9]+\\])*$") then . else error("bad path") end
         | capture("^(?<name>[^\\[\\]]*)(?<idx>.*)$")
         | (select(.name != "") | .name), (.idx | [scan("[0-9]+")] | .[] | tonumber) ]
  end;
def step($k):
  if type == "array" and ($k | type) == "number" then .[$k]
  elif type == "array" and ($k | test("^[0-9]+$")) then .[$k | tonumber]
  elif type == "object" and ($k | type) == "string" then .[$k]
  else error("no such path") end;
def text: if type == "string" then . else tojson end;
(try input catch null) | (try reduce keys[] as $k (.; step($k)) catch null)
'

_qv_has() { command -v "$1" >/dev/null 2>&1; }

# json_val DOCUMENT PATH DEFAULT: the value at PATH (text as is, anything else as
# compact JSON), or DEFAULT when the document does not parse or nothing is there.
json_val() {
  _qv_v=""
  if _qv_has python3; then
    _qv_v=$(printf '%s' "$1" | python3 -c "$_QV_PY_WALK
out(sys.argv[2] if found is None else text(found))" "$2" "$3" 2>/dev/null) || _qv_v=$3
  elif _qv_has jq; then
    _qv_v=$(printf '%s' "$1" | jq -n -r --arg p "$2" --arg d "$3" "$_QV_JQ_WALK"'
| if . == null then $d else text end' 2>/dev/null) || _qv_v=$3
  else
    _qv_v=$3
  fi
  printf '%s\n' "$_qv_v"
}

# json_lines DOCUMENT PATH: each element of the array at PATH on a line of its own
# (text as is, anything else as compact JSON); nothing on failure.
json_lines() {
  if _qv_has python3; then
    printf '%s' "$1" | python3 -c "$_QV_PY_WALK
if isinstance(found, list):
    for e in found:
        out(text(e))" "$2" 2>/dev/null
  elif _qv_has jq; then
    printf '%s' "$1" | jq -n -r --arg p "$2" "$_QV_JQ_WALK"'
| if type == "array" then .[] | text else empty end' 2>/dev/null
  fi
  return 0
}

# json_str TEXT: TEXT as a JSON string literal, quotes included.
json_str() {
  if _qv_has python3; then
    printf '%s' "$1" | python3 -c 'import json, sys
sys.stdout.write(json.dumps(sys.stdin.buffer.read().decode("utf-8", "replace")))' 2>/dev/null && return 0
  fi
  if _qv_has jq; then
    printf '%s' "$1" | jq -R -s . 2>/dev/null && return 0
  fi
  # Neither tool: escape by hand. Control characters other than tab and line feed
  # cannot be written without \u escapes here, so they are dropped.
  printf '%s' "$1" | tr -d '\000-\010\013-\037' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/	/\\t/g' |
    awk 'BEGIN { printf "\"" } NR > 1 { printf "\\n" } { printf "%s", $0 } END { printf "\"" }'
}

# take_chars TEXT N: the first N characters of TEXT.
take_chars() {
  if _qv_has python3; then
    printf '%s' "$1" | python3 -c 'import sys
sys.stdout.buffer.write(sys.stdin.buffer.read().decode("utf-8", "surrogateescape")[:int(sys.argv[1])].encode("utf-8", "surrogateescape"))' "$2" 2>/dev/null && return 0
  fi
  if _qv_has jq; then
    printf '%s' "$1" | jq -R -s -j --argjson n "$2" '.[0:$n]' 2>/dev/null && return 0
  fi
  printf '%s' "$1" | cut -c "1-$2"
}

# mcp_post URL BODY: POSTs the JSON body and prints the answer; nothing when neither
# curl nor wget is there or the request fails.
mcp_post() {
  if _qv_has curl; then
    printf '%s' "$2" | curl -s -f --max-time 5 -X POST -H 'Content-Type: application/json' --data-binary @- \
      --url "$1" 2>/dev/null
  elif _qv_has wget; then
    wget -q -T 5 -O - --header='Content-Type: application/json' --post-data="$2" -- "$1" 2>/dev/null
  fi
  return 0
}

# mcp_call TOOL ARGUMENTS: one "tools/call" request to the server; ARGUMENTS is a JSON
# object whose texts were made with json_str.
mcp_call() {
  mcp_post "$QUORVANEL_URL" "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$1\",\"arguments\":$2}}"
}

# detect_project: the git work tree's folder name, else the working directory's, else
# "unknown".
detect_project() {
  _qv_top=""
  if _qv_has git; then
    _qv_top=$(git rev-parse --show-toplevel 2>/dev/null) || _qv_top=""
  fi
  [ -n "$_qv_top" ] || _qv_top=$(pwd 2>/dev/null) || _qv_top=""
  if [ -n "$_qv_top" ]; then
    basename "$_qv_top"
  else
    echo unknown
  fi
}

# has_hits RESPONSE: whether the tool answer lists at least one content item.
has_hits() {
  [ -n "$(json_lines "$1" result.content)" ]
}

# print_hits RESPONSE: each content item's text after two blanks on standard error,
# empty texts left out.
print_hits() {
  {
    if _qv_has python3; then
      printf '%s' "$1" | python3 -c "$_QV_PY_WALK
if isinstance(found, list):
    for e in found:
        if isinstance(e, dict) and isinstance(e.get('text'), str) and e['text'] != '':
            out('  ' + e['text'])" result.content 2>/dev/null
    elif _qv_has jq; then
      printf '%s' "$1" | jq -n -r --arg p result.content "$_QV_JQ_WALK"'
| if type == "array" then .[] | select(type == "object") | .text
    | select(type == "string" and . != "") | "  " + . else empty end' 2>/dev/null
    fi
  } >&2
  return 0
}
