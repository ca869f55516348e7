/*
 * Turns the updater's printed output into line lists for the end-to-end tests: SplitLines feeds
 * OutputAfterVersion, which checks and strips the version header and, when timed, the timing
 * footer. UpdateTransferLines builds the expected transfer lines for comparison, and the last two
 * helpers check a timestamp form and read a settings key.
 */
#include "UpdateOutput.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> OutputAfterVersion(const std::string& out, bool timed) {
  std::vector<std::string> lines = SplitLines(out);
  EXPECT_FALSE(lines.empty());
  // The EXPECT only records the failure, so return before lines[0] is read.
  if (lines.empty()) return lines;
  // rfind at position 0 tests for a prefix.
  EXPECT_EQ(lines[0].rfind("Updater (Version: ", 0), 0u) << lines[0];
  lines.erase(lines.begin());
  if (timed) {
    static const std::regex time(R"(^Update time: [0-9]+\.[0-9]{4} sec$)");
    EXPECT_TRUE(!lines.empty() && std::regex_match(lines.back(), time)) << out;
    if (!lines.empty()) lines.pop_back();
  }
  return lines;
}

namespace {

// "Transferring KIND block I of N, B bytes" for each block, then the sum.
void AddBlockLines(std::vector<std::string>& lines, const std::string& kind, size_t blocks, size_t bytes) {
  // Each block counts its 4 address bytes: 2 blocks of 100 bytes give "block 1 of 2, 104 bytes"
  // and "Transferred 2 blocks, 208 total bytes"; 0 blocks give only the total line.
  for (size_t i = 1; i <= blocks; ++i)
    lines.push_back("Transferring " + kind + " block " + std::to_string(i) + " of " + std::to_string(blocks) + ", " +
                    std::to_string(bytes + 4) + " bytes");
  lines.push_back("Transferred " + std::to_string(blocks) + " blocks, " + std::to_string(blocks * (bytes + 4)) +
                  " total bytes");
}

}  // namespace

std::vector<std::string> UpdateTransferLines(const UpdateImage& image) {
  std::vector<std::string> lines = {"Transferring loader to device"};
  AddBlockLines(lines, "loader", image.loaderBlocks, image.loaderBytes);
  lines.push_back("Starting Load on Device");
  AddBlockLines(lines, "firmware", image.firmwareBlocks, image.firmwareBytes);
  return lines;
}

bool IsTimeStamp(const std::string& text) {
  static const std::regex stamp(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})");
  return std::regex_match(text, stamp);
}

std::string SettingsValue(const std::string& settings, const std::string& key) {
  // The first matching line wins; appending "=" keeps "port" from matching "portal=1".
  for (const std::string& line : SplitLines(settings))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "<none>";
}
