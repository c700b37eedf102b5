// Which control of the windows shows which profile key: the one table that loading, saving and the
// change check of the profile all follow. A key of the table in sandock/profile_keys.h that the windows
// show gets one record here.
#pragma once

#include "sandock/gui/layout.h"
#include "sandock/profile_keys.h"

namespace sandock::gui {

// How a control holds its key's value.
enum class ControlKind {
    Text,       // an entry, the value as it is
    Directory,  // an entry, saved with the final "/" the worker needs for forming names below it
    Command,    // an entry, the value with "=" encoded (EncodeEqu / DecodeEqu)
    Flag,       // a check box, "1" or "0"
    Lines,      // an editor, one key line (encoded) per line of text: a repeated key
};

struct ProfileControl {
    const KeyDecl* key;
    ControlId control;
    ControlKind kind;
};

// clang-format off
inline constexpr ProfileControl kProfileControls[] = {
    {&keys::kSampleName,              ControlId::GenSampleName,    ControlKind::Text},
    {&keys::kFtpPath,                 ControlId::GenFtp,           ControlKind::Directory},
    {&keys::kResultsDirectory,        ControlId::GenResults,       ControlKind::Directory},
    {&keys::kUseTimestampSubfolders,  ControlId::GenTimestamp,     ControlKind::Flag},
    {&keys::kVmId,                    ControlId::GenVmInstance,    ControlKind::Text},
    {&keys::kSampleSource,            ControlId::MainSource,       ControlKind::Text},
    {&keys::kSampleSourcePersistence, ControlId::MainPersistence,  ControlKind::Flag},
    {&keys::kSampleSourceOverride,    ControlId::MainOverride,     ControlKind::Flag},
    {&keys::kSampleSourceAutoreset,   ControlId::MainAutoReset,    ControlKind::Flag},
    {&keys::kRunDescription,          ControlId::MainDescription,  ControlKind::Text},
    {&keys::kTimeoutStartVm,          ControlId::GenStartTimeout,  ControlKind::Text},
    {&keys::kTimeoutStopVm,           ControlId::GenStopTimeout,   ControlKind::Text},
    {&keys::kTimeoutRevertVm,         ControlId::GenRevertTimeout, ControlKind::Text},
    {&keys::kCommandStartVm,          ControlId::GenStartCmd,      ControlKind::Command},
    {&keys::kCommandStopVm,           ControlId::GenStopCmd,       ControlKind::Command},
    {&keys::kCommandRevertVm,         ControlId::GenRevertCmd,     ControlKind::Command},
    {&keys::kKillAll1a,               ControlId::GenKill1a,        ControlKind::Flag},
    {&keys::kKillAll1b,               ControlId::GenKill1b,        ControlKind::Flag},
    {&keys::kKillAll1c,               ControlId::GenKill1c,        ControlKind::Flag},
    {&keys::kKillAll2a,               ControlId::GenKill2a,        ControlKind::Flag},
    {&keys::kKillAll2b,               ControlId::GenKill2b,        ControlKind::Flag},
    {&keys::kKillAll2c,               ControlId::GenKill2c,        ControlKind::Flag},
    {&keys::kCprBefore,               ControlId::ResBefore,        ControlKind::Lines},
    {&keys::kCprWhileEvery,           ControlId::ResEvery,         ControlKind::Text},
    {&keys::kCprWhile,                ControlId::ResWhile,         ControlKind::Lines},
    {&keys::kCprAfter,                ControlId::ResAfter,         ControlKind::Lines},
    {&keys::kCprAfterZipping,         ControlId::ResAfterZipping,  ControlKind::Flag},
    {&keys::kCppTool,                 ControlId::ProTools,         ControlKind::Lines},
    {&keys::kCppResult,               ControlId::ProResults,       ControlKind::Lines},
    {&keys::kCppBefore,               ControlId::ProBefore,        ControlKind::Lines},
    {&keys::kCppAfter,                ControlId::ProAfter,         ControlKind::Lines},
};
// clang-format on

// The record of a key, nullptr for a key no control shows.
constexpr const ProfileControl* FindProfileControl(const KeyDecl& key) {
    for (const ProfileControl& c : kProfileControls)
        if (*c.key == key) return &c;
    return nullptr;
}

}  // namespace sandock::gui
