// The NAS unit's command records and configuration documents: a TMCmd
// record comes back with "Result" and "ResultDetails" from the unit's table.
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/SimNASUnit.h"

namespace sim {

namespace {

// The command whose requests, when no scripted answer matches, are answered from the unit's
// configuration documents instead of getting the default answer.
constexpr int kCmdGetConfig = 30;
// The result code, packed through NASCommandAnswer::Packed, of the reply to a request that does
// not parse as XML.
constexpr uint32_t kBadXML = 9;

std::string DottedAddress(uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
    return text;
}

std::string Serialise(const pugi::xml_document& document)
{
    std::ostringstream text;
    // Raw output without a declaration: no indentation, newlines or XML prolog are added.
    document.save(text, "", pugi::format_raw | pugi::format_no_declaration);
    return text.str();
}

// A configuration document inside the configuration root, as the unit
// answers a configuration read.
std::string InConfigRoot(const std::string& document)
{
    pugi::xml_document wrapper;
    pugi::xml_node root = wrapper.append_child("TWXNASConfig");
    pugi::xml_document parsed;
    // A document that fails to parse or has no root element leaves the wrapper as an empty
    // TWXNASConfig element.
    if (parsed.load_string(document.c_str()) && parsed.document_element())
        root.append_copy(parsed.document_element());
    return Serialise(wrapper);
}

}  // namespace

NASCommandAnswer NASCommandAnswer::Text(uint64_t result, const std::string& text)
{
    NASCommandAnswer answer;
    answer.mResult = result;
    answer.mDetails = text;
    return answer;
}

NASCommandAnswer NASCommandAnswer::XML(uint64_t result, const std::string& xml)
{
    // Same as Text, but AnswerRecord later tries to parse the details and insert them as elements
    // under ResultDetails.
    NASCommandAnswer answer = Text(result, xml);
    answer.mDetailsAreXML = true;
    return answer;
}

std::string SimNASUnit::DefaultSharesConfig()
{
    return "<TWXShareConfig><ConfigVersionBasis>1</ConfigVersionBasis><Shares><Share><ShareName>Public</ShareName>"
           "<ShareState>1</ShareState><TimeMachineEnabled>0</TimeMachineEnabled><ShareUsers><ShareUser>"
           "<ShareUsername>Everyone</ShareUsername><ShareUserAccess>1</ShareUserAccess></ShareUser></ShareUsers>"
           "</Share></Shares><UserList><UserEntry><User><Username>admin</Username></User></UserEntry></UserList>"
           "</TWXShareConfig>";
}

std::string SimNASUnit::DefaultAdminConfig() { return "<TWXNasAdminConfig><UserName>admin</UserName></TWXNasAdminConfig>"; }

// Callers hold mLock. A scripted document wins; otherwise one is built from the status element
// mName and the unit's address, with a fixed subnet and gateway.
std::string SimNASUnit::NetworkConfigLocked() const
{
    if (mNetworkConfig)
        return *mNetworkConfig;
    return "<TWXNasNetworkConfig><NasName>" + mStatus.Get("mName") + "</NasName><IPConfig><Interface0><IP>" +
           DottedAddress(Address()) +
           "</IP><Subnet>255.0.0.0</Subnet><Gateway>0.0.0.0</Gateway></Interface0></IPConfig></TWXNasNetworkConfig>";
}

void SimNASUnit::SetNetworkConfig(const std::string& xml)
{
    std::lock_guard<std::mutex> lock(mLock);
    mNetworkConfig = xml;
}

void SimNASUnit::SetSharesConfig(const std::string& xml)
{
    std::lock_guard<std::mutex> lock(mLock);
    mSharesConfig = xml;
}

void SimNASUnit::SetAdminConfig(const std::string& xml)
{
    std::lock_guard<std::mutex> lock(mLock);
    mAdminConfig = xml;
}

std::string SimNASUnit::NetworkConfig() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return NetworkConfigLocked();
}

std::string SimNASUnit::SharesConfig() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mSharesConfig;
}

std::string SimNASUnit::AdminConfig() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mAdminConfig;
}

// Callers hold mLock. Both "Network" and "TWXNasNetworkConfig" name the network document; an
// unknown parameter gives an empty string, which AnswerRecord takes as no document.
std::string SimNASUnit::ConfigDocumentLocked(const std::string& parameter) const
{
    if (parameter == "TWXNasAdminConfig")
        return mAdminConfig;
    if (parameter == "TWXShareConfig")
        return mSharesConfig;
    if (parameter == "Network" || parameter == "TWXNasNetworkConfig")
        return NetworkConfigLocked();
    return std::string();
}

std::string SimNASUnit::AnswerRecord(const std::string& request, uint8_t& status)
{
    // On the non-XML path below, status stays 0; otherwise it is taken from the chosen answer.
    status = 0;
    pugi::xml_document record;
    // A request that is not XML gets a fresh TMCmd with only the bad-XML Result and an empty
    // ResultDetails, and is noted as a protocol error.
    if (!record.load_string(request.c_str()) || !record.document_element()) {
        NoteProtocolError("a TMCmd record that is not XML");
        record.reset();
        pugi::xml_node root = record.append_child("TMCmd");
        root.append_child("Result").text().set(std::to_string(NASCommandAnswer::Packed(kBadXML)).c_str());
        root.append_child("ResultDetails");
        return Serialise(record);
    }
    pugi::xml_node root = record.document_element();
    // A missing or non-numeric CmdID reads as 0.
    const int command = static_cast<int>(std::strtol(root.child("CmdID").text().get(), nullptr, 10));
    // The parameter is the name of the first element child of Params, text nodes skipped; with no
    // such child it is empty.
    const pugi::xml_node first = root.child("Params").find_child([](pugi::xml_node node) {
        return node.type() == pugi::node_element;
    });
    const std::string parameter = first ? first.name() : "";

    NASCommandAnswer answer;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // A parameter with its text ("Name=Catalog") first, then the
        // parameter alone, then any.
        auto found = mCommandAnswers.find({command, parameter + "=" + first.text().get()});
        if (found == mCommandAnswers.end())
            found = mCommandAnswers.find({command, parameter});
        if (found == mCommandAnswers.end())
            found = mCommandAnswers.find({command, std::string()});
        // With no scripted match, only a configuration read produces an answer, and only for a
        // known document; anything else keeps the default-constructed answer.
        if (found != mCommandAnswers.end()) {
            answer = found->second;
        } else if (command == kCmdGetConfig) {
            const std::string document = ConfigDocumentLocked(parameter);
            if (!document.empty())
                answer = NASCommandAnswer::XML(NASCommandAnswer::Packed(0), InConfigRoot(document));
        }
    }
    status = answer.mStatus;

    // Any Result or ResultDetails the host sent are removed so the reply holds exactly one of
    // each, appended after the echoed request elements.
    while (root.remove_child("Result")) {
    }
    while (root.remove_child("ResultDetails")) {
    }
    root.append_child("Result").text().set(std::to_string(answer.mResult).c_str());
    pugi::xml_node details = root.append_child("ResultDetails");
    pugi::xml_document inner;
    // Details marked XML that fail to parse fall through to the text branch and go in as text;
    // empty details leave ResultDetails empty.
    if (answer.mDetailsAreXML && inner.load_string(answer.mDetails.c_str()) && inner.document_element())
        details.append_copy(inner.document_element());
    else if (!answer.mDetails.empty())
        details.text().set(answer.mDetails.c_str());
    return Serialise(record);
}

}  // namespace sim
