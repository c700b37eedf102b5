// Resource ids of the agent executable.
#pragma once

#define IDR_TOOL_MINIMIZE 101
#define IDR_TOOL_SLEEP 102
#define IDR_TOOL_SCREENSHOT 103
#define IDR_START_PICTURE 110
