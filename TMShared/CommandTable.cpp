#include "TMShared/CommandTable.h"

#include "shared/UTrace.h"
#include "shared/Utils.h"

namespace {

// Whether the text is a word for a boolean. The boolean reader looks at the
// first character after blanks and tabs, so only those may stand before it.
bool IsBooleanWord(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t");
    const size_t end = text.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos || end < begin)
        return false;
    const std::string word = Utils::ToLower(text.substr(begin, end - begin + 1));
    return word == "true" || word == "false" || word == "yes" || word == "no";
}

}  // namespace

bool ParamsFit(const CommandParam (&params)[kMaxCommandParams], const TMCmd& record)
{
    const UXMLNode given = record["Params"];
    for (const CommandParam& param : params) {
        if (!param.name)
            continue;
        // The first child of the name, as the handlers read it.
        const UXMLNode child = given.IsValid() ? given[param.name] : UXMLNode();
        const std::string text = child.IsValid() ? child.GetNodeText() : std::string();
        const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
        // An element inside would be read as text by one reader and skipped
        // by another.
        if (child.IsValid() && child.HasChildNodes()) {
            UTrace::TraceError("ParamsFit - %s refused: \"%s\" holds elements, not a %s",
                               record.GetCmdName().c_str(), param.name, param.range.text ? "text" : "number");
            return false;
        }
        if (blank) {
            if (!param.required)
                continue;
            UTrace::TraceError("ParamsFit - %s refused: \"%s\" under \"Params\" is missing%s",
                               record.GetCmdName().c_str(), param.name, param.range.text ? " or empty" : "");
            return false;
        }
        if (param.range.text) {
            if (text.size() <= param.range.max)
                continue;
            UTrace::TraceError("ParamsFit - %s refused: \"%s\" is longer than %llu bytes",
                               record.GetCmdName().c_str(), param.name,
                               static_cast<unsigned long long>(param.range.max));
            return false;
        }
        if (param.range.words && IsBooleanWord(text))
            continue;
        // The value is not traced: a client may have put anything there.
        const std::optional<uint64_t> value = TMCmd::ReadUnsigned(text);
        if (!value || *value < param.range.min || *value > param.range.max) {
            UTrace::TraceError("ParamsFit - %s refused: \"%s\" is not a decimal number from %llu to %llu%s",
                               record.GetCmdName().c_str(), param.name,
                               static_cast<unsigned long long>(param.range.min),
                               static_cast<unsigned long long>(param.range.max),
                               param.range.words ? " nor true, false, yes or no" : "");
            return false;
        }
    }
    return true;
}
