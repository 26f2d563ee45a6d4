/*
 * Takes a program path and a padding amount from element attributes, checks them in Validate and
 * hands them on outside Execute, which does nothing in either class. LaunchOnShutdown also settles
 * in Validate whether the launch is suppressed, so Validate has to run before Postflight records
 * the path. PadInstallSize delivers its value through the disk space calculation.
 */
#include "Operations/LaunchAndPadOperations.h"

#include <cstdint>

#include "Engine/CommandLine.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Operations/OperationAttributes.h"
#include "Operations/RelativeNames.h"

namespace {
// The limit itself is accepted and comes to 4,194,304,000 bytes.
constexpr uint32_t kMostPaddingMegabytes = 4000;
}  // namespace

// --- launch_on_shutdown.

const AttributeParser<LaunchOnShutdown>& LaunchOnShutdown::GetAttributeParser() {
  static const AttributeParser<LaunchOnShutdown> table{{"path", &LaunchOnShutdown::SetPath}};
  return table;
}

InstallerStatus LaunchOnShutdown::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<LaunchOnShutdown>(op, attributes);
}

InstallerStatus LaunchOnShutdown::SetPath(const char* value) { return SetTextAttribute(path, value); }

InstallerStatus LaunchOnShutdown::Validate() {
  if (path.empty()) {
    return InstallerStatus(
        StatusError, FormatLocalizedString("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)"),
        InstallerStatus::Action(kActionGenericError, ""));
  }
  const InstallerStatus checked = CheckRelativeName(path, "LaunchOnShutdown::Validate");
  if (checked.IsError()) return checked;
  const char* option = InstallerMain::GetOption(InstallerMain::kOptionSkipPostLaunch);
  // The option's text is not interpreted: any non-empty value suppresses the launch, even "0",
  // while a missing or empty one leaves it on.
  suppressed = option != nullptr && *option != '\0';
  return InstallerStatus();
}

InstallerStatus LaunchOnShutdown::Execute() { return InstallerStatus(); }

InstallerStatus LaunchOnShutdown::Postflight() {
  if (suppressed) return InstallerStatus();
  InstallerState& state = GetInstallerState();
  std::string full;
  // The target path is the one the enclosing target scope set in this phase. Its closer empties
  // that field, so the full path is joined now and stored whole.
  InstallerStatus joined = JoinOperationPath(state.targetPath, path, full);
  if (joined.IsError()) {
    // Nothing is recorded; the install itself is complete, so this is only a warning.
    joined.code = StatusWarning;
    return joined;
  }
  state.SetLaunchOnShutdownPath(full.c_str());
  return InstallerStatus();
}

// --- pad_install_size.

const AttributeParser<PadInstallSize>& PadInstallSize::GetAttributeParser() {
  static const AttributeParser<PadInstallSize> table{{"megabytes", &PadInstallSize::SetMegabytes}};
  return table;
}

InstallerStatus PadInstallSize::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<PadInstallSize>(op, attributes);
}

InstallerStatus PadInstallSize::SetMegabytes(const char* value) {
  int64_t number = 0;
  // The number is read as 64 bits and clamped before narrowing: 4294967297 becomes 2147483647 and
  // is refused, where a plain cast would give 1 and pass Validate.
  const InstallerStatus status = SetNumberAttribute(number, value);
  // Beyond the 32-bit range the amount stops at its ends, which the check refuses either way.
  if (number > INT32_MAX) number = INT32_MAX;
  if (number < INT32_MIN) number = INT32_MIN;
  megabytes = static_cast<int32_t>(number);
  return status;
}

InstallerStatus PadInstallSize::Validate() {
  // As unsigned, -1 becomes 4294967295 and fails the same single test as an amount that is too
  // large; 0 passes.
  if (static_cast<uint32_t>(megabytes) > kMostPaddingMegabytes) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("Amount of padding is unspecified or too large. {ContactTechSupport} "
                                                 "(PadInstallSize::Validate)"),
                           InstallerStatus::Action(kActionGenericError, ""));
  }
  return InstallerStatus();
}

InstallerStatus PadInstallSize::CalculateDiskSpaceAndInstallDuration() {
  // Widened before multiplying, so the product is formed in 64 bits: 3 gives 3,145,728 bytes.
  diskSize = static_cast<uint64_t>(static_cast<uint32_t>(megabytes)) * 1048576u;
  // Execute writes nothing, so the padding counts as space but carries no weight.
  weight = 0.0f;
  return InstallerStatus();
}

InstallerStatus PadInstallSize::Execute() { return InstallerStatus(); }

namespace {
const FileOperationRegistration registerLaunchOnShutdown("launch_on_shutdown", &LaunchOnShutdown::Create);
const FileOperationRegistration registerPadInstallSize("pad_install_size", &PadInstallSize::Create);
}  // namespace
