// The texts the post-processing programs print: the fields of a report line, guest-made names and
// plug-in lines escaped so that they can neither shift the fields nor reach a terminal, and the
// wording of deadlines and of the results directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace sandock::postproc {

inline constexpr std::string_view kDateMask = "%yyyy/%mm/%dd-%hh:%ii:%ss";

// What follows the kept part of a plug-in line or a sample address that was cut at its limit
// (kLineLimit, kAddressLimit).
inline constexpr std::string_view kCutMark = "[cut]";

// A deadline in messages: "600 s", "0.5 s".
std::string SecondsText(std::chrono::milliseconds ms);

// A name in a message of the post-processing programs: control characters and backslashes written as
// \xNN, so that the name can be told back exactly (the run log's Printable masks them as "?" instead).
std::string EscapedForMessage(std::string_view name);
// A report field from a guest-made name or address (the md5 and address fields): control characters,
// backslashes and ";" written as \xNN, so that it can neither shift the fields nor reach a terminal.
std::string ReportField(std::string_view text);
// A plug-in's line as reported: control characters (C0, DEL and the UTF-8 form of the C1 controls)
// written as \xNN, everything else (backslashes of Windows paths included) unchanged.
std::string TerminalSafe(std::string_view text);

// The results directory argument as the report shows it: trimmed, with a final "/" unless empty.
std::string ResultsDirText(std::string_view arg);

// The fields before the finding in every report line: md5 + ";" + date + ";" + address + ";", the md5
// and the address through ReportField.
std::string ReportPrefix(std::string_view md5, int64_t logTime, std::string_view address);

}  // namespace sandock::postproc
