/*
 * Backs the share management tests with a simulated NAS unit and a real NAS device whose adapter
 * sends each command record to the unit over its command session. Start creates the unit, then the
 * device with polling off and an adapter factory that always yields the configuration-reading
 * adapter, points the manager at the device and opens the unit. Reads of the administrator or
 * shares configuration are rewritten as one generic configuration read naming that element.
 * ConfigReads recovers those element names from the messages the unit received.
 */
#include "nasunit_support.h"

#include "TMShared/TMCmd.h"
#include "TransportManager/dll/devices/ESANASAdapter.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"

namespace nastest {

namespace {

// The configuration element that a read of the command asks the unit for;
// null for the commands that go to the unit as they are.
const char* ConfigParameter(int id)
{
    switch (id) {
    case TMCmd::eCmdGetAdminConfig:
        return "TWXNasAdminConfig";
    case TMCmd::eCmdGetSharesConfig:
        return "TWXShareConfig";
    default:
        return nullptr;
    }
}

// Sends each record to the unit over the unit's command session. The reply
// is the first element of "ResultDetails" (for the administrator and shares
// reads the document inside it), else its text; the result is "Result".
class ConfigReadingAdapter : public ESANASAdapter {
public:
    explicit ConfigReadingAdapter(ESANASLUN* lun) : mLUN(lun) {}

    TWXError processCommand(TMCmd& cmd, std::string* reply) override
    {
        const int id = static_cast<TMCmd::ECommands>(cmd);
        const char* parameter = ConfigParameter(id);
        std::string record(cmd);
        // Rewritten into a generic configuration read for the same unit, with one parameter
        // element named after the document asked for; other commands go to the unit as they are.
        if (parameter) {
            TMCmd read(TMCmd::eCmdGetConfig);
            read["ESAID"] = cmd["ESAID"].GetNodeTextW();
            read["Params"][parameter].SetNodeText(parameter);
            record = std::string(read);
        }
        UXMLDocument doc;
        TWXError result;
        // On a failed send the result is returned and reply is left as it was.
        if (!SendRecordToUnit(mLUN, record, doc, result))
            return result;
        const UXMLNode details = static_cast<const UXMLNode&>(doc.mRoot)["ResultDetails"];
        UXMLNode first;
        std::string text = details.GetNodeText();
        // With a child, the reply is the child's XML, or for a rewritten read the XML of the
        // child's own first child; without one, it is the plain text of ResultDetails.
        if (details.GetFirstChild(first)) {
            UXMLNode inner;
            text = parameter && first.GetFirstChild(inner) ? inner.GetXMLText() : first.GetXMLText();
        }
        // reply may be null when only the result matters.
        if (reply)
            *reply = text;
        return result;
    }
    TWXError installFirmware(const std::wstring&) override { return TWXError(kTWXNotImplemented); }
    TWXError uploadDiagnosticsFiles(const std::wstring&) override { return TWXError(kTWXNotImplemented); }
    TWXError setConfig(TMCmd& cmd, std::string& reply, const ESAProtocol::ESAFirmwareInfo&) override
    {
        return processCommand(cmd, &reply);
    }
    // Setting the time succeeds without reaching the unit.
    TWXError setESATime(uint32_t, uint32_t) override { return TWXError(kTWXSuccess); }
    bool isConnected() const override { return mLUN->isConnected(); }

private:
    ESANASLUN* mLUN;
};

}  // namespace

NASUnitFixture::~NASUnitFixture()
{
    // The device goes first, then the manager's pointer to it; after TakeDevice the reset finds
    // nothing to delete.
    mDevice.reset();
    mManager.mDevice = nullptr;
}

bool NASUnitFixture::Start(uint8_t last, const std::string& unitID)
{
    mUnit = std::make_unique<sim::SimNASUnit>(unitID);
    // last fills the low byte of the unit's loopback address.
    if (!mUnit->Start(0x7F003900u | last))
        return false;
    mUnit->SetNotifyPeriod(60000);
    mDevice = std::make_unique<ESANASDevice>();
    mDevice->SetContext(&mContext);
    ESADevice::Timing timing;
    // Polling is off, so the device only talks to the unit when a test drives it.
    timing.pollPeriod = UThread::kInfinite;
    mDevice->SetTiming(timing);
    // The kind and both strings are ignored.
    mDevice->SetAdapterFactory([](ESANASAdapter::Kind, ESANASLUN* lun, const std::wstring&, const std::wstring&) {
        return std::unique_ptr<ESANASAdapter>(std::make_unique<ConfigReadingAdapter>(lun));
    });
    mManager.mDevice = mDevice.get();
    return OpenUnit(*mDevice, *mUnit);
}

std::vector<std::string> NASUnitFixture::ConfigReads() const
{
    std::vector<std::string> reads;
    for (const sim::NASMessage& message : mUnit->Messages(sim::NASMatch::Type(kNetTMTMCmd))) {
        UXMLDocument doc;
        if (!doc.LoadXML(message.Text()))
            continue;
        const UXMLNode& root = doc.mRoot;
        // Only generic configuration reads count; the rewritten administrator and shares reads are
        // among them.
        if (root["CmdID"].GetNodeLong() != TMCmd::eCmdGetConfig)
            continue;
        UXMLNode first;
        // The tag of the first Params child names what was read.
        if (root["Params"].GetFirstChild(first))
            reads.push_back(first.GetTagName());
    }
    return reads;
}

}  // namespace nastest
