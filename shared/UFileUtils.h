#pragma once
// Static path helpers. Each narrow form converts to wide with UTF-8 and calls
// the wide one, unless said otherwise. Paths are used as given: callers root
// fixed places with platform::RootedPath.
#include <string>

class UFileUtils {
public:
    // A file or folder exists at the path (links followed).
    static bool FileExists(const std::wstring& path);
    static bool FileExists(const std::string& path);
    // Removes the item at the path, a folder with its contents; a link is
    // removed, not followed. False for the empty path, a missing item or a
    // failure.
    static bool RemoveFile(const std::wstring& path);
    static bool RemoveFile(const std::string& path);
    // Removes a file or an empty folder; always true.
    static bool RemoveFolder(const std::wstring& path);
    static bool RemoveFolder(const std::string& path);
    // Moves the item, also to another file system; true when it moved.
    static bool RenameFile(const std::string& from, const std::string& to);
    // The name when the folder is empty, the folder when the name is empty,
    // else the folder, a "/" unless it ends with one, and the name.
    static std::wstring PathWithComponents(const std::wstring& folder, const std::wstring& name);
    static std::string PathWithComponents(const std::string& folder, const std::string& name);
    // A path for a temporary file of that name, in a folder private to this
    // process inside the system's temporary folder. Only the name's last path
    // component is used; "", "." and ".." (and a name that has no private
    // folder to go in) give the empty text.
    static std::wstring GetTempFilePath(const std::wstring& name);
    static std::string GetTempFilePath(const std::string& name);
    // The private temporary folder itself (made with mkdtemp, 0700, made
    // again when it has gone); empty when it cannot be made.
    static std::string GetPrivateTempFolder();
    // False when either is empty; otherwise both get a final "/" and the
    // result is whether the folder occurs anywhere within the path.
    static bool IsSubfolder(const std::wstring& path, const std::wstring& folder);
    static bool IsSubfolder(const std::string& path, const std::string& folder);
};
