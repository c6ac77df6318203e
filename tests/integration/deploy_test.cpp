// The systemd unit in deploy/, checked by systemd's own verifier (no systemd as PID 1 needed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qs::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The unit as shipped, with ExecStart pointed at the built server; the file keeps its name, which
// the verifier reads as the unit's name.
fs::path unitForTheBuiltServer(const TempDir& dir, const std::string& extra = {}) {
  const std::string shipped = readFile(QS_UNIT_FILE);
  std::string unit = std::regex_replace(shipped, std::regex("\\nExecStart=[^\\n]*"),
                                        "\nExecStart=" + ServerProcess::binary().string());
  EXPECT_NE(unit, shipped);
  unit += extra;
  const fs::path path = dir / "quillsparrow.service";
  writeFile(path, unit);
  return path;
}

TEST(SystemdUnit, PassesTheVerifierWithoutAWarning) {
  if (runCommand({"systemd-analyze", "--version"}).exitCode != 0)
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  TempDir dir;
  const CommandResult shipped = runCommand({"systemd-analyze", "verify", unitForTheBuiltServer(dir).string()});
  EXPECT_EQ(shipped.exitCode, 0) << shipped.err;
  EXPECT_EQ(shipped.err, "");
  EXPECT_EQ(shipped.out, "");

  // The verifier does read the settings: a misspelt one is reported.
  TempDir other;
  const fs::path misspeltUnit = unitForTheBuiltServer(other, "\n[Service]\nRestrat=always\n");
  const CommandResult misspelt = runCommand({"systemd-analyze", "verify", misspeltUnit.string()});
  EXPECT_THAT(misspelt.err, HasSubstr("Unknown key 'Restrat'"));
}

}  // namespace
}  // namespace qs::testing
