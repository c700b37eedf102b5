// The VM selection wizard of the configuration window.
#include "sandock/gui/vm_wizard.h"

#include "sandock/gui/vm_list.h"

namespace sandock::gui {

using C = ControlId;

bool VmWizard::HandleControl(const Event& event) {
    // Only the chooser button is claimed, and only a click runs the wizard.
    if (event.control != C::GenVmChooser) return false;
    if (event.sub == ControlEvent::Clicked) Run();
    return true;
}

void VmWizard::Run() {
    // An unset service gives empty output or generation 0, and generation 0 ends in the
    // unsupported message.
    const std::string output =
        gui_.services.listVirtualMachines ? gui_.services.listVirtualMachines() : std::string();
    std::vector<Machine> machines;
    switch (gui_.services.virtualBoxGeneration ? gui_.services.virtualBoxGeneration() : 0) {
        case 2:
            machines = ParseMachinesGen2(output);
            break;
        case 3:
        case 4:
            machines = ParseMachinesGen34(output);
            break;
        default:
            gui_.prompter.Ask(std::string(kWizardTitle), std::string(kWizardUnsupported), Buttons::Ok);
            return;
    }
    // An empty machine list ends the wizard with no message.
    if (machines.empty()) return;
    std::string row =
        gui_.prompter.List(std::string(kWizardTitle), std::string(kWizardPrompt), std::string(kWizardColumns),
                           std::string(kWizardWidths), MachineListText(machines), WindowId::Config);
    // An empty answer leaves the VM field as it was; otherwise the row's last field is stored.
    if (!row.empty()) gui_.SetField(C::GenVmInstance, UuidOfRow(row));
}

}  // namespace sandock::gui
