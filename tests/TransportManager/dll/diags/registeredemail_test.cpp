// The registered e-mail lookup against an HTTPS peer standing in for the
// registration API: the request on the wire, the codes of each kind of answer,
// and a serial number that tries to change the query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "tests/common/TraceCapture.h"
#include "upload_support.h"

using namespace uploadtest;
using ::testing::ElementsAre;

namespace {

class RegisteredEmailTest : public ::testing::Test, protected UploadFixture {
protected:
    // Every test stops at once if the upload fixture could not be made ready.
    void SetUp() override { ASSERT_TRUE(Ready()); }
    // The peer writes each request it receives into this folder, and ReadRequests reads them back.
    TempFolder mRecord{"registration"};
};

TEST_F(RegisteredEmailTest, TheQueryIsAnAuthenticatedGetWithTheSerialAsXMLText)
{
    // --body sets the peer's answer; an empty registrations list is enough here, because only the
    // outgoing requests are checked.
    auto peer = StartPeer({"--body", "<registrations/>"}, mRecord.Path());
    UsePeer(L"RegistrationHost", *peer);
    TraceCapture trace(UTrace::kTraceSimple);

    std::string address = "stale";
    // A serial that carries closing and opening tags, to show it cannot add a second search term
    // to the query.
    Manager().GetRegisteredEmail("DX1</serial_number_equals><serial_number_equals>DX2", address);
    Manager().GetRegisteredEmail(kSerial, address);

    const auto requests = ReadRequests(mRecord.Path());
    ASSERT_EQ(requests.size(), 2u);
    for (const RawRequest& request : requests) {
        // For both requests the API key goes in the query string as well as in the Basic
        // authorization header.
        EXPECT_EQ(request.requestLine, "GET /admin/registrations.xml?api_key=Reg-Test-Key-0123456789 HTTP/1.1");
        // base64 of "api:Reg-Test-Key-0123456789"
        EXPECT_THAT(request.Values("Authorization"), ElementsAre("Basic YXBpOlJlZy1UZXN0LUtleS0wMTIzNDU2Nzg5"));
        EXPECT_THAT(request.Values("Content-Type"), ElementsAre("application/xml"));
    }
    // The serial stays text inside the one element.
    EXPECT_EQ(requests[0].body,
              "<search><serial_number_equals>DX1&lt;/serial_number_equals&gt;&lt;serial_number_equals&gt;DX2"
              "</serial_number_equals></search>");
    EXPECT_EQ(requests[1].body, "<search><serial_number_equals>DX1234567890123</serial_number_equals></search>");
    // The key is sent on the wire but never reaches the trace.
    EXPECT_FALSE(trace.Contains(kRegistrationKey));
}

TEST_F(RegisteredEmailTest, EachAnswerGivesItsCodeAndAddress)
{
    struct Case {
        const char* what;
        std::vector<std::string> answer;
        uint32_t code;
        std::string address;
        const char* trace;
    };
    // Each case gives the peer's arguments, the expected result code and address, and an expected
    // trace line or nullptr.
    const Case cases[] = {
        {"registered",
         {"--body", "<registrations><registration><id>7</id><user><name>Owner</name>"
                    "<email>owner@example.com</email></user></registration></registrations>"},
         0, "owner@example.com", nullptr},
        {"registered without an address", {"--body", "<registrations><registration/></registrations>"}, 0, "",
         nullptr},
        {"not registered", {"--body", "<registrations/>"}, 1, "",
         "UploadDiagsThread::GetRegisteredEmailForDevice - Error: Registration node doesn't exist in response XML "
         "<registrations/>"},
        {"not XML", {"--status", "503", "--body", "Service Unavailable"}, 9, "",
         "UploadDiagsThread::GetRegisteredEmailForDevice - Error while loading the response XML Service Unavailable"},
        {"no answer", {"--body", ""}, 9, "",
         "UploadDiagsThread::GetRegisteredEmailForDevice - Error while loading the response XML "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto peer = StartPeer(c.answer);
        UsePeer(L"RegistrationHost", *peer);
        TraceCapture trace(UTrace::kTraceSimple);
        // address starts as "stale", so each case shows that it is overwritten, with empty text
        // wherever no address is found.
        std::string address = "stale";
        const TWXError result = Manager().GetRegisteredEmail(kSerial, address);
        EXPECT_EQ(result.GetCode(), c.code);
        EXPECT_EQ(address, c.address);
        // Only the failing cases carry a trace line to check.
        if (c.trace) {
            EXPECT_TRUE(trace.Contains(c.trace));
        }
    }

    // No peer at all: the failed transfer leaves no answer.
    SetSetting(L"RegistrationHost", "127.0.0.1:1");
    std::string address = "stale";
    EXPECT_EQ(Manager().GetRegisteredEmail(kSerial, address).GetCode(), 9u);
    EXPECT_EQ(address, "");
}

}  // namespace
