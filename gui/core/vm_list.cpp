/*
 * Turns VBoxManage machine-list text into name and UUID pairs, with one parser for generation 2
 * output and one for generations 3 and 4. MachineListText turns the pairs into "name|uuid" rows
 * for a list dialog, and UuidOfRow takes the UUID back from the chosen row.
 */
#include "sandock/gui/vm_list.h"

#include "sandock/pattern.h"
#include "sandock/text.h"

namespace sandock::gui {

namespace {

// Field i (1-based) of text split at sep; empty when there are fewer fields.
std::string_view FieldOf(std::string_view text, char sep, size_t i) {
    size_t start = 0;
    for (size_t k = 1; k < i; ++k) {
        size_t p = text.find(sep, start);
        if (p == std::string_view::npos) return {};
        start = p + 1;
    }
    size_t end = text.find(sep, start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string FirstLineTrimmed(std::string_view field) {
    size_t nl = field.find('\n');
    // Only spaces are trimmed, from the first line of the field.
    return TrimChars(field.substr(0, nl), " ");
}

}  // namespace

std::vector<Machine> ParseMachinesGen2(std::string_view output) {
    // Each label becomes a marker byte. Field 1 of the split at \x01 is the text before the first
    // name, so machines occupy fields 2 to n+1. For "Name:            a\nUUID:            u\n" the
    // name field is "a\n\x02u\n" and the UUID field is "u\n", which gives a and u.
    std::string text = ReplaceAll(output, "Name:            ", "\x01");
    text = ReplaceAll(text, "UUID:            ", "\x02");
    size_t n = 0;
    for (char c : text)
        if (c == '\x01') ++n;
    std::vector<Machine> machines;
    for (size_t i = 2; i <= n + 1; ++i) {
        Machine m;
        m.name = FirstLineTrimmed(FieldOf(text, '\x01', i));
        m.uuid = FirstLineTrimmed(FieldOf(text, '\x02', i));
        machines.push_back(std::move(m));
    }
    return machines;
}

std::vector<Machine> ParseMachinesGen34(std::string_view output) {
    std::vector<Machine> machines;
    Pattern entry;
    // When the pattern fails to compile, the list is empty.
    if (!entry.Compile("\".*?\" {.*?}")) return machines;
    for (const auto& [begin, end] : entry.Matches(output)) {
        std::string_view match = output.substr(begin, end - begin);
        // For "\"vm 1\" {abc}" the name is "vm 1". The UUID is the text after the first "{" up to
        // any next "{", with every "}" removed, which gives "abc".
        std::string_view rest = match.substr(1);  // without the opening quote
        Machine m;
        m.name = std::string(rest.substr(0, rest.find('"')));
        size_t brace = rest.find('{');
        std::string_view afterBrace =
            brace == std::string_view::npos ? std::string_view() : rest.substr(brace + 1);
        afterBrace = afterBrace.substr(0, afterBrace.find('{'));
        for (char c : afterBrace)
            if (c != '}') m.uuid += c;
        machines.push_back(std::move(m));
    }
    return machines;
}

std::string MachineListText(const std::vector<Machine>& machines) {
    std::string out;
    for (size_t i = 0; i < machines.size(); ++i) {
        // Rows are joined by line feeds, with none after the last row.
        if (i) out += '\n';
        out += machines[i].name + "|" + machines[i].uuid;
    }
    return out;
}

std::string UuidOfRow(std::string_view row) {
    // A machine's name may hold "|" itself; the UUID is always the last field.
    const size_t bar = row.rfind('|');
    // A row without "|" gives an empty UUID.
    return bar == std::string_view::npos ? std::string() : std::string(row.substr(bar + 1));
}

}  // namespace sandock::gui
