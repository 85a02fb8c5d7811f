# Codex after compaction: shows the memory statistics and this project's memories again.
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

$stats = Invoke-QuorvanelTool 'memory_stats' @{}
if ($stats.result.content) {
    Write-Host ('quorvanel: ' + @($stats.result.content)[0].text) -ForegroundColor Cyan
}
$project = Split-Path -Leaf (Get-Location).Path
$r = Invoke-QuorvanelTool 'memory_search' @{ query = $project; limit = 5 }
if ($r.result.content) {
    Write-Host "project context: $project" -ForegroundColor Cyan
    foreach ($item in $r.result.content) { Write-Host "  $($item.text)" }
}
exit 0
