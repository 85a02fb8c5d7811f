# Codex before a tool call: stops shell commands that edit files in place with sed or
# inline Python, where a slip silently corrupts code; every other call goes through.
$ErrorActionPreference = 'SilentlyContinue'

try { $hook = [Console]::In.ReadToEnd() | ConvertFrom-Json -ErrorAction Stop } catch { exit 0 }
$tool = [string]$hook.tool_name
if ($tool -ne 'Bash') { exit 0 }
$command = [string]$hook.tool_input.command

$blocked = ($command -match 'sed\s+.*-i') -or
    (($command -match 'python3?\s+-c') -and
        (($command -match "open\(.*['\x60]w['\x60]") -or ($command -match '\.write_text\(') -or ($command -match 'sys\.stdout\b'))) -or
    (($command -match 'python3?\s+-c.*(apply_patch|write|sed|replace)') -and
        ($command -match '\.rs|\.toml|\.json|\.yaml|\.yml|\.sh|\.py|\.md'))

if ($blocked) {
    [Console]::Error.WriteLine('BLOCKING: Do NOT use sed/python3 to modify source files.')
    [Console]::Error.WriteLine('Use apply_patch (Unified Diff) or rewrite the entire file instead.')
    exit 1
}
Write-Host "quorvanel: $command" -ForegroundColor DarkGray
exit 0
