#pragma once
// What the service's HTTPS transfers are held to, from the settings store:
// the extra certificate authorities a site trusts besides the system's (the
// setting "TransferCAFile" of the default section, a PEM file's path; none
// when empty), with the limits of TransferOptions as they are.
#include "shared/TransferOptions.h"

// The setting that names the extra CA file.
inline constexpr const wchar_t* kTransferCAFileSetting = L"TransferCAFile";

// Read when a transfer is made, so a changed setting applies to the next one.
TransferOptions GetTransferOptions();
