// The VM selection wizard: the VirtualBox client's machine list (through the services), parsed by
// vm_list.cpp, offered in a list requester.
#include "sandock/gui/app.h"
#include "sandock/gui/vm_list.h"

namespace sandock::gui {

using C = ControlId;

void GuiApp::VmWizard() {
    const std::string output =
        services_.listVirtualMachines ? services_.listVirtualMachines() : std::string();
    std::vector<Machine> machines;
    switch (services_.virtualBoxGeneration ? services_.virtualBoxGeneration() : 0) {
        case 2:
            machines = ParseMachinesGen2(output);
            break;
        case 3:
        case 4:
            machines = ParseMachinesGen34(output);
            break;
        default:
            prompter_.Ask(std::string(kWizardTitle), std::string(kWizardUnsupported), Buttons::Ok);
            return;
    }
    if (machines.empty()) return;
    std::string row =
        prompter_.List(std::string(kWizardTitle), std::string(kWizardPrompt), std::string(kWizardColumns),
                       std::string(kWizardWidths), MachineListText(machines), WindowId::Config);
    if (!row.empty()) SetField(C::GenVmInstance, UuidOfRow(row));
}

}  // namespace sandock::gui
