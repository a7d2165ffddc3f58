#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"

namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string XMLOf(const UXMLDocument& doc)
{
    std::string xml;
    EXPECT_TRUE(doc.GetXML(xml));
    return xml;
}

// A folder of its own under the test's private root.
std::string TestFolder()
{
    std::string folder = platform::RootedPath("/xmltest");
    std::filesystem::create_directories(folder);
    return folder;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(XMLDocument, EmptyDocumentSerialisesWithDeclaration)
{
    UXMLDocument doc;
    EXPECT_FALSE(doc.IsLoaded());
    std::string xml;
    EXPECT_FALSE(doc.GetXML(xml));
    EXPECT_FALSE(doc.Save("/nonexistent/never"));

    ASSERT_TRUE(doc.CreateEmptyDoc(nullptr, "TMCmd"));
    EXPECT_EQ(doc.mRoot.GetTagName(), "TMCmd");
    EXPECT_EQ(doc.mRoot.GetChildCount(), 0);
    EXPECT_EQ(XMLOf(doc), kDeclaration + "<TMCmd/>");
    EXPECT_EQ(doc.GetPath(), "");

    // A root name that is not one whole tag name makes no document.
    for (const char* bad : {"", "a b", "a/><b", "a x='1'", "<a"}) {
        EXPECT_FALSE(doc.CreateEmptyDoc("/x", bad)) << bad;
        EXPECT_FALSE(doc.IsLoaded()) << bad;
        EXPECT_FALSE(doc.mRoot.IsValid()) << bad;
    }
}

TEST(XMLDocument, LoadXMLRefusesWhatIsNotOneDocument)
{
    UXMLDocument doc;
    const char* const bad[] = {
        "",                       // no root
        "   ",                    // no root
        "<a>",                    // unclosed
        "<a></b>",                // mismatched
        "<a/><b/>",               // two roots
        "<a>\xff</a>",            // not UTF-8
        "<a>\xc0\xaf</a>",        // overlong UTF-8
    };
    for (const char* text : bad) {
        ASSERT_TRUE(doc.LoadXML("<ok/>"));
        EXPECT_FALSE(doc.LoadXML(text)) << text;
        // A failed load drops the previous document.
        EXPECT_FALSE(doc.IsLoaded()) << text;
        EXPECT_FALSE(doc.mRoot.IsValid()) << text;
    }
    EXPECT_FALSE(doc.LoadXML(static_cast<const char*>(nullptr)));
    // A wide text with a lone surrogate cannot become UTF-8.
    const wchar_t surrogate[] = {L'<', L'a', L'>', static_cast<wchar_t>(0xD800), L'<', L'/', L'a', L'>', 0};
    EXPECT_FALSE(doc.LoadXML(surrogate));
}

// Texts that are not well-formed XML: characters that XML 1.0 does not allow,
// as references or raw, and anything but blanks, comments and processing
// instructions outside the root element.
const char* const kNotWellFormed[] = {
    "<a>&#xD800;</a>",                     // surrogates
    "<a>x&#xDFFF;y</a>",
    "<a>&#55296;</a>",
    "<a>&#x110000;</a>",                   // above U+10FFFF
    "<a>&#1114112;</a>",
    "<a>&#x100000041;</a>",                // would wrap around to "A"
    "<a>&#99999999999999999999;</a>",
    "<a>x&#0;y</a>",                       // would cut the text short
    "<a>&#x0;</a>",
    "<a>&#1;</a>",                         // controls other than tab, LF, CR
    "<a>&#8;</a>",
    "<a>&#11;</a>",
    "<a>&#12;</a>",
    "<a>&#x1F;</a>",
    "<a>&#xFFFE;</a>",
    "<a>&#65535;</a>",
    "<a b=\"&#1;\"/>",                     // in an attribute value
    "<a><b c=\"x&#xD800;\">t</b></a>",
    "<a><b>ok</b><c>&#2;</c></a>",
    "<TMCmd><CmdID>\x01" "23</CmdID></TMCmd>",  // the same characters raw
    "<a>\x08</a>",
    "<a>x\x0by</a>",
    "<a>\x0c</a>",
    "<a>\x1f</a>",
    "<a>\xef\xbf\xbe</a>",                  // U+FFFE
    "<a>\xef\xbf\xbf</a>",                  // U+FFFF
    "<a b=\"\x01\"/>",
    "<a\x02/>",
    "<a><!--\x03--></a>",
    "<a><![CDATA[\x04]]></a>",
    "<a><?p \x05?></a>",
    "\x06<a/>",
    "<a/>\x07",
    "<a/>junk",                            // outside the root
    "<a>x</a>\n junk \n",
    "junk<a/>",
    "<a/>&#32;",
    "<a/>&amp;",
    "<a/><![CDATA[x]]>",
    "<a/><!DOCTYPE a>",
    "<a/><?xml version=\"1.0\"?>",
    "<!--c--><?xml version=\"1.0\"?><a/>",
    "<a/><!--c-->x<?p?>",
};

TEST(XMLDocument, TextThatIsNotWellFormedIsRefused)
{
    const std::string path = TestFolder() + "/bad.xml";
    for (const char* text : kNotWellFormed) {
        UXMLDocument doc;
        ASSERT_TRUE(doc.LoadXML("<ok/>"));
        EXPECT_FALSE(doc.LoadXML(text)) << text;
        EXPECT_FALSE(doc.IsLoaded()) << text;
        EXPECT_FALSE(doc.mRoot.IsValid()) << text;
        EXPECT_FALSE(doc.LoadXML(toWideString(text))) << text;
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << text;
        }
        EXPECT_FALSE(doc.Load(path)) << text;
        EXPECT_FALSE(doc.IsLoaded()) << text;
    }
}

TEST(XMLDocument, AZeroInAFileIsRefusedAndTheAllowedControlsAndNeighboursLoad)
{
    const std::string path = TestFolder() + "/zero.xml";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << std::string("<a>x\0y</a>", 10);
    }
    UXMLDocument doc;
    EXPECT_FALSE(doc.Load(path));

    // Tab, line feed, carriage return, U+FFFD and U+10000 are characters.
    ASSERT_TRUE(doc.LoadXML("<a b=\"\t\">\t\n\r\xef\xbf\xbd\xf0\x90\x80\x80</a>"));
    EXPECT_EQ(doc.mRoot.GetNodeText(), "\t\n\n\xef\xbf\xbd\xf0\x90\x80\x80");
}

TEST(XMLDocument, WellFormedReferencesAndSurroundings)
{
    struct Case {
        const char* xml;
        const char* text;
    } const cases[] = {
        {"<a>&#9;&#10;&#13;</a>", "\t\n\r"},
        {"<a>&#x9;&#xa;&#xD;|&#x0009;&#0000013;</a>", "\t\n\r|\t\r"},
        {"<a>&#32;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;</a>",
         " \xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        // Decoded once: an escaped reference stays a reference.
        {"<a>&lt;&amp;lt;&#38;#1;&#x3C;</a>", "<&lt;&#1;<"},
        // Raw line ends read as line feeds; only the reference keeps a CR.
        {"<a>\r\nx\ry&#13;</a>", "\nx\ny\r"},
        // What starts no reference stays as written.
        {"<a>&#12 &#; &#x; &#X41; &unknown; & </a>", "&#12 &#; &#x; &#X41; &unknown; & "},
        // Inside CDATA, comments and instructions nothing is a reference.
        {"<a><![CDATA[&#0;]]><!--&#1;--><?p &#2;?></a>", "&#0;"},
        {"\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<!--c--><a>t</a> \n<!--d--><?p q?>\n", "t"},
    };
    for (const Case& c : cases) {
        UXMLDocument doc;
        ASSERT_TRUE(doc.LoadXML(c.xml)) << c.xml;
        EXPECT_EQ(doc.mRoot.GetNodeText(), c.text) << c.xml;
        // What is written reads back the same.
        UXMLDocument again;
        ASSERT_TRUE(again.LoadXML(XMLOf(doc))) << c.xml;
        EXPECT_EQ(again.mRoot.GetNodeText(), c.text) << c.xml;
    }

    // Attribute values: references keep the blanks that raw ones lose.
    UXMLDocument doc;
    ASSERT_TRUE(doc.LoadXML("<a b=\"&#9;&#10;&#13;|\t\n\r\n|&lt;&quot;\"/>"));
    EXPECT_EQ(doc.mRoot.GetStringAttrib("b"), "\t\n\r|   |<\"");
    // The declaration and document type are not kept.
    ASSERT_TRUE(doc.LoadXML("<?xml version=\"1.0\"?><!DOCTYPE a><!--c--><a/>"));
    EXPECT_EQ(XMLOf(doc), kDeclaration + "<!--c--><a/>");
}

TEST(XMLDocument, WrittenTextAlwaysReadsBack)
{
    // Every control character, U+FFFE and U+FFFF, bytes that are not UTF-8
    // (a lone byte, an encoded surrogate), and a CR LF pair.
    std::string text;
    for (char c = 1; c < 0x20; ++c)
        text += c;
    text += "\xef\xbf\xbe\xef\xbf\xbf|\xff|\xed\xa0\x80|a\r\nb]]>\xc3\xa9";
    const std::string kept = "\t\n\r|||a\r\nb]]>\xc3\xa9";

    const std::string path = TestFolder() + "/controls.xml";
    UXMLDocument doc;
    ASSERT_TRUE(doc.CreateEmptyDoc(path.c_str(), "r"));
    ASSERT_TRUE(doc.mRoot["T"].SetNodeValue(text));
    ASSERT_TRUE(doc.mRoot["T"].SetAttribute("v", text.c_str()));
    const std::string written = XMLOf(doc);
    EXPECT_EQ(written, kDeclaration + "<r><T v=\"&#09;&#10;&#13;|||a&#13;&#10;b]]>\xc3\xa9\">\t\n&#13;|||a&#13;\nb]]&gt;\xc3\xa9</T></r>");
    EXPECT_EQ(doc.mRoot["T"].GetXMLText(), written.substr(kDeclaration.size() + 3, written.size() - kDeclaration.size() - 7));

    UXMLDocument again;
    ASSERT_TRUE(again.LoadXML(written));
    EXPECT_EQ(again.mRoot["T"].GetNodeText(), kept);
    EXPECT_EQ(again.mRoot["T"].GetStringAttrib("v"), kept);
    EXPECT_EQ(again.mRoot["T"].GetNodeTextW(), toWideString(kept));

    ASSERT_TRUE(doc.Save());
    UXMLDocument saved;
    ASSERT_TRUE(saved.Load(path));
    EXPECT_EQ(saved.mRoot["T"].GetNodeText(), kept);
    EXPECT_EQ(saved.mRoot["T"].GetStringAttrib("v"), kept);

    // Blank text is kept too, though blank text between elements is dropped
    // on reading.
    for (const char* blank : {" ", "\t\n ", "\n"}) {
        ASSERT_TRUE(doc.mRoot["T"].SetNodeValue(blank));
        ASSERT_TRUE(again.LoadXML(XMLOf(doc)));
        EXPECT_EQ(again.mRoot["T"].GetNodeText(), blank);
    }

    // CDATA, comments and instructions set from outside read back too, as
    // far as their kinds can carry the text.
    ASSERT_TRUE(doc.LoadXML("<r><c><![CDATA[x]]></c><!--k--><?p v?></r>"));
    ASSERT_TRUE(doc.mRoot["c"][0].SetNodeValue(text));
    ASSERT_TRUE(doc.mRoot[1].SetNodeValue("a\x01--b-"));
    ASSERT_TRUE(doc.mRoot[2].SetNodeValue("x\x02?>y"));
    ASSERT_TRUE(again.LoadXML(XMLOf(doc))) << XMLOf(doc);
    EXPECT_EQ(again.mRoot["c"].GetNodeText(), kept);
    EXPECT_EQ(again.mRoot[again.mRoot.GetChildCount() - 2].GetNodeType(), kXMLCommentKind);
}

TEST(XMLDocument, LoadKeepsTextCommentsAndDropsBlankText)
{
    UXMLDocument doc;
    ASSERT_TRUE(doc.LoadXML("\xef\xbb\xbf<r>\n  <a> x </a>\n  <!-- note -->\n  <b>1<![CDATA[<2>]]></b>\n</r>"));
    // Whitespace-only text between elements is gone; text inside stays as is.
    EXPECT_EQ(doc.mRoot.GetChildCount(), 3);
    EXPECT_EQ(doc.mRoot[0].GetTagName(), "a");
    EXPECT_EQ(doc.mRoot[1].GetNodeType(), kXMLCommentKind);
    EXPECT_EQ(doc.mRoot[2].GetTagName(), "b");
    EXPECT_EQ(doc.mRoot[3].IsValid(), false);
    EXPECT_EQ(doc.mRoot[-1].IsValid(), false);
    EXPECT_EQ(doc.mRoot["a"].GetNodeText(), " x ");
    EXPECT_EQ(doc.mRoot["b"].GetNodeText(), "1<2>");
    // Node text of an element with children is all the text below it.
    EXPECT_EQ(doc.mRoot.GetNodeText(), " x 1<2>");
    EXPECT_EQ(XMLOf(doc), kDeclaration + "<r><a> x </a><!-- note --><b>1<![CDATA[<2>]]></b></r>");

    ASSERT_TRUE(doc.LoadXML(L"<w>gr\u00fc\u00dfe &amp; &#x263A;</w>"));
    EXPECT_EQ(doc.mRoot.GetNodeTextW(), L"gr\u00fc\u00dfe & \u263A");
    EXPECT_EQ(doc.mRoot.GetNodeText(), "gr\xc3\xbc\xc3\x9f" "e & \xe2\x98\xba");
}

TEST(XMLDocument, ExternalEntityNeverReadsALocalFile)
{
    const std::string secret = TestFolder() + "/secret.txt";
    {
        std::ofstream out(secret);
        out << "TOPSECRET";
    }
    const std::string attacks[] = {
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>&x;</r>",
        "<!DOCTYPE r SYSTEM \"file://" + secret + "\"><r>a</r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + secret + "\"> %p;]><r>a</r>",
        "<!DOCTYPE r [<!ENTITY a \"TOPSECRET\"><!ENTITY b \"&a;&a;\">]><r>&b;</r>",
    };
    for (const std::string& text : attacks) {
        UXMLDocument doc;
        if (!doc.LoadXML(text))
            continue;
        EXPECT_EQ(doc.mRoot.GetNodeText().find("TOPSECRET"), std::string::npos) << text;
        EXPECT_EQ(XMLOf(doc).find("TOPSECRET"), std::string::npos) << text;
    }
    // The same through a file.
    const std::string path = TestFolder() + "/xxe.xml";
    {
        std::ofstream out(path);
        out << attacks[0];
    }
    UXMLDocument doc;
    if (doc.Load(path)) {
        EXPECT_EQ(doc.mRoot.GetNodeText().find("TOPSECRET"), std::string::npos);
    }
}

TEST(XMLDocument, SaveAndLoadRoundTrip)
{
    const std::string path = TestFolder() + "/settings.xml";
    UXMLDocument doc;
    ASSERT_TRUE(doc.CreateEmptyDoc(path.c_str(), "Settings"));
    doc.mRoot["Level"].SetNodeValue(3L);
    doc.mRoot["Name"] = std::wstring(L"caf\u00e9 <&>");
    ASSERT_TRUE(doc.Save());
    EXPECT_EQ(ReadFile(path), XMLOf(doc));
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));

    UXMLDocument again;
    ASSERT_TRUE(again.Load(path));
    EXPECT_EQ(again.GetPath(), path);
    EXPECT_EQ(again.mRoot["Level"].GetNodeLong(), 3);
    EXPECT_EQ(again.mRoot["Name"].GetNodeTextW(), L"caf\u00e9 <&>");

    // Saving elsewhere moves the stored path; a save replaces the whole file.
    const std::string other = TestFolder() + "/other.xml";
    {
        std::ofstream out(other);
        out << std::string(1000, 'x');
    }
    ASSERT_TRUE(again.Save(other.c_str()));
    EXPECT_EQ(again.GetPath(), other);
    EXPECT_EQ(ReadFile(other), XMLOf(again));

    // A link planted at the target is replaced, not followed.
    const std::string victim = TestFolder() + "/victim.txt";
    const std::string link = TestFolder() + "/link.xml";
    {
        std::ofstream out(victim);
        out << "keep";
    }
    std::filesystem::remove(link);  // left by an earlier run in this process
    std::filesystem::create_symlink(victim, link);
    ASSERT_TRUE(again.Save(link.c_str()));
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(link));

    // Nothing is left beside the file; a folder that does not exist fails.
    EXPECT_FALSE(again.Save((TestFolder() + "/missing/x.xml").c_str()));
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TestFolder()))
        entries += entry.path().filename().string().find(".xml.") != std::string::npos;
    EXPECT_EQ(entries, 0);

    UXMLDocument missing;
    EXPECT_FALSE(missing.Load(TestFolder() + "/nothing.xml"));
    EXPECT_FALSE(missing.IsLoaded());
}

TEST(XMLDocument, DeepNestingDoesNotExhaustTheStack)
{
    const int depth = 200000;
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    text += "x";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    UXMLDocument doc;
    ASSERT_TRUE(doc.LoadXML(text));
    EXPECT_EQ(doc.mRoot.GetNodeText(), "x");
    std::string xml;
    EXPECT_TRUE(doc.GetXML(xml));
    EXPECT_EQ(xml.size(), kDeclaration.size() + text.size());
    UXMLDocument target;
    ASSERT_TRUE(target.CreateEmptyDoc(nullptr, "t"));
    UXMLNode copy = doc.mRoot;
    EXPECT_TRUE(target.mRoot.InsertChild(copy));
}

TEST(XMLDocument, LoadXMLOfNodeParsesItsEscapedText)
{
    UXMLDocument outer;
    ASSERT_TRUE(outer.LoadXML("<TMCmd><Params>&lt;Cfg&gt;&lt;A&gt;7&lt;/A&gt;&lt;/Cfg&gt;</Params></TMCmd>"));
    UXMLDocument inner;
    ASSERT_TRUE(inner.LoadXML(outer.mRoot["Params"]));
    EXPECT_EQ(inner.mRoot.GetTagName(), "Cfg");
    EXPECT_EQ(inner.mRoot["A"].GetNodeLong(), 7);
    // A node of the same document: the text is taken before the tree goes.
    ASSERT_TRUE(outer.LoadXML(outer.mRoot["Params"]));
    EXPECT_EQ(outer.mRoot.GetTagName(), "Cfg");
}

TEST(XMLNode, GetOrCreateAndConstLookups)
{
    UXMLDocument doc;
    ASSERT_TRUE(doc.CreateEmptyDoc(nullptr, "Root"));
    UXMLNode root = doc.mRoot;

    // Both levels are made by the non-const lookups, once.
    root["Params"]["Path"].SetNodeValue("/a");
    root["Params"]["Path"].SetNodeValue("/b");
    EXPECT_EQ(root.GetChildCount(), 1);
    EXPECT_EQ(root["Params"].GetChildCount(), 1);
    EXPECT_EQ(XMLOf(doc), kDeclaration + "<Root><Params><Path>/b</Path></Params></Root>");

    UXMLNode first = root["A"];
    UXMLNode second = root["A"];
    EXPECT_TRUE(first == second);
    first.SetNodeValue("x");
    EXPECT_EQ(second.GetNodeText(), "x");
    EXPECT_EQ(root.GetChildCount(), 2);

    // The const forms never create.
    const UXMLNode& constRoot = root;
    UXMLNode missing = constRoot["Missing"];
    EXPECT_FALSE(missing.IsValid());
    EXPECT_EQ(missing.GetNodeLong(), 0);
    EXPECT_EQ(missing.GetNodeText(), "");
    EXPECT_FALSE(constRoot["Missing"]["Deeper"].IsValid());
    EXPECT_FALSE(root.DoesNodeExist("Missing"));
    UXMLNode out;
    EXPECT_FALSE(root.GetChild("Missing", out));
    EXPECT_EQ(root.GetChildCount(), 2);
    EXPECT_TRUE(root.DoesNodeExist(L"Params"));
    EXPECT_TRUE(root.GetChild(L"Params", out));
    EXPECT_EQ(out.GetTagNameW(), L"Params");

    // Names are compared exactly.
    EXPECT_FALSE(root.DoesNodeExist("params"));
    // Wide names are made from their UTF-8 form.
    root[L"Gr\u00fc\u00dfe"].SetNodeValue(1L);
    EXPECT_TRUE(root.DoesNodeExist("Gr\xc3\xbc\xc3\x9f" "e"));

    // A non-const lookup on an empty handle makes nothing.
    UXMLNode empty;
    EXPECT_FALSE(empty["X"].IsValid());
    EXPECT_FALSE(empty.GetChildAlways("X", out));
}

TEST(XMLNode, LookupByNameMovesTheCursorOfThatHandleOnly)
{
    UXMLDocument doc;
    ASSERT_TRUE(doc.LoadXML("<r><a/>text<!--c--><b/><c/><d/></r>"));
    UXMLNode root = doc.mRoot;

    // Iteration keeps only elements.
    std::vector<std::string> names;
    UXMLNode child;
    for (bool more = root.GetFirstChild(child); more; more = root.GetNextChild(child))
        names.push_back(child.GetTagName());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_FALSE(root.GetNextChild(child));
    EXPECT_EQ(child.GetTagName(), "d");  // left unchanged at the end

    // A lookup inside the loop moves the loop to the found child.
    names.clear();
    for (bool more = root.GetFirstChild(child); more; more = root.GetNextChild(child)) {
        names.push_back(child.GetTagName());
        if (child.GetTagName() == "a")
            root["c"];
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "d"}));

    // A lookup that finds nothing ends the loop.
    names.clear();
    for (bool more = root.GetFirstChild(child); more; more = root.GetNextChild(child)) {
        names.push_back(child.GetTagName());
        const UXMLNode& constRoot = root;
        constRoot["zzz"];
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a"}));

    // Iterating a copy is not disturbed by lookups on the original.
    names.clear();
    UXMLNode copy = root;
    const UXMLNode& constRoot = root;
    for (bool more = copy.GetFirstChild(child); more; more = copy.GetNextChild(child)) {
        names.push_back(child.GetTagName());
        root["c"];
        constRoot["zzz"];
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));

    // A copy starts without a cursor.
    root.GetFirstChild(child);
    UXMLNode fresh(root);
    EXPECT_FALSE(fresh.GetNextChild(child));

    // Other kinds: siblings, children lists, parents.
    UXMLNode a = root["a"];
    UXMLNode next;
    ASSERT_TRUE(a.GetNextSibling(next));
    EXPECT_EQ(next.GetNodeType(), kXMLTextKind);
    EXPECT_EQ(next.GetNodeText(), "text");
    std::vector<UXMLNode> all;
    EXPECT_EQ(root.GetChildren(all), 6);
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(all[2].GetNodeType(), kXMLCommentKind);
    EXPECT_EQ(a.GetParent().GetTagName(), "r");
    EXPECT_EQ(a.GetNodeType(), kXMLElementKind);
    EXPECT_TRUE(root.HasChildNodes());
    EXPECT_FALSE(a.HasChildNodes());
    UXMLNode d = root["d"];
    EXPECT_FALSE(d.GetNextSibling(next));
}

TEST(XMLNode, FindChildrenFindsTheFirstOfEachNameInOneWalk)
{
    UXMLDocument doc;
    ASSERT_TRUE(doc.LoadXML("<r><a>1</a>text<!--c--><b>2</b><a>3</a><c>4</c><d>5</d></r>"));
    const UXMLNode& root = doc.mRoot;

    // Names in any order; the first element of each name; a missing or null
    // name gives an empty node.
    const char* const names[] = {"d", "a", "zzz", nullptr, "c"};
    UXMLNode found[5];
    found[2] = root["b"];  // stale contents are replaced
    UXMLNode child;
    ASSERT_TRUE(root.GetFirstChild(child));
    root.FindChildren(names, 5, found);
    EXPECT_EQ(found[0].GetNodeText(), "5");
    EXPECT_EQ(found[1].GetNodeText(), "1");
    EXPECT_FALSE(found[2].IsValid());
    EXPECT_FALSE(found[3].IsValid());
    EXPECT_EQ(found[4].GetNodeText(), "4");
    // The iteration on the handle goes on where it was.
    ASSERT_TRUE(root.GetNextChild(child));
    EXPECT_EQ(child.GetTagName(), "b");

    // An empty handle finds nothing.
    UXMLNode empty;
    empty.FindChildren(names, 5, found);
    for (const UXMLNode& node : found)
        EXPECT_FALSE(node.IsValid());
}

TEST(XMLDocument, WideTextIsConvertedOnceAndRefusedWhenNotUnicode)
{
    UXMLDocument doc;
    std::wstring text = L"<r><n>Gr\u00fc\u00dfe &amp; \U0001F600</n></r>";
    ASSERT_TRUE(doc.LoadXML(text));
    EXPECT_EQ(doc.mRoot["n"].GetNodeTextW(), L"Gr\u00fc\u00dfe & \U0001F600");
    // The text ends at its first zero, as the pointer form reads it.
    ASSERT_TRUE(doc.LoadXML(std::wstring(L"<r/>\0<junk", 10)));
    EXPECT_EQ(XMLOf(doc), kDeclaration + "<r/>");
    // A unit that is no Unicode scalar value refuses the whole text.
    text = L"<r><n>x</n></r>";
    text[7] = static_cast<wchar_t>(0xD800);
    EXPECT_FALSE(doc.LoadXML(text));
    EXPECT_FALSE(doc.mRoot.IsValid());
    EXPECT_FALSE(doc.LoadXML(static_cast<const wchar_t*>(nullptr)));
}

TEST(XMLNode, DeletingTheCurrentChildKeepsTheIterationGoing)
{
    UXMLDocument doc;
    ASSERT_TRUE(doc.LoadXML("<r><x>1</x><y>2</y><x>3</x><z>4</z></r>"));
    UXMLNode root = doc.mRoot;
    std::vector<std::string> seen;
    UXMLNode child;
    for (bool more = root.GetFirstChild(child); more; more = root.GetNextChild(child)) {
        seen.push_back(child.GetNodeText());
        if (child.GetTagName() != "y") {
            EXPECT_TRUE(root.DeleteChild(child));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(XMLOf(doc), kDeclaration + "<r><y>2</y></r>");
}

TEST(XMLNode, GetNodeBoolTable)
{
    struct Case {
        const char* text;
        bool expected;
    } const cases[] = {
        {"1", true}, {"2", true}, {" 1", true}, {"12abc", true}, {"yes", true}, {"Yes", true},
        {"y", true}, {"Y", true}, {"true", true}, {"TRUE", true}, {"T", true}, {" true", true},
        {"\tyes", true}, {" \t t", true}, {"Tuesday", true}, {"99999999999", true},
        {"0", false}, {"-1", false}, {"no", false}, {"false", false}, {"", false}, {"   ", false},
        {"\t", false}, {"x", false}, {" 0", false}, {"\nyes", false}, {"on", false}, {"+0", false},
    };
    UXMLDocument doc;
    ASSERT_TRUE(doc.CreateEmptyDoc(nullptr, "r"));
    for (const Case& c : cases) {
        doc.mRoot["Flag"].SetNodeValue(c.text);
        EXPECT_EQ(doc.mRoot["Flag"].GetNodeBool(), c.expected) << "\"" << c.text << "\"";
    }
    EXPECT_FALSE(UXMLNode().GetNodeBool());
}

TEST(XMLNode, TypedGettersAndSetters)
{
    UXMLDocument doc;
    ASSERT_TRUE(doc.CreateEmptyDoc(nullptr, "r"));
    UXMLNode root = doc.mRoot;

    root["L"].SetNodeValue(-42L);
    root["U"].SetNodeValue64(18446744073709551615ull);
    root["D"].SetNodeValue(2.5);
    root["T"].SetNodeValue(true);
    root["F"].SetNodeValue(false);
    root["I"].SetNodeValue(7);
    EXPECT_EQ(XMLOf(doc), kDeclaration +
                              "<r><L>-42</L><U>18446744073709551615</U><D>2.500000</D><T>1</T><F>0</F><I>7</I></r>");
    EXPECT_EQ(root["L"].GetNodeLong(), -42);
    EXPECT_EQ(root["U"].GetNodeUINT64(), 18446744073709551615ull);
    EXPECT_DOUBLE_EQ(root["D"].GetNodeDouble(), 2.5);
    EXPECT_TRUE(root["T"].GetNodeBool());
    EXPECT_FALSE(root["F"].GetNodeBool());

    // Numbers are read as the C library reads them.
    struct Case {
        const char* text;
        long asLong;
        uint64_t asUINT64;
    } const cases[] = {
        {"  12abc", 12, 12}, {"abc", 0, 0}, {"", 0, 0}, {"+5", 5, 5}, {"-3", -3, 18446744073709551613ull},
    };
    for (const Case& c : cases) {
        root["N"].SetNodeValue(c.text);
        EXPECT_EQ(root["N"].GetNodeLong(), c.asLong) << c.text;
        EXPECT_EQ(root["N"].GetNodeUINT64(), c.asUINT64) << c.text;
    }

    // A set replaces every child the element had.
    ASSERT_TRUE(doc.LoadXML("<r><P><a/>x<!--c--><b>y</b></P></r>"));
    root = doc.mRoot;
    EXPECT_TRUE(root["P"].SetNodeValue("only"));
    EXPECT_EQ(root["P"].GetChildCount(), 1);
    EXPECT_EQ(XMLOf(doc), kDeclaration + "<r><P>only</P></r>");

    // Text is escaped on output and wide assignments store UTF-8.
    root["P"] = L"<\u00e9&\">";
    EXPECT_EQ(root["P"].GetNodeText(), "<\xc3\xa9&\">");
    EXPECT_EQ(root["P"].GetXMLText(), "<P>&lt;\xc3\xa9&amp;\"&gt;</P>");
    EXPECT_EQ(root["P"].GetXMLTextW(), L"<P>&lt;\u00e9&amp;\"&gt;</P>");

    // The conversions to text pointers stay valid until the next one.
    UXMLNode p = root["P"];
    const char* narrow = p;
    const wchar_t* wide = p;
    EXPECT_STREQ(narrow, "<\xc3\xa9&\">");
    EXPECT_STREQ(wide, L"<\u00e9&\">");

    // Comparisons.
    EXPECT_TRUE(p == "<\xc3\xa9&\">");
    EXPECT_TRUE(p == std::string("<\xc3\xa9&\">"));
    EXPECT_FALSE(p == "other");
    UXMLDocument other;
    ASSERT_TRUE(other.LoadXML("<P>&lt;\xc3\xa9&amp;\"&gt;</P>"));
    EXPECT_TRUE(p == other.mRoot);
    ASSERT_TRUE(other.LoadXML("<Q>&lt;\xc3\xa9&amp;\"&gt;</Q>"));
    EXPECT_FALSE(p == other.mRoot);
}

TEST(XMLNode, Attributes)
{
    UXMLDocument doc;
    ASSERT_TRUE(doc.LoadXML("<r a=\"1\" b=\"x\" d=\"2.5\" n=\"-4\"/>"));
    UXMLNode root = doc.mRoot;
    EXPECT_EQ(root.GetStringAttrib("b"), "x");
    EXPECT_EQ(root.GetStringAttrib("missing"), "");
    EXPECT_EQ(root.GetLongAttrib("n"), -4);
    EXPECT_DOUBLE_EQ(root.GetDoubleAttrib("d"), 2.5);
    EXPECT_TRUE(root.GetBoolAttrib("a"));
    EXPECT_FALSE(root.GetBoolAttrib("n"));
    EXPECT_FALSE(root.GetBoolAttrib("b"));

    EXPECT_TRUE(root.SetAttribute("a", "new"));
    EXPECT_TRUE(root.SetAttribute("z", 12L));
    EXPECT_TRUE(root.SetAttribute("t", true));
    EXPECT_EQ(root.GetXMLText(), "<r b=\"x\" d=\"2.5\" n=\"-4\" a=\"new\" z=\"12\" t=\"1\"/>");

    UXMLDocument other;
    ASSERT_TRUE(other.LoadXML("<s k=\"v\"><c/></s>"));
    EXPECT_TRUE(other.mRoot.CopyAttributes(root));
    EXPECT_EQ(other.mRoot.GetXMLText(), "<s b=\"x\" d=\"2.5\" n=\"-4\" a=\"new\" z=\"12\" t=\"1\"><c/></s>");
}

TEST(XMLNode, InsertChildMakesAFaithfulIndependentCopy)
{
    UXMLDocument source;
    ASSERT_TRUE(source.LoadXML("<Slot id=\"3\">lead<Name>Disk &amp; 1</Name><!--k--><Sub><Deep>7</Deep></Sub>tail</Slot>"));
    const std::string before = XMLOf(source);

    UXMLDocument target;
    ASSERT_TRUE(target.CreateEmptyDoc(nullptr, "Update"));
    UXMLNode copy = source.mRoot;
    ASSERT_TRUE(target.mRoot.InsertChild(copy));
    // The copy holds exactly what the source holds, no extra leading text.
    EXPECT_EQ(copy.GetXMLText(), source.mRoot.GetXMLText());
    EXPECT_EQ(XMLOf(target), kDeclaration + "<Update>" + source.mRoot.GetXMLText() + "</Update>");

    // Changing the copy leaves the source alone, and the copy outlives it.
    copy["Name"].SetNodeValue("changed");
    copy["Sub"]["Deep"].SetNodeValue(8L);
    EXPECT_EQ(XMLOf(source), before);
    source.Clear();
    EXPECT_EQ(target.mRoot["Slot"]["Name"].GetNodeText(), "changed");
    EXPECT_EQ(target.mRoot["Slot"]["Sub"]["Deep"].GetNodeLong(), 8);

    // A node copied into its own subtree stops at the copy.
    ASSERT_TRUE(source.LoadXML("<a><b>t</b></a>"));
    UXMLNode self = source.mRoot;
    UXMLNode b = source.mRoot["b"];
    ASSERT_TRUE(b.InsertChild(self));
    EXPECT_EQ(XMLOf(source), kDeclaration + "<a><b>t<a><b>t</b></a></b></a>");

    // The named form.
    UXMLNode made;
    ASSERT_TRUE(target.mRoot.InsertChild("Extra", made));
    ASSERT_TRUE(target.mRoot.InsertChild("Extra", made));
    EXPECT_EQ(made.GetTagName(), "Extra");
    ASSERT_TRUE(target.mRoot.InsertChild(L"Wide", made));
    EXPECT_EQ(target.mRoot.GetChildCount(), 4);
    EXPECT_FALSE(target.mRoot.InsertChild("", made));

    UXMLNode empty;
    EXPECT_FALSE(target.mRoot.InsertChild(empty));
    EXPECT_FALSE(empty.InsertChild(made));
}

TEST(XMLNode, DeleteChildRemovesTheFirstEqualChild)
{
    UXMLDocument doc;
    ASSERT_TRUE(doc.LoadXML("<r><a>1</a><a>2</a><a>2</a><b/></r>"));
    UXMLDocument probe;
    ASSERT_TRUE(probe.LoadXML("<a>2</a>"));
    EXPECT_TRUE(doc.mRoot.DeleteChild(probe.mRoot));
    EXPECT_EQ(XMLOf(doc), kDeclaration + "<r><a>1</a><a>2</a><b/></r>");
    ASSERT_TRUE(probe.LoadXML("<a>3</a>"));
    EXPECT_FALSE(doc.mRoot.DeleteChild(probe.mRoot));
    EXPECT_FALSE(doc.mRoot.DeleteChild(UXMLNode()));
    EXPECT_TRUE(doc.mRoot.DeleteAllChildren());
    EXPECT_EQ(XMLOf(doc), kDeclaration + "<r/>");
}

TEST(XMLNode, ASharedRootKeepsItsDocumentAliveInEveryHandleReachedFromIt)
{
    // Run under AddressSanitizer: a handle left on a freed document fails here.
    std::weak_ptr<UXMLDocument> watch;
    UXMLNode found, parent, iterated;
    std::vector<UXMLNode> children;
    {
        auto document = std::make_shared<UXMLDocument>();
        ASSERT_TRUE(document->LoadXML("<r><a><b>deep</b></a><c>next</c></r>"));
        watch = document;
        UXMLNode root = UXMLDocument::SharedRoot(std::move(document));
        ASSERT_EQ(root.GetTagName(), "r");
        found = static_cast<const UXMLNode&>(root)["a"]["b"];
        parent = found.GetParent();
        UXMLNode first;
        ASSERT_TRUE(root.GetFirstChild(first));
        ASSERT_TRUE(root.GetNextChild(iterated));
        root.GetChildren(children);
    }
    EXPECT_FALSE(watch.expired()) << "the handles hold the document";
    EXPECT_EQ(found.GetNodeText(), "deep");
    EXPECT_EQ(parent.GetTagName(), "a");
    EXPECT_EQ(iterated.GetNodeText(), "next");
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[1].GetTagName(), "c");

    // The last handle that holds the document takes a node of it.
    found = UXMLNode();
    iterated = UXMLNode();
    children.clear();
    parent = parent["b"];
    EXPECT_EQ(parent.GetNodeText(), "deep");
    EXPECT_FALSE(watch.expired());
    parent = UXMLNode();
    EXPECT_TRUE(watch.expired()) << "the last handle lets the document go";

    EXPECT_FALSE(UXMLDocument::SharedRoot(nullptr).IsValid());
    EXPECT_FALSE(UXMLDocument::SharedRoot(std::make_shared<UXMLDocument>()).IsValid());
}

TEST(XMLNode, EmptyHandlesAnswerNothing)
{
    UXMLNode empty;
    UXMLNode out;
    std::vector<UXMLNode> list;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(empty.GetChildCount(), 0);
    EXPECT_EQ(empty.GetChildren(list), 0);
    EXPECT_FALSE(empty.GetFirstChild(out));
    EXPECT_FALSE(empty.GetNextChild(out));
    EXPECT_FALSE(empty.GetNextSibling(out));
    EXPECT_FALSE(empty.HasChildNodes());
    EXPECT_EQ(empty.GetNodeType(), kXMLInvalidKind);
    EXPECT_EQ(empty.GetTagName(), "");
    EXPECT_EQ(empty.GetNodeText(), "");
    EXPECT_EQ(empty.GetXMLText(), "");
    EXPECT_STREQ(static_cast<const char*>(empty), "");
    EXPECT_FALSE(empty.SetNodeValue("x"));
    EXPECT_FALSE(empty.SetAttribute("a", "b"));
    EXPECT_EQ(empty.GetStringAttrib("a"), "");
    EXPECT_FALSE(empty.GetParent().IsValid());
    EXPECT_FALSE(empty[0].IsValid());
    EXPECT_FALSE(empty.DeleteAllChildren());
    EXPECT_FALSE(empty.DeleteChild(out));
}

TEST(XMLText, ReplaceAll)
{
    EXPECT_EQ(ReplaceAll(std::string("a.b.c"), ".", "::"), "a::b::c");
    // The replacement is not searched again.
    EXPECT_EQ(ReplaceAll(std::string("aa"), "a", "aa"), "aaaa");
    EXPECT_EQ(ReplaceAll(std::string("xyz"), "", "q"), "xyz");
    EXPECT_EQ(ReplaceAll(std::string("aaa"), "aa", "b"), "ba");
    EXPECT_EQ(ReplaceAll(std::wstring(L"\u00e9-\u00e9"), L"\u00e9", L"e"), L"e-e");
}

TEST(XMLText, DecodeXMLInOnePass)
{
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"a&amp;lt;b", "a&lt;b"},
        {"&lt;x&gt;", "<x>"},
        {"&quot;&apos;&amp;", "\"'&"},
        {"&amp;amp;", "&amp;"},
        {"&nbsp;&#65;&", "&nbsp;&#65;&"},
        {"&am", "&am"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeXML(std::string(c.in)), c.out) << c.in;
        std::wstring wideIn(c.in, c.in + std::char_traits<char>::length(c.in));
        std::wstring wideOut(c.out, c.out + std::char_traits<char>::length(c.out));
        EXPECT_EQ(DecodeXML(wideIn), wideOut) << c.in;
    }
}

}  // namespace

namespace {

TEST(XMLText, MaskPasswordsInXMLText)
{
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"<TMCmd><Params><UserName>u</UserName><Password>p&amp;w</Password></Params></TMCmd>",
         "<TMCmd><Params><UserName>u</UserName><Password>[password not displayed]</Password></Params></TMCmd>"},
        {"<a><EmailAlertAuthPassword x=\"1\">s3</EmailAlertAuthPassword><CHAPSecret>abc</CHAPSecret>",
         "<a><EmailAlertAuthPassword x=\"1\">[password not displayed]</EmailAlertAuthPassword>"
         "<CHAPSecret>[password not displayed]</CHAPSecret>"},
        {"<x><password>cut off", "<x><password>[password not displayed]"},
        {"<Password/><ValidPassword>1</ValidPassword>", "<Password/><ValidPassword>[password not displayed]</ValidPassword>"},
        {"<Name>Password</Name> < broken", "<Name>Password</Name> < broken"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaskPasswordsInXMLText(c.in), c.out) << c.in;
}

TEST(XMLText, MaskingHidesTheWholeContentOfASecretElement)
{
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        // A "</" inside the content ends nothing: CDATA, comments,
        // instructions, nested elements.
        {"<Password><![CDATA[x</y]]>secret</Password><Name>n</Name>",
         "<Password>[password not displayed]</Password><Name>n</Name>"},
        {"<Password>a<!-- </b> -->secret</Password>", "<Password>[password not displayed]</Password>"},
        {"<Password><?p </b>?>secret</Password>", "<Password>[password not displayed]</Password>"},
        {"<CHAPSecret><a>1</a>secret</CHAPSecret><b>2</b>", "<CHAPSecret>[password not displayed]</CHAPSecret><b>2</b>"},
        {"<Password><Password>a</Password>secret<Password/></Password><x/>",
         "<Password>[password not displayed]</Password><x/>"},
        {"<Password>x</PasswordHint>secret</Password >y", "<Password>[password not displayed]</Password >y"},
        // Without its own end tag, the rest of the text is the content.
        {"<Password>x</password>secret", "<Password>[password not displayed]"},
        {"<Password><![CDATA[x</Password>secret", "<Password>[password not displayed]"},
        {"<Password><!--</Password>secret", "<Password>[password not displayed]"},
        {"<Password><Password secret", "<Password>[password not displayed]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaskPasswordsInXMLText(c.in), c.out) << c.in;
}

// The forms in which a reader finds a secret where a search for the next
// ">" does not: quoted values holding ">" or "/>", blanks of any kind, a
// second secret after a hidden one, secret attributes, and documents carried
// as escaped text (in an element or in an attribute). Each hides the secret
// and leaves every other byte as it was.
TEST(XMLText, MaskingReadsTagsAsAReaderDoes)
{
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        // The end of a start tag, quoted values passed over.
        {R"(<AdminPassword k="/>">S3CRET</AdminPassword><x/>)", R"(<AdminPassword k="/>">[password not displayed]</AdminPassword><x/>)"},
        {R"(<AdminPassword k='/>'>S3CRET</AdminPassword><x/>)", R"(<AdminPassword k='/>'>[password not displayed]</AdminPassword><x/>)"},
        {R"(<AdminPassword a="1" b="x/>">S3CRET</AdminPassword>)", R"(<AdminPassword a="1" b="x/>">[password not displayed]</AdminPassword>)"},
        {R"(<AdminPassword k="it's />" j='say "/>"'>S3CRET</AdminPassword>)",
         R"(<AdminPassword k="it's />" j='say "/>"'>[password not displayed]</AdminPassword>)"},
        {R"(<p:AdminPassword xmlns:p="urn:a/>">S3CRET</p:AdminPassword>)", R"(<p:AdminPassword xmlns:p="urn:a/>">[password not displayed]</p:AdminPassword>)"},
        {"<AdminPassword\tk=\"/>\">S3CRET</AdminPassword>", "<AdminPassword\tk=\"/>\">[password not displayed]</AdminPassword>"},
        {"<AdminPassword\r\n\tk=\"/>\">S3CRET</AdminPassword>", "<AdminPassword\r\n\tk=\"/>\">[password not displayed]</AdminPassword>"},
        {R"(<a k=">"><Password>S3CRET</Password></a>)", R"(<a k=">"><Password>[password not displayed]</Password></a>)"},
        // A second secret after a hidden one; nested start tags of the same
        // name read the same way.
        {R"(<Password>a</Password><Name>n</Name><CHAPSecret k="/>">S3CRET</CHAPSecret><x/>)",
         R"(<Password>[password not displayed]</Password><Name>n</Name><CHAPSecret k="/>">[password not displayed]</CHAPSecret><x/>)"},
        {R"(<PasswordQ9>a<PasswordQ9 b="/>">c</PasswordQ9>S3CRET</PasswordQ9><x/>)", R"(<PasswordQ9>[password not displayed]</PasswordQ9><x/>)"},
        {"<Password>a<Password\nb='/>'>c</Password>S3CRET</Password><x/>", "<Password>[password not displayed]</Password><x/>"},
        // Secret attributes, whatever element holds them.
        {R"(<Admin AdminPassword="S3CRET" Name="n"/><x/>)", R"(<Admin AdminPassword="[password not displayed]" Name="n"/><x/>)"},
        {R"(<Admin Name='n' password = 'S3CRET'><x/></Admin>)", R"(<Admin Name='n' password = '[password not displayed]'><x/></Admin>)"},
        {R"(<CHAPSecret Secret="S3CRET">S3CRET</CHAPSecret>)", R"(<CHAPSecret Secret="[password not displayed]">[password not displayed]</CHAPSecret>)"},
        {R"(<Admin Password=S3CRET Name="n"/>)", R"(<Admin Password=[password not displayed] Name="n"/>)"},
        // Documents carried as escaped text, with escaped quotes and blanks.
        {R"(<Params>&lt;AdminPassword k="/&gt;"&gt;S3CRET&lt;/AdminPassword&gt;&lt;Name&gt;n&lt;/Name&gt;</Params>)",
         R"(<Params>&lt;AdminPassword k="/&gt;"&gt;[password not displayed]&lt;/AdminPassword&gt;&lt;Name&gt;n&lt;/Name&gt;</Params>)"},
        {R"(<P>&lt;Password k=&quot;/&gt;&quot;&gt;S3CRET&lt;/Password&gt;&lt;x/&gt;</P>)",
         R"(<P>&lt;Password k=&quot;/&gt;&quot;&gt;[password not displayed]&lt;/Password&gt;&lt;x/&gt;</P>)"},
        {R"(<Params>&lt;AdminConfig AdminPassword=&quot;S3CRET&quot;/&gt;</Params>)",
         R"(<Params>&lt;AdminConfig AdminPassword=&quot;[password not displayed]&quot;/&gt;</Params>)"},
        {R"(<Params>&lt;AdminConfig AdminPassword=&apos;S3CRET&apos;/&gt;</Params>)",
         R"(<Params>&lt;AdminConfig AdminPassword=&apos;[password not displayed]&apos;/&gt;</Params>)"},
        {R"(<P>&lt;Password>S3CRET&lt;/Password></P>)", R"(<P>&lt;Password>[password not displayed]&lt;/Password></P>)"},
        {R"(<P>&#60;Password&#62;S3CRET&#60;/Password&#62;</P>)", R"(<P>&#60;Password&#62;[password not displayed]&#60;/Password&#62;</P>)"},
        {R"(<a v="&lt;b&#10;AdminPassword=&quot;S3CRET&quot;/&gt;"/>)", R"(<a v="&lt;b&#10;AdminPassword=&quot;[password not displayed]&quot;/&gt;"/>)"},
        {R"(<P>&amp;lt;Password&amp;gt;S3CRET&amp;lt;/Password&amp;gt;</P>)",
         R"(<P>&amp;lt;Password&amp;gt;[password not displayed]&amp;lt;/Password&amp;gt;</P>)"},
        {R"(<P>&lt;?xml version="1.0"?&gt;&lt;C&gt;&lt;Password&gt;S3CRET&lt;/Password&gt;&lt;/C&gt;</P><Password>S3CRET</Password>)",
         R"(<P>&lt;?xml version="1.0"?&gt;&lt;C&gt;&lt;Password&gt;[password not displayed]&lt;/Password&gt;&lt;/C&gt;</P><Password>[password not displayed]</Password>)"},
        // Texts no reader takes: a "<" in a value breaks the tag off; a tag
        // cut short hides what follows its first ">".
        {R"(<a k="1<Password>S3CRET</Password>)", R"(<a k="1<Password>[password not displayed]</Password>)"},
        {R"(<Password x<b>S3CRET</Password>)", R"(<Password x[password not displayed]</Password>)"},
        {R"(<Password k="x>S3CRET)", R"(<Password k="x>[password not displayed])"},
        {R"(<Password AdminPassword="x>S3CRET)", R"(<Password AdminPassword="[password not displayed])"},
    };
    for (const Case& c : cases) {
        const std::string masked = MaskPasswordsInXMLText(c.in);
        EXPECT_EQ(masked.find("S3CRET"), std::string::npos) << c.in;
        EXPECT_EQ(masked, c.out) << c.in;
    }
}

// Texts that cost a search to the end for every "<" when each tag looks
// ahead on its own: a large failed record reaches the trace this way.
std::string Repeated(const std::string& piece, const std::string& head = std::string())
{
    constexpr size_t kSize = 4u << 20;
    std::string text = head;
    text.reserve(kSize + piece.size());
    while (text.size() < kSize)
        text += piece;
    return text;
}

// What one pass over such a text may cost in processor time: a pass that
// searches to the end again for each "<" would take hours. The thread
// sanitizer alone makes every memory access several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kOnePassLimit{10};
#else
constexpr std::chrono::seconds kOnePassLimit{2};
#endif

// The processor time of this thread, so that a busy machine does not count.
std::chrono::nanoseconds ThreadCPUTime()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(XMLText, MaskingTakesOnePassWhateverTheText)
{
    const std::string texts[] = {
        std::string(16u << 20, '<'),
        Repeated("<Password"),
        Repeated("<a><Password x"),
        Repeated("<Password ", "<Password>"),
        Repeated("<![CDATA[<!--<?", "<Password>"),
        Repeated("</Passwor", "<Password>"),
    };
    for (const std::string& text : texts) {
        const auto start = ThreadCPUTime();
        const std::string masked = MaskPasswordsInXMLText(text);
        const auto took = ThreadCPUTime() - start;
        EXPECT_LT(took, kOnePassLimit) << text.substr(0, 24);
        if (text.find('>') == std::string::npos)
            EXPECT_TRUE(masked == text) << text.substr(0, 24);
        else
            EXPECT_LT(masked.size(), 64u) << text.substr(0, 24);
    }
}

TEST(XMLText, MaskingQuotesAndEscapedDocumentsTakesOnePass)
{
    // Values that never close, tags that a "<" breaks off, references of
    // every level, each read once: a text either comes back as it was or
    // is hidden from its first secret on.
    struct Case {
        std::string text;
        bool unchanged;
    } const cases[] = {
        {Repeated("<a k=\""), true},
        {Repeated("<Password k='"), true},
        {Repeated("<a\"<Password\"'"), true},
        {Repeated("&lt;Password "), true},
        {Repeated("&#60;&#x3c;&#0000060;Password "), true},
        {Repeated("<a v=\"&lt;b w=&quot;&amp;lt;c x=&amp;quot;"), true},
        {Repeated("&amp;amp;amp;amp;amp;amp;lt;"), true},
        {Repeated("<a k='\"><Password k=\""), false},
        {Repeated("&lt;a&gt;&lt;Password x"), false},
        {Repeated("<Password AdminPassword=\"x>"), false},
        {Repeated("&lt;Password&gt;", "<Password>"), false},
        {Repeated("<Password x>&lt;Password "), false},
    };
    for (const Case& c : cases) {
        const auto start = ThreadCPUTime();
        const std::string masked = MaskPasswordsInXMLText(c.text);
        const auto took = ThreadCPUTime() - start;
        EXPECT_LT(took, kOnePassLimit) << c.text.substr(0, 24);
        if (c.unchanged)
            EXPECT_TRUE(masked == c.text) << c.text.substr(0, 24);
        else
            EXPECT_LT(masked.size(), 96u) << c.text.substr(0, 24);
    }
}

}  // namespace
