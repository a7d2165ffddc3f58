#pragma once
// Readers of a command record's arguments: the children of its "Params"
// element. Numbers are decimal; a missing child reads as 0, false or the
// empty text. A reader never adds an element to the record it reads. The
// numbers a command reads have been checked by its dispatcher against the
// row of its command table (TMShared/CommandTable.h) before it runs, so a
// number read here is one that was there, whole and in range, or an
// optional one left out.
#include <cstdint>
#include <string>

#include "TMShared/TMCmd.h"
#include "shared/UXMLDocument.h"

namespace CommandParams {

// The record's "Params" element; an empty node when it has none.
UXMLNode Params(const TMCmd& cmd);
// Whether "Params" has a child of that name.
bool HasParam(const TMCmd& cmd, const char* name);
uint64_t ParamNumber(const TMCmd& cmd, const char* name);
std::string ParamText(const TMCmd& cmd, const char* name);
std::wstring ParamWideText(const TMCmd& cmd, const char* name);
bool ParamFlag(const TMCmd& cmd, const char* name);

}  // namespace CommandParams
