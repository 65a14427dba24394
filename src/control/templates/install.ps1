# Zolmer installer for Windows.
#
# Install only:
#   irm https://{{.Base}}/install.ps1 | iex
#
# Install and publish a local port at once (the key is read from the environment only):
#   $env:ZOLMER_TOKEN = "<your key>"; $env:ZOLMER_PORT = "3000"; irm https://{{.Base}}/install.ps1 | iex

$ErrorActionPreference = 'Stop'
# The progress display slows downloads down a great deal.
$ProgressPreference = 'SilentlyContinue'

$BinName = 'zolmer'
$Site = 'https://{{.Base}}'
$Relay = 'wss://{{.Base}}'
$InstallDir = if ($env:ZOLMER_INSTALL_DIR) { $env:ZOLMER_INSTALL_DIR } else { Join-Path $env:LOCALAPPDATA 'Zolmer' }

Write-Host "Zolmer installer ($Site)"

if (-not [Environment]::Is64BitOperatingSystem) {
  throw 'Zolmer needs a 64-bit Windows; there is no 32-bit build.'
}
$Arch = if ($env:PROCESSOR_ARCHITECTURE -eq 'ARM64' -or $env:PROCESSOR_ARCHITEW6432 -eq 'ARM64') { 'arm64' } else { 'amd64' }
$Sums = @{ 'amd64' = '{{index .Manifest "windows_amd64"}}'; 'arm64' = '{{index .Manifest "windows_arm64"}}' }
$Expected = $Sums[$Arch]
if (-not $Expected -and $Arch -eq 'arm64') {
  # Windows on ARM runs x64 programs.
  $Arch = 'amd64'
  $Expected = $Sums['amd64']
}
if (-not $Expected) {
  throw 'No Windows build is published yet.'
}

$File = "${BinName}_windows_$Arch.exe"
$Target = Join-Path $InstallDir "$BinName.exe"
$Tmp = Join-Path ([System.IO.Path]::GetTempPath()) ('zolmer-' + [System.Guid]::NewGuid().ToString('N'))
try {
  New-Item -ItemType Directory -Force -Path $Tmp | Out-Null
  $Download = Join-Path $Tmp $File
  Write-Host "Downloading $File"
  Invoke-WebRequest -UseBasicParsing -Uri "$Site/dl/$Expected/$File" -OutFile $Download
  $Actual = (Get-FileHash -Algorithm SHA256 -Path $Download).Hash.ToLowerInvariant()
  if ($Actual -ne $Expected) {
    throw "checksum mismatch for $File (expected $Expected, got $Actual)"
  }
  New-Item -ItemType Directory -Force -Path $InstallDir | Out-Null
  Copy-Item -Force -Path $Download -Destination $Target
} catch {
  throw "Could not install $File ($($_.Exception.Message)); a deployment may be in progress, run the command again."
} finally {
  Remove-Item -Recurse -Force -ErrorAction SilentlyContinue -Path $Tmp
}
Write-Host "Installed $Target"

$UserPath = [Environment]::GetEnvironmentVariable('Path', 'User')
$Entries = @(($UserPath -split ';') | Where-Object { $_ })
if ($Entries -notcontains $InstallDir) {
  [Environment]::SetEnvironmentVariable('Path', (($Entries + $InstallDir) -join ';'), 'User')
  $env:Path = "$env:Path;$InstallDir"
  Write-Host "Added $InstallDir to your PATH (new terminals pick it up)"
}

if ($env:ZOLMER_TOKEN -and $env:ZOLMER_PORT) {
  # The key goes to the agent through the environment alone, never as an argument that every
  # local user can read: login saves it with the relay, and the port is then published on the
  # saved login, so an older saved key cannot win either.
  & $Target login $Relay
  if ($LASTEXITCODE -ne 0) {
    throw 'zolmer login failed.'
  }
  & $Target $env:ZOLMER_PORT
} else {
  Write-Host ''
  Write-Host 'Publish a local port (create a key on the dashboard first):'
  Write-Host "  `$env:ZOLMER_TOKEN = '<your key>'; $BinName login $Relay"
  Write-Host "  $BinName 3000"
  Write-Host "Dashboard: $Site"
}
