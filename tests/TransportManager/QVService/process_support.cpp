#include "process_support.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace processtest {

namespace fs = std::filesystem;

bool OnlyLoopbackReachable()
{
    ifaddrs* addresses = nullptr;
    if (getifaddrs(&addresses) != 0)
        return false;
    bool onlyLoopback = true;
    for (ifaddrs* entry = addresses; entry; entry = entry->ifa_next)
        if (!(entry->ifa_flags & IFF_LOOPBACK))
            onlyLoopback = false;
    freeifaddrs(addresses);
    return onlyLoopback;
}

void WriteDiagsSettings(const TempRoot& root)
{
    const std::string folder = root.Path(std::string(kAllUsersFolder) + "/settings");
    fs::create_directories(folder);
    std::ofstream(folder + "/DiagsSettings.xml")
        << "<?xml version=\"1.0\"?>\n<Diags><DiagDirectoryMac>" << kAllUsersFolder
        << "/Logs</DiagDirectoryMac><EnableFileTrace>1</EnableFileTrace><EnableSocketTrace>0</EnableSocketTrace>"
           "<TraceLevel>3</TraceLevel><NumberOfHistoryLogs>5</NumberOfHistoryLogs><TraceFileSize>5</TraceFileSize>"
           "</Diags>\n";
}

std::string TraceText(const TempRoot& root)
{
    std::string text;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(root.Path(std::string(kAllUsersFolder) + "/Logs"), error)) {
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

}  // namespace processtest
