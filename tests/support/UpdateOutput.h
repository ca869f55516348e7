#pragma once
// What updater -U prints, for the end-to-end tests of the update and the recovery.
#include <string>
#include <vector>

#include "BirdBuilder.h"

// The text in lines, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);
// Standard output after the version line (checked to be one). With timed, the last line must be
// "Update time: S.SSSS sec", and is cut off too.
std::vector<std::string> OutputAfterVersion(const std::string& out, bool timed);
// The lines of an update of `image` after its first line: its loader blocks, then its firmware
// blocks (each with its 4 address bytes).
std::vector<std::string> UpdateTransferLines(const UpdateImage& image = {});
// "Wed Jun 30 21:49:08 1993": KeyValueStore::TimeStamp's form.
bool IsTimeStamp(const std::string& text);
// The value of KEY in a settings text ("KEY=value" lines); nothing found: "<none>".
std::string SettingsValue(const std::string& settings, const std::string& key);
