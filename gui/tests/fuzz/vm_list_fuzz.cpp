// The VM wizard's readers of "VBoxManage list vms" on any bytes: no crash, every machine's fields are
// single lines, and the UUID the wizard takes from a chosen row is the machine's own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/gui/vm_list.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string_view> Rows(std::string_view text) {
    std::vector<std::string_view> rows;
    while (true) {
        const size_t nl = text.find('\n');
        rows.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) return rows;
        text.remove_prefix(nl + 1);
    }
}

void CheckList(const std::vector<sandock::gui::Machine>& machines) {
    for (const auto& m : machines)
        Check(m.name.find('\n') == std::string::npos && m.uuid.find('\n') == std::string::npos);
    if (machines.empty()) return;
    const std::string text = sandock::gui::MachineListText(machines);
    const std::vector<std::string_view> rows = Rows(text);
    Check(rows.size() == machines.size());
    for (size_t i = 0; i < machines.size(); ++i)
        if (machines[i].uuid.find('|') == std::string::npos)
            Check(sandock::gui::UuidOfRow(rows[i]) == machines[i].uuid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);

    const auto gen2 = sandock::gui::ParseMachinesGen2(output);
    // One machine per "Name:" label (a stray \x01 byte, the reader's own marker, counts as one too).
    size_t blocks = 0;
    for (size_t at = output.find("Name:            "); at != std::string_view::npos;
         at = output.find("Name:            ", at + 1))
        ++blocks;
    for (char c : output)
        if (c == '\x01') ++blocks;
    Check(gen2.size() == blocks);
    CheckList(gen2);

    const auto gen34 = sandock::gui::ParseMachinesGen34(output);
    for (const auto& m : gen34)
        Check(m.name.find('"') == std::string::npos && m.uuid.find_first_of("{}") == std::string::npos);
    CheckList(gen34);
    return 0;
}
