#pragma once
// The host's side of a unit's diagnostics archive: its system log, the logs
// of the iSCSI initiator software, and a listing of the SCSI devices that the
// host sees (platform::HostDiagnostics says where each comes from).
#include <memory>

class ZipArchive;

namespace platform {
class HostDiagnostics;
}

namespace TransportManagerCommon {

// Adds to the open archive, in this order: with the flag, the system log as
// "system.log" (an empty entry when the host has none); "/tmp/iscsid.log"
// and "/tmp/xtendsancli.log" when they exist; and "ioreg.txt", the listing
// of the SCSI devices, when it is not empty. Nothing is reported: what
// cannot be had is left out. Files made on the way go in a temporary folder
// of the call's own and do not stay, so that calls for two units may run at
// once.
void AddSystemLogsToArchive(ZipArchive& archive, bool withSystemLog);

// Where the host's logs and devices are read; returns the source it
// replaces. Null: the Linux host.
std::shared_ptr<platform::HostDiagnostics> SetHostDiagnosticsSource(std::shared_ptr<platform::HostDiagnostics> source);

}  // namespace TransportManagerCommon
