// Which generation of the VirtualBox command-line client is installed: detected once per process from the
// banner lines it prints.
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

// The first call starts "VBoxManage list vms" and "VBoxManage" and keeps the result; later calls return it.
int VirtualBoxGeneration();
// For tests: forget the kept value so the next call detects again.
void ResetVirtualBoxGenerationForTests();

}  // namespace sandock::gui
