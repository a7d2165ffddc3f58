#include "TransportManager/dll/devices/CommandParams.h"

#include "TransportManager/dll/devices/ESAStatusDocument.h"

namespace CommandParams {

namespace {

// The child of "Params"; an empty node when either is missing. Most reads
// come without "Params", which is no fault to trace.
UXMLNode Param(const TMCmd& cmd, const char* name)
{
    const UXMLNode params = Params(cmd);
    return params.IsValid() ? ESAStatusDocument::Child(params, name) : UXMLNode();
}

}  // namespace

UXMLNode Params(const TMCmd& cmd) { return cmd["Params"]; }

bool HasParam(const TMCmd& cmd, const char* name) { return Param(cmd, name).IsValid(); }

uint64_t ParamNumber(const TMCmd& cmd, const char* name) { return Param(cmd, name).GetNodeUINT64(); }

std::string ParamText(const TMCmd& cmd, const char* name) { return Param(cmd, name).GetNodeText(); }

std::wstring ParamWideText(const TMCmd& cmd, const char* name) { return Param(cmd, name).GetNodeTextW(); }

bool ParamFlag(const TMCmd& cmd, const char* name) { return Param(cmd, name).GetNodeBool(); }

}  // namespace CommandParams
