# Helper functions of the quorvanel hook scripts on Windows: the same four as the POSIX
# helper, for scripts that dot-source this file.

# The value at a dotted path ("result.content.0.text"), text as is and anything else as
# compact JSON; $Default when the document does not parse or nothing is there.
function json_val([string]$Document, [string]$Path, [string]$Default = '') {
    try { $v = $Document | ConvertFrom-Json -ErrorAction Stop } catch { return $Default }
    if ($Path) {
        foreach ($part in $Path.Split('.')) {
            if ($null -eq $v) { return $Default }
            if ($part -match '^\d+$' -and $v -is [array]) { $v = $v[[int]$part] } else { $v = $v.$part }
        }
    }
    if ($null -eq $v) { return $Default }
    if ($v -is [string]) { return $v }
    return ($v | ConvertTo-Json -Depth 20 -Compress)
}

# Each element of the array at a dotted path, text as is and anything else as compact JSON.
function json_lines([string]$Document, [string]$Path) {
    try { $v = $Document | ConvertFrom-Json -ErrorAction Stop } catch { return }
    if ($Path) {
        foreach ($part in $Path.Split('.')) {
            if ($null -eq $v) { return }
            if ($part -match '^\d+$' -and $v -is [array]) { $v = $v[[int]$part] } else { $v = $v.$part }
        }
    }
    if ($v -isnot [array]) { return }
    foreach ($e in $v) {
        if ($e -is [string]) { $e } else { $e | ConvertTo-Json -Depth 20 -Compress }
    }
}

# POSTs a JSON body; the answer as compact JSON, or the empty text on any error.
function mcp_post([string]$Url, [string]$Body) {
    try {
        $r = Invoke-RestMethod -Uri $Url -Method Post -ContentType 'application/json' `
            -Body ([System.Text.Encoding]::UTF8.GetBytes($Body)) -TimeoutSec 5
        return ($r | ConvertTo-Json -Depth 20 -Compress)
    } catch {
        return ''
    }
}

# The git work tree's folder name, else the working directory's, else "unknown".
function detect_project {
    try {
        $top = git rev-parse --show-toplevel 2>$null
        if ($LASTEXITCODE -eq 0 -and $top) { return (Split-Path -Leaf $top) }
    } catch { }
    try {
        $here = Split-Path -Leaf (Get-Location).Path
        if ($here) { return $here }
    } catch { }
    return 'unknown'
}
