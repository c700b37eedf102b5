// Example rules of the Sandock project: programs that prepare to start again after a reboot.
// Metadata read by yarapsp: severity (a serious, w noteworthy, i information; w when missing) and
// description (shown in the report line).

rule Sandock_Run_Key_Autostart {
    meta:
        severity = "w"
        description = "Windows program naming the Run key, where programs register to start with every logon"
    strings:
        $run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run" ascii wide nocase
    condition:
        uint16(0) == 0x5A4D and $run
}

rule Sandock_Scheduled_Task_Autostart {
    meta:
        severity = "w"
        description = "Program that creates a scheduled task at logon or start-up"
    strings:
        $schtasks = "schtasks" ascii wide nocase
        $create = "/create" ascii wide nocase
        $onlogon = "onlogon" ascii wide nocase
        $onstart = "onstart" ascii wide nocase
    condition:
        $schtasks and $create and ($onlogon or $onstart)
}

rule Sandock_Winlogon_Shell_Hijack {
    meta:
        severity = "a"
        description = "Names the Winlogon Shell or Userinit value, a way to run before the desktop"
    strings:
        $key = "Microsoft\\Windows NT\\CurrentVersion\\Winlogon" ascii wide nocase
        $shell = "Shell" ascii wide
        $userinit = "Userinit" ascii wide
    condition:
        uint16(0) == 0x5A4D and $key and ($shell or $userinit)
}
