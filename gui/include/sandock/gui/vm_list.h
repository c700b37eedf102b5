// Turning "VBoxManage list vms" output into the list requester's "name|UUID" lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sandock::gui {

inline constexpr std::string_view kWizardTitle = "SANDOCK - Configuration";
inline constexpr std::string_view kWizardPrompt = "Select virtual machine ...";
inline constexpr std::string_view kWizardColumns = "Name|UUID";
inline constexpr std::string_view kWizardWidths = "100|260";
inline constexpr std::string_view kWizardUnsupported =
    "UUID-Wizard doesn't support this version of VirtualBox. Please use 'VBoxManage list vms' to select your "
    "VM's UUID manually.";

struct Machine {
    std::string name;
    std::string uuid;
    bool operator==(const Machine&) const = default;
};

// Generation 2: blocks with "Name:" and "UUID:" lines whose values start in column 18.
std::vector<Machine> ParseMachinesGen2(std::string_view output);
// Generations 3 and 4: one line per machine, "name" {uuid}.
std::vector<Machine> ParseMachinesGen34(std::string_view output);

// The list requester's items: "name|uuid" lines joined by line feeds.
std::string MachineListText(const std::vector<Machine>& machines);
// The UUID of a chosen row: its last "|"-separated field (names may contain "|").
std::string UuidOfRow(std::string_view row);

}  // namespace sandock::gui
