// The numbers of a command table's row against the "Params" of a record:
// which records their command may run with, and what the trace says of one
// it may not.
#include <gtest/gtest.h>

#include <string>

#include "TMShared/CommandTable.h"
#include "tests/common/TraceCapture.h"

namespace {

// Each case builds a record from one parameter spec and checks ParamsFit against the expected
// answer. A 16-bit number fits from 0 to 65535, and 65536 is refused. Whitespace around a number,
// including CR, LF and tab, is accepted. Signs, decimal points, inner blanks, non-ASCII digits,
// nested elements, a differently cased tag and a repeated element are all refused.
TEST(CommandParams, ARecordFitsOnlyWithEveryNumberPlainAndInItsRange)
{
    // One spec, the markup to test it against, and the answer ParamsFit must give for a row
    // holding only that spec.
    struct Case {
        CommandParam param;
        // The inner markup of "Params"; nullptr: the record has no "Params".
        const char* params;
        // The expected result of ParamsFit for this single-parameter row.
        bool fits;
    };
    // A Required number must be present with a value; "<Value/>" and blank content both fail it.
    const CommandParam level = Required("Value", kUInt16Param);
    // An Optional number passes when its element is absent or empty, as the port cases show. A
    // value that is present must still parse and be in range.
    const CommandParam port = Optional("PortNumber", kPortParam);
    // Size is a full 64-bit value: 18446744073709551615 is 2^64-1 and fits, while one more
    // overflows and is refused rather than wrapping.
    const CommandParam size = Optional("Size", kUInt64Param);
    const CommandParam force = Optional("ForceRestart", kBooleanParam);
    // A decimal flag takes only the number: "1" fits but "true" does not, unlike kBooleanParam.
    const CommandParam alerts = Optional("EnableEmailAlerts", kDecimalFlagParam);
    const CommandParam name = Required("Name", kTextParam);
    // TextUpTo(4) limits the text by bytes, not characters. The two two-byte characters reach the
    // limit exactly, so adding "x" makes five bytes and is refused.
    const CommandParam command = Required("ESACommand", TextUpTo(4));
    // An optional text accepts an empty element, while the required Name does not.
    const CommandParam labels = Optional("LunLabels", kTextParam);
    const Case cases[] = {
        {level, "<Value>0</Value>", true},
        {level, "<Value>65535</Value>", true},
        {level, "<Value> 007\r\n\t</Value>", true},
        {level, "<Value>65536</Value>", false},
        {level, nullptr, false},
        {level, "", false},
        {level, "<Value/>", false},
        {level, "<Value>  </Value>", false},
        {level, "<value>1</value>", false},
        {level, "<Value>-0</Value>", false},
        {level, "<Value>+1</Value>", false},
        {level, "<Value>1 2</Value>", false},
        {level, "<Value>1.0</Value>", false},
        {level, "<Value>\xD9\xA1</Value>", false},  // an Arabic-Indic one
        {level, "<Value>1<Unit/></Value>", false},
        // A parameter given twice: the record does not load.
        {level, "<Value>1</Value><Value>1</Value>", false},
        {level, "<Value>x</Value><Value>1</Value>", false},
        {port, nullptr, true},
        {port, "<PortNumber></PortNumber>", true},
        {port, "<PortNumber>0</PortNumber>", true},
        {port, "<PortNumber>65536</PortNumber>", false},
        {port, "<PortNumber>1</PortNumber>", true},
        {port, "<PortNumber>65535</PortNumber>", true},
        {port, "<PortNumber>587 </PortNumber>", true},
        {port, "<PortNumber>smtp</PortNumber>", false},
        {size, "<Size>18446744073709551615</Size>", true},
        {size, "<Size>18446744073709551616</Size>", false},
        {size, "<Size>99999999999999999999999</Size>", false},
        // A boolean as its reader takes it: by the first character after
        // blanks and tabs.
        {force, "<ForceRestart>1</ForceRestart>", true},
        {force, "<ForceRestart>TRUE</ForceRestart>", true},
        {force, "<ForceRestart> no\r\n</ForceRestart>", true},
        {force, "<ForceRestart>Yes</ForceRestart>", true},
        {force, "<ForceRestart>2</ForceRestart>", false},
        {force, "<ForceRestart>-1</ForceRestart>", false},
        {force, "<ForceRestart>enabled</ForceRestart>", false},
        {force, "<ForceRestart>truth</ForceRestart>", false},
        {force, "<ForceRestart>\ntrue</ForceRestart>", false},
        // The mailer reads its switches as decimal numbers.
        {alerts, "<EnableEmailAlerts>1</EnableEmailAlerts>", true},
        {alerts, "<EnableEmailAlerts>true</EnableEmailAlerts>", false},
        // A text that its command cannot do without: there, not empty nor
        // blank, no element inside, no longer than the command takes.
        {name, "<Name>Studio</Name>", true},
        {name, "<Name> x </Name>", true},
        {name, "<Name>&lt;&amp;&gt;</Name>", true},
        {name, "<Name>0</Name>", true},
        {name, nullptr, false},
        {name, "", false},
        {name, "<Name/>", false},
        {name, "<Name>  </Name>", false},
        {name, "<name>Studio</name>", false},
        {name, "<Name>Stu<b/>dio</Name>", false},
        {command, "<ESACommand>abcd</ESACommand>", true},
        {command, "<ESACommand>\xC3\xA9\xC3\xA9</ESACommand>", true},  // four bytes
        {command, "<ESACommand>abcde</ESACommand>", false},
        {command, "<ESACommand>\xC3\xA9\xC3\xA9x</ESACommand>", false},
        {labels, nullptr, true},
        {labels, "<LunLabels/>", true},
        {labels, "<LunLabels>Media</LunLabels>", true},
    };
    // Params is added only when params is non-null. nullptr drops the element entirely, while ""
    // leaves an empty Params, and both must fail a required parameter.
    for (const Case& c : cases) {
        const std::string text = std::string("<TMCmd><CmdID>8</CmdID>") +
                                 (c.params ? std::string("<Params>") + c.params + "</Params>" : "") + "</TMCmd>";
        // Aggregate initialisation puts the case's spec in slot 0 and value-initialises the
        // remaining slots. ParamsFit treats those as no parameter, as the empty row at the end
        // shows.
        const CommandParam params[kMaxCommandParams] = {c.param};
        // Streaming the record into the assertion shows the whole failing markup in the test
        // output.
        EXPECT_EQ(ParamsFit(params, TMCmd(text)), c.fits) << text;
    }
}

// Only Value is out of range here: ForceRestart is optional and absent, and UniqueLUNID 1000 fits
// 16 bits. The refusal line therefore has to name Value, and it must do so without echoing the
// extra Password element.
TEST(CommandParams, EveryNumberOfTheRowIsCheckedAndTheTraceNamesTheOneThatDidNotFit)
{
    const CommandParam params[kMaxCommandParams] = {Optional("ForceRestart", kBooleanParam),
                                                    Required("UniqueLUNID", kUInt16Param),
                                                    Required("Value", kBooleanParam)};
    // Collects error-level trace lines so Contains can search them.
    TraceCapture trace(UTrace::kTraceError);
    // The trace names the command by its enum name, which is eCmdForceSingleInitiator for CmdID
    // 68.
    const TMCmd refused("<TMCmd><CmdID>68</CmdID><Params><UniqueLUNID>1000</UniqueLUNID><Value>2</Value>"
                        "<Password>secret</Password></Params></TMCmd>");
    EXPECT_FALSE(ParamsFit(params, refused));
    EXPECT_TRUE(trace.Contains(
        "ParamsFit - eCmdForceSingleInitiator refused: \"Value\" is not a decimal number from 0 to 1 nor true, false, "
        "yes or no"));
    // An element the row does not list must never have its content copied into the trace.
    EXPECT_FALSE(trace.Contains("secret"));

    // A missing required number is reported as "missing", whereas the text case below says
    // "missing or empty".
    EXPECT_FALSE(ParamsFit(params, TMCmd("<TMCmd><CmdID>68</CmdID><Params><Value>1</Value></Params></TMCmd>")));
    EXPECT_TRUE(trace.Contains("ParamsFit - eCmdForceSingleInitiator refused: \"UniqueLUNID\" under \"Params\" is "
                               "missing"));
    // Both required values are in range and the optional one is absent, so the row fits.
    EXPECT_TRUE(ParamsFit(
        params, TMCmd("<TMCmd><CmdID>68</CmdID><Params><UniqueLUNID>1000</UniqueLUNID><Value>0</Value></Params></TMCmd>")));

    // A text is named, never shown: it may be anything a client typed.
    const CommandParam texts[kMaxCommandParams] = {Required("Name", kTextParam), Required("Path", TextUpTo(8))};
    // Path is present and short, so the refusal can only come from the missing Name.
    EXPECT_FALSE(ParamsFit(texts, TMCmd("<TMCmd><CmdID>29</CmdID><Params><Path>/a</Path></Params></TMCmd>")));
    EXPECT_TRUE(trace.Contains("ParamsFit - eCmdUploadDiags refused: \"Name\" under \"Params\" is missing or empty"));
    EXPECT_FALSE(ParamsFit(
        texts, TMCmd("<TMCmd><CmdID>29</CmdID><Params><Name>n</Name><Path>/home/ann/secret</Path></Params></TMCmd>")));
    // The length refusal gives the limit in bytes, 8 here, and never the offending value.
    EXPECT_TRUE(trace.Contains("ParamsFit - eCmdUploadDiags refused: \"Path\" is longer than 8 bytes"));
    EXPECT_FALSE(trace.Contains("/home/ann"));

    // A row without numbers takes any record.
    const CommandParam none[kMaxCommandParams] = {};
    // A row with every slot empty imposes nothing, so even a non-numeric Value is accepted.
    EXPECT_TRUE(ParamsFit(none, TMCmd("<TMCmd><CmdID>15</CmdID><Params><Value>x</Value></Params></TMCmd>")));
}

}  // namespace
