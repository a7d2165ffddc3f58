/*
 * Captures trace output while driving XML, crypto and string helpers into their failure paths,
 * then checks the exact messages logged. Each test creates its TraceCapture first, at a chosen
 * trace level, then triggers the failures and reads the captured messages only at the end. The
 * messages are compared as fixed text, so changing a message in the library means changing the
 * expected string here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "shared/Base64.h"
#include "shared/UCrypto.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"
#include "tests/common/TraceCapture.h"

namespace {

using ::testing::Contains;

TEST(FoundationTraceTexts, EmptyXMLHandles)
{
    TraceCapture capture(UTrace::kTraceSimple);
    // A default-constructed node holds no underlying node, so each call below takes its not-set
    // path. The return values are ignored.
    UXMLNode empty;
    UXMLNode out;
    // SetNodeValue logs its message under the name SetNodeText.
    empty.SetNodeValue("x");
    empty.GetFirstChild(out);
    empty.InsertChild("a", out);
    empty.GetNodeType();
    empty.GetNextSibling(out);
    empty.GetTagName();
    const UXMLNode& constEmpty = empty;
    constEmpty["x"];
    // GetNodeText must log nothing on an empty handle; the Count check below confirms it.
    empty.GetNodeText();

    UXMLDocument doc;
    ASSERT_TRUE(doc.LoadXML("<r/>"));
    // Deleting an empty handle from a real root gives a warning. Looking up a missing attribute
    // logs the attribute name in quotes.
    doc.mRoot.DeleteChild(UXMLNode());
    doc.mRoot.GetStringAttrib("missing");

    const auto messages = capture.Messages();
    EXPECT_THAT(messages, Contains("UXMLNode::SetNodeText() - Node not set"));
    EXPECT_THAT(messages, Contains("UXMLNode::GetFirstChild() - Node not set"));
    EXPECT_THAT(messages, Contains("UXMLNode::InsertChild() - Node not set"));
    EXPECT_THAT(messages, Contains("UXMLNode::GetNodeType() - m_pNode is NULL"));
    EXPECT_THAT(messages, Contains("UXMLNode::GetNextSibling() - m_pNode is NULL"));
    // The tag name of an empty handle is reported under this name.
    EXPECT_THAT(messages, Contains("UXMLNode::GetNextChild() - Node not set"));
    EXPECT_THAT(messages, Contains("UXMLNode::GetChild() - Node not set"));
    EXPECT_THAT(messages, Contains("UXMLNode::DeleteChild() - Passed-in child is not valid"));
    EXPECT_THAT(messages, Contains("UXMLNode::GetAttribute() - Failed to get the attribute \"missing\""));
    EXPECT_EQ(capture.Count("GetNodeText"), 0u);
    // GetNodeType is an error line, DeleteChild's a warning.
    EXPECT_TRUE(capture.Contains(" Error - UXMLNode::GetNodeType() - m_pNode is NULL"));
    EXPECT_TRUE(capture.Contains(" Warning - UXMLNode::DeleteChild() - Passed-in child is not valid"));
}

TEST(FoundationTraceTexts, DocumentFailures)
{
    TraceCapture capture(UTrace::kTraceError);
    UXMLDocument doc;
    std::string xml;
    doc.GetXML(xml);
    doc.Save();
    // Besides the getter and Save on an unloaded document, four loads fail here: a byte that
    // cannot be converted, an empty string, an unclosed element and a missing file. Only the fixed
    // start of each 'Failed with error' line is matched.
    doc.LoadXML("\xff");
    doc.LoadXML("");
    doc.LoadXML("<a>");
    doc.Load("/nonexistent/file.xml");

    const auto messages = capture.Messages();
    EXPECT_THAT(messages, Contains("UXMLDocument::GetXML() - m_pIXMLDOMDocument is NULL"));
    EXPECT_THAT(messages, Contains("UXMLDocument::Save() - Not initialized"));
    EXPECT_THAT(messages, Contains("UXMLDocument::LoadXML() - Unable to convert XML string to an NSString"));
    EXPECT_THAT(messages, Contains("UXMLDocument::LoadXML() - root node is nil"));
    EXPECT_EQ(capture.Count("UXMLDocument::LoadXML() - Failed with error "), 1u);
    EXPECT_EQ(capture.Count("UXMLDocument::Load() - Failed with error "), 1u);
}

TEST(FoundationTraceTexts, CodecsAndTextHelpers)
{
    TraceCapture capture(UTrace::kTraceError);
    const unsigned char key[4] = {1, 2, 3, 4};
    unsigned char block[256];
    const unsigned char data[3] = {0, 0, 0};
    // The result of this call is not checked; only the message it logs is.
    UCrypto::ProcessData(data, sizeof data, block, 256, key, sizeof key);
    std::string out;
    // A block whose stored length is larger than the block.
    unsigned char plain[2] = {0xFF, 0xFF};
    unsigned char cipher[128];
    ASSERT_TRUE(UCrypto::ProcessData(plain, 2, cipher, 128, key, sizeof key));
    std::string text;
    // The 128-byte block is base64-encoded and then passed through DecodeAndDecrypt, whose output
    // out is not checked.
    Base64::Encode(std::string(reinterpret_cast<char*>(cipher), 128), text, false);
    UCrypto::DecodeAndDecrypt(text, key, sizeof key, out);
    // Both a null pointer and a 300-character string log a message, though the text helper test
    // shows only null makes the check fail.
    TransportManagerCommon::SanityCheckStr255(nullptr);
    TransportManagerCommon::SanityCheckStr255(std::string(300, 'a').c_str());

    const auto messages = capture.Messages();
    EXPECT_THAT(messages, Contains("UCrypto::ProcessData() - outData buffer must be multiples of 128"));
    EXPECT_THAT(messages, Contains("UCrypto::DecodeAndDecrypt() - bad data size"));
    EXPECT_THAT(messages, Contains("TransportManagerCommon::SanityCheckStr255 String pointer is unexpectedly null"));
    EXPECT_THAT(messages, Contains("TransportManagerCommon::SanityCheckStr255 String pointer > 255 characters could "
                                   "be a bad sign..."));
}

}  // namespace
