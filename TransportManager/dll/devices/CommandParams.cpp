/*
 * Each reader fetches the record's Params element afresh and asks ESAStatusDocument for the named
 * child. ReadUINT64 and ReadText do the number and wide-text conversion, while ParamText and
 * ParamFlag read the child node's text or boolean directly.
 */
#include "TransportManager/dll/devices/CommandParams.h"

#include "TransportManager/dll/devices/ESAStatusDocument.h"

namespace CommandParams {

UXMLNode Params(const TMCmd& cmd) { return cmd["Params"]; }

bool HasParam(const TMCmd& cmd, const char* name) { return ESAStatusDocument::Child(Params(cmd), name).IsValid(); }

uint64_t ParamNumber(const TMCmd& cmd, const char* name) { return ESAStatusDocument::ReadUINT64(Params(cmd), name); }

std::string ParamText(const TMCmd& cmd, const char* name)
{
    return ESAStatusDocument::Child(Params(cmd), name).GetNodeText();
}

std::wstring ParamWideText(const TMCmd& cmd, const char* name) { return ESAStatusDocument::ReadText(Params(cmd), name); }

bool ParamFlag(const TMCmd& cmd, const char* name) { return ESAStatusDocument::Child(Params(cmd), name).GetNodeBool(); }

}  // namespace CommandParams
