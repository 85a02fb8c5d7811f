# Claude Code after a tool call: notes each code-writing tool call as a memory.
$ErrorActionPreference = 'SilentlyContinue'
$Url = if ($env:QUORVANEL_URL) { $env:QUORVANEL_URL } else { 'http://127.0.0.1:9092' }

# One "tools/call" request; the parsed answer, or $null when the server cannot be reached.
# ConvertTo-Json escapes every text, so hook input never becomes part of the JSON syntax.
function Invoke-QuorvanelTool([string]$Name, [hashtable]$Arguments) {
    $body = @{ jsonrpc = '2.0'; id = 1; method = 'tools/call'; params = @{ name = $Name; arguments = $Arguments } } |
        ConvertTo-Json -Depth 5 -Compress
    try {
        Invoke-RestMethod -Uri $Url -Method Post -ContentType 'application/json' `
            -Body ([System.Text.Encoding]::UTF8.GetBytes($body)) -TimeoutSec 3
    } catch {
        $null
    }
}

try { $hook = [Console]::In.ReadToEnd() | ConvertFrom-Json -ErrorAction Stop } catch { exit 0 }
$tool = if ($hook.tool_name) { [string]$hook.tool_name } else { [string]$hook.tool }
if (@('Edit', 'Write', 'Bash') -contains $tool) {
    Invoke-QuorvanelTool 'memory_save' @{ content = "Tool call: $tool"; type = 'fact'; tags = 'hook,tool-call' } | Out-Null
}
exit 0
