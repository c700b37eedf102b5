// The built-in default profile, byte for byte (every line ends with LF; some lines end in a blank).
#include "sandock/default_profile.h"

namespace sandock {

// clang-format off
const std::string_view kDefaultProfile = R"PROFILE([version]
version = 2.1
build = 75
[general]
samplename = shady
ftp_path = 
results_directory = 
use_timestamp_subfolders = 1
vmid = 
samplesource = 
samplesource_persistence = 0
samplesource_override = 0
rundescription = 
timeout_startvm = 60
timeout_stopvm = 60
timeout_revertvm = 60
command_startvm = VBoxManage startvm %vmid%
command_stopvm = VBoxManage controlvm %vmid% poweroff
command_revertvm = VBoxManage snapshot %vmid% discardcurrent -state
killall1a = 1
killall1b = 1
killall1c = 1
killall2a = 1
killall2b = 1
killall2c = 1
[cpr]
execute.while.every = 0
execute.after = tcpdump -n -p -r  - < %sample%++windump.pcap > %sample%++windump.txt
execute.after.after_zipping = 0
[cpp]
define.result = [procmon.pml]
define.result = procmon.csv
define.result = screenshot.png
define.result = [windump.pcap]
execute.before = start WinDump.exe -i 1 -w windump.pcap -U -s 0
execute.before = sleep.exe 1
execute.before = start Procmon.exe /AcceptEula /quiet /minimized /Backingfile procmon.pml
execute.before = Procmon.exe /AcceptEula /WaitForIdle
execute.after = Procmon.exe /AcceptEula /terminate
execute.after = Procmon.exe /AcceptEula /saveas procmon.csv /openlog procmon.pml
execute.after = taskkill /f /im WinDump.exe
execute.after = sleep.exe 1
execute.after = screenshot screenshot.png
[type-exe]
active = 1
description = A standard Windows .exe-file
override_suffix = exe
regex_equ = for MS Windows
regex_not = \(DLL\)
file_tool = 
timeout_result = 240
timeout_sample = 60
timeout_sample_plus = 60
suffix = 
script = %sample%
[type-dll]
active = 1
description = A standard Windows .dll-file
override_suffix = dll
regex_equ = for MS Windows.*\(DLL\)
regex_not = 
file_tool = 
timeout_result = 240
timeout_sample = 60
timeout_sample_plus = 60
suffix = 
script = rundll32.exe %sample%
[type-URL]
active = 1
description = A file consisting of exactly one URL
override_suffix = 
regex_equ = 
regex_not = 
file_tool = 
timeout_result = 300
timeout_sample = 60
timeout_sample_plus = 0
suffix = url
script = "%ProgramFiles%\Internet Explorer\iexplore.exe" "{%sample%}"
[type-Javascript]
active = 1
description = A native Javascript file (so .js)
override_suffix = js
regex_equ = 
regex_not = 
file_tool = 
timeout_result = 200
timeout_sample = 60
timeout_sample_plus = 0
suffix = js
script = echo ^<html^> > bad.html
script = echo ^<head^> >> bad.html
script = echo ^</head^> >> bad.html
script = echo ^<body^> >> bad.html
script = echo ^<script language="JavaScript" src="%sample%"^> >> bad.html
script = echo ^</script^> >> bad.html
script = echo ^</body^> >> bad.html
script = echo ^</html^> >> bad.html
script = "%ProgramFiles%\Internet Explorer\iexplore.exe" "%TEMP%\bad.html"
[type-Flash_swf]
active = 1
description = A Flash file (.swf)
override_suffix = swf
regex_equ = Macromedia Flash data
regex_not = 
file_tool = 
timeout_result = 200
timeout_sample = 60
timeout_sample_plus = 0
suffix = 
script = echo ^<html^> > bad.html
script = echo ^<head^> >> bad.html
script = echo ^</head^> >> bad.html
script = echo ^<body^> >> bad.html
script = echo ^<object width="550" height="400"^> >> bad.html
script = echo ^<param name="movie" value="%sample%"^> >> bad.html
script = echo ^<embed src="%sample%" width="550" height="400"^> >> bad.html
script = echo ^</embed^> >> bad.html
script = echo ^</object^> >> bad.html
script = echo ^</body^> >> bad.html
script = echo ^</html^> >> bad.html
script = "%ProgramFiles%\Internet Explorer\iexplore.exe" "%TEMP%\bad.html"
[type-pdf]
active = 1
description = A standard .pdf-file
override_suffix = pdf
regex_equ = PDF document
regex_not = 
file_tool = 
timeout_result = 200
timeout_sample = 60
timeout_sample_plus = 0
suffix = 
script = echo ^<html^> > bad.html
script = echo ^<head^> >> bad.html
script = echo ^</head^> >> bad.html
script = echo ^<body^> >> bad.html
script = echo ^<object data="%sample%" type="application/pdf" width="550" height="400"^> >> bad.html
script = echo No PDF plugin installed! >> bad.html
script = echo ^</object^> >> bad.html
script = echo ^</body^> >> bad.html
script = echo ^</html^> >> bad.html
script = "%ProgramFiles%\Internet Explorer\iexplore.exe" "%TEMP%\bad.html"
[status]
last = 
quit = 0
suffix = 
type = 
progressmax = 
progressact = 
starttime = 
actual = 
)PROFILE";
// clang-format on

}  // namespace sandock
