// Example rules of the Sandock project: scripts and programs that fetch or unpack a second stage.

rule Sandock_PowerShell_Encoded_Command {
    meta:
        severity = "a"
        description = "Starts PowerShell with a base64-encoded command, hiding what it runs"
    strings:
        $ps = "powershell" ascii wide nocase
        $enc1 = " -enc " ascii wide nocase
        $enc2 = " -encodedcommand " ascii wide nocase
        $enc3 = " -e JAB" ascii wide
    condition:
        $ps and any of ($enc*)
}

rule Sandock_Download_And_Run {
    meta:
        severity = "w"
        description = "Downloads a file and runs it (URLDownloadToFile with ShellExecute or WinExec)"
    strings:
        $dl = "URLDownloadToFile" ascii wide
        $run1 = "ShellExecute" ascii wide
        $run2 = "WinExec" ascii wide
        $run3 = "CreateProcess" ascii wide
    condition:
        uint16(0) == 0x5A4D and $dl and any of ($run*)
}

rule Sandock_UPX_Packed {
    meta:
        severity = "i"
        description = "Packed with UPX: the code is unpacked only when it runs"
    strings:
        $upx0 = "UPX0" ascii
        $upx1 = "UPX1" ascii
    condition:
        uint16(0) == 0x5A4D and $upx0 in (0..1024) and $upx1 in (0..1024)
}
