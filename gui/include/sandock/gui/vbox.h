// Which generation of the VirtualBox command-line client is installed, read from the banner lines it
// prints, and the machines it lists. The GUI reaches both through its Services, which keep the generation
// detected first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sandock::gui {

// 2, 3 or 4 from the first banner found (in that order of tests), else 0.
int GenerationFromBanner(std::string_view text);

// Runs the program (searched in PATH) with the given arguments, collects its standard output line by line
// (each line + LF); "" when it cannot be started.
std::string CollectOutput(const std::string& program, const std::vector<std::string>& args);

// Starts "VBoxManage list vms" and "VBoxManage" and reads the generation from what they print.
int DetectVirtualBoxGeneration();
// What "VBoxManage list vms" prints, blanks around it trimmed; "" when the client cannot be started.
std::string ListVirtualMachines();

}  // namespace sandock::gui
