<#
.SYNOPSIS
Installs or removes the Tavro client extension's Windows services.

.DESCRIPTION
Install registers the chosen service programs with the service manager
(sc.exe): the program's path with -confFilePath, the start type, and a
restart after a failure. It also registers each service's event-log source
under Application, so that Event Viewer shows the service's own errors with
their text. A missing configuration file is made from the conf.json beside
this script. The folder of the configuration (and of the log, if it is the
default one) is made readable to users and writable by administrators and
the service's account only, since the service reads and writes there with
its rights. Uninstall stops and removes the services and their event-log
sources, and leaves the configuration and the logs in place.

The three services read the same kind of configuration and by default
listen on the same port: install the one the workstation needs (Mix for a
card reader and a scanner), or give each its own configuration file.

Run it in PowerShell as an administrator, from the folder of the programs:
  .\tavro-services.ps1 -Install -Service Mix
  .\tavro-services.ps1 -Install -Service Scanner -StartType Manual -NoStart
  .\tavro-services.ps1 -Uninstall -Service Mix
  .\tavro-services.ps1 -Uninstall            (every one that is installed)

.PARAMETER Service
Scanner, CardReader or Mix; several may be named. Uninstall without it
removes every one of the three that is installed.

.PARAMETER ProgramDir
The folder of the service programs; the script's own folder by default.

.PARAMETER ConfFile
The configuration file the services read; by default
%ProgramData%\Tavro\conf.json.

.PARAMETER StartType
Automatic (the default), DelayedAutomatic or Manual.

.PARAMETER Account
The account the services run as: LocalSystem (the default, as sc.exe has
it) or another, such as "NT AUTHORITY\LocalService", which then needs
read access to the configuration and write access to the log folder.

.PARAMETER NoStart
Install without starting the services.
#>
[CmdletBinding(DefaultParameterSetName = 'Install', SupportsShouldProcess = $true)]
param(
    [Parameter(ParameterSetName = 'Install', Mandatory = $true)]
    [switch] $Install,
    [Parameter(ParameterSetName = 'Uninstall', Mandatory = $true)]
    [switch] $Uninstall,

    [Parameter(ParameterSetName = 'Install', Mandatory = $true)]
    [Parameter(ParameterSetName = 'Uninstall')]
    [ValidateSet('Scanner', 'CardReader', 'Mix')]
    [string[]] $Service,

    [Parameter(ParameterSetName = 'Install')]
    [string] $ProgramDir = $PSScriptRoot,
    [Parameter(ParameterSetName = 'Install')]
    [string] $ConfFile = (Join-Path $env:ProgramData 'Tavro\conf.json'),
    [Parameter(ParameterSetName = 'Install')]
    [ValidateSet('Automatic', 'DelayedAutomatic', 'Manual')]
    [string] $StartType = 'Automatic',
    [Parameter(ParameterSetName = 'Install')]
    [string] $Account = 'LocalSystem',
    [Parameter(ParameterSetName = 'Install')]
    [switch] $NoStart
)

Set-StrictMode -Version 3.0
$ErrorActionPreference = 'Stop'

# The service name is the one the program reports under and its event-log
# source; the programs carry it, spelt as they spell it.
$services = [ordered]@{
    Scanner    = @{ Name = 'Barcode scanner extencion'; Program = 'scanner_service.exe' }
    CardReader = @{ Name = 'Card reader extencion'; Program = 'card_reader_service.exe' }
    Mix        = @{ Name = 'Card reader & barcode scanner extencion'; Program = 'mix_service.exe' }
}

function Assert-Administrator {
    $identity = [Security.Principal.WindowsIdentity]::GetCurrent()
    $principal = New-Object Security.Principal.WindowsPrincipal($identity)
    if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
        throw 'Run this script in PowerShell started as an administrator.'
    }
}

# sc.exe reports failures by its exit code and text, not by exceptions.
function Invoke-Sc {
    param([string[]] $Arguments)
    $output = & sc.exe @Arguments 2>&1
    if ($LASTEXITCODE -ne 0) {
        throw "sc.exe $($Arguments -join ' ') failed ($LASTEXITCODE): $($output -join ' ')"
    }
}

function Test-Service([string] $Name) {
    return $null -ne (Get-Service -Name $Name -ErrorAction SilentlyContinue)
}

function Stop-ServiceAndWait([string] $Name) {
    $service = Get-Service -Name $Name
    if ($service.Status -ne 'Stopped') {
        Stop-Service -Name $Name -Force
        # Stopping waits for a card read in progress; the program asks for 10 s.
        $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
    }
}

function Install-TavroService($Entry) {
    $name = $Entry.Name
    $program = Join-Path (Resolve-Path $ProgramDir) $Entry.Program
    if (-not (Test-Path -LiteralPath $program -PathType Leaf)) {
        throw "$program is missing: give -ProgramDir the folder of the service programs."
    }
    if (Test-Service $name) {
        throw "The service ""$name"" is already installed: uninstall it first."
    }
    # Quoted, so that a path with blanks is never read as a shorter program.
    $binPath = """$program"" -confFilePath ""$ConfFile"""
    $start = @{ Automatic = 'auto'; DelayedAutomatic = 'delayed-auto'; Manual = 'demand' }[$StartType]
    if ($PSCmdlet.ShouldProcess($name, 'install the service')) {
        Invoke-Sc @('create', $name, 'binPath=', $binPath, 'start=', $start, 'DisplayName=', $name)
        Invoke-Sc @('description', $name, $name)
        if ($Account -ne 'LocalSystem') {
            # Built-in and virtual accounts have no password; sc.exe would
            # need an empty argument, which Windows PowerShell drops.
            $result = Get-CimInstance Win32_Service -Filter "Name='$($name.Replace("'", "\'"))'" |
                Invoke-CimMethod -MethodName Change -Arguments @{ StartName = $Account; StartPassword = '' }
            if ($result.ReturnValue -ne 0) {
                throw "Setting the account of ""$name"" to $Account failed ($($result.ReturnValue))."
            }
        }
        # Restarted 5 s after each of the first two failures and a minute
        # after any later one in a day; a failure counts whether the program
        # ended unexpectedly or stopped with an error.
        Invoke-Sc @('failure', $name, 'reset=', '86400',
                    'actions=', 'restart/5000/restart/5000/restart/60000')
        Invoke-Sc @('failureflag', $name, '1')
        if (-not [Diagnostics.EventLog]::SourceExists($name)) {
            [Diagnostics.EventLog]::CreateEventSource($name, 'Application')
        }
        Write-Host "Installed ""$name"": $binPath"
    }
    if (-not $NoStart -and $PSCmdlet.ShouldProcess($name, 'start the service')) {
        Start-Service -Name $name
        Write-Host "Started ""$name""."
    }
}

function Uninstall-TavroService($Entry) {
    $name = $Entry.Name
    if (Test-Service $name) {
        if ($PSCmdlet.ShouldProcess($name, 'stop and remove the service')) {
            Stop-ServiceAndWait $name
            Invoke-Sc @('delete', $name)
            Write-Host "Removed ""$name""."
        }
    }
    if ([Diagnostics.EventLog]::SourceExists($name) -and
        $PSCmdlet.ShouldProcess($name, 'remove the event-log source')) {
        [Diagnostics.EventLog]::DeleteEventSource($name)
    }
}

# Users may make folders and files under ProgramData: a folder or file made
# there before the installation could hand a service running as LocalSystem
# another configuration, or lead its log writes elsewhere. The folder gets
# its own access rules; a file someone else owns is refused.
function Protect-DataFolder([string] $Folder) {
    New-Item -ItemType Directory -Force -Path $Folder | Out-Null
    $acl = New-Object Security.AccessControl.DirectorySecurity
    $acl.SetAccessRuleProtection($true, $false)
    $acl.SetOwner([Security.Principal.NTAccount] 'BUILTIN\Administrators')
    $inherit = 'ContainerInherit, ObjectInherit'
    $rules = @(
        @('NT AUTHORITY\SYSTEM', 'FullControl'),
        @('BUILTIN\Administrators', 'FullControl'),
        @('BUILTIN\Users', 'ReadAndExecute'))
    if ($Account -ne 'LocalSystem') { $rules += , @($Account, 'Modify') }
    foreach ($rule in $rules) {
        $acl.AddAccessRule((New-Object Security.AccessControl.FileSystemAccessRule(
            $rule[0], $rule[1], $inherit, 'None', 'Allow')))
    }
    Set-Acl -LiteralPath $Folder -AclObject $acl
    foreach ($item in Get-ChildItem -LiteralPath $Folder -Recurse -Force) {
        $owner = (Get-Acl -LiteralPath $item.FullName).Owner
        if ($owner -notin @('BUILTIN\Administrators', 'NT AUTHORITY\SYSTEM')) {
            throw "$($item.FullName) belongs to $owner; check it, then delete it or take it over."
        }
    }
}

Assert-Administrator
if ($Install) {
    Protect-DataFolder (Split-Path $ConfFile)
    if (-not (Test-Path -LiteralPath $ConfFile)) {
        $default = Join-Path $PSScriptRoot 'conf.json'
        if (-not (Test-Path -LiteralPath $default)) {
            throw "$ConfFile is missing, and there is no conf.json beside this script to start from."
        }
        Copy-Item -LiteralPath $default -Destination $ConfFile
        Write-Host "Made $ConfFile from the default; edit it, then restart the service."
    }
    foreach ($key in $Service) { Install-TavroService $services[$key] }
} else {
    $chosen = if ($Service) { $Service } else { $services.Keys }
    foreach ($key in $chosen) { Uninstall-TavroService $services[$key] }
}
