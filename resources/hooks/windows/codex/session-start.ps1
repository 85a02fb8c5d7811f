# Codex session start: shows the memories of this project, at most once an hour.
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

$project = Split-Path -Leaf (Get-Location).Path
$cache = Join-Path $env:TEMP "quorvanel-startup-$project.cache"
if ((Test-Path $cache) -and (((Get-Date) - (Get-Item $cache).LastWriteTime).TotalSeconds -lt 3600)) { exit 0 }

$r = Invoke-QuorvanelTool 'memory_search' @{ query = $project; limit = 5 }
if ($r.result.content) {
    Write-Host "quorvanel: project memories for $project" -ForegroundColor Cyan
    foreach ($item in $r.result.content) { Write-Host "  $($item.text)" }
}
if (Test-Path $cache) { (Get-Item $cache).LastWriteTime = Get-Date } else { New-Item -ItemType File -Path $cache -Force | Out-Null }
exit 0
