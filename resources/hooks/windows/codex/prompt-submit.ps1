# Codex prompt submitted: shows the memories that match the start of the input.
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

$raw = [Console]::In.ReadToEnd()
if ([string]::IsNullOrEmpty($raw)) { exit 0 }
$query = $raw.Substring(0, [Math]::Min(120, $raw.Length))

$r = Invoke-QuorvanelTool 'memory_search' @{ query = $query; limit = 3 }
if ($r.result.content) {
    Write-Host 'quorvanel recall:' -ForegroundColor Cyan
    foreach ($item in $r.result.content) {
        $text = [string]$item.text
        if ($text.Length -gt 200) { $text = $text.Substring(0, 200) }
        Write-Host "  $text"
    }
}
exit 0
