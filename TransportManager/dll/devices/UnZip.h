#pragma once
// Unpacking firmware packages. A package is a zip file whose members are
// firmware images or packages in their turn; the installers of every device
// kind take one member at a time out of it.
#include <functional>
#include <string>

// Extracts into the target folder the first member that is a nested package
// (its name holds ".qlz" or ".zip") or whose name holds the member text,
// both compared with ASCII letters in lower case; an empty member text takes
// the first member. The file is named by a random number ("%010lu_") and the
// last path component of the member's name in lower case, and is always a
// new file (a file or link already there is never written through). Its
// path comes back in extractedPath whatever happens after it was chosen
// (empty when no member was chosen).
//
// True only when a final image was extracted whole. A nested package
// answers false with extractedPath set: the caller unpacks that file in turn.
bool UnZip(const std::wstring& package, const std::string& targetFolder, const std::wstring& member,
           std::wstring& extractedPath);

// The same with the random number drawn from draw (tests choose the name).
bool UnZip(const std::wstring& package, const std::string& targetFolder, const std::wstring& member,
           std::wstring& extractedPath, const std::function<unsigned long()>& draw);
