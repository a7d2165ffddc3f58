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
    // The name's last path component: the one form of a file name that comes
    // from outside (a unit, a client, a package member). The empty text for
    // "", "." and "..", and for a name that holds a zero byte.
    static std::string LastPathComponent(const std::string& name);
    // False when either is empty; otherwise both get a final "/" and the
    // result is whether the folder occurs anywhere within the path.
    static bool IsSubfolder(const std::wstring& path, const std::wstring& folder);
    static bool IsSubfolder(const std::string& path, const std::string& folder);
};

// A folder for the temporary files of one job: made with mkdtemp (0700)
// inside the private temporary folder, and removed with what it holds when
// the object ends. Jobs that run at once (the diagnostics of two units) never
// share a file, whatever names they use.
class UTempFolder {
public:
    UTempFolder();
    ~UTempFolder();
    UTempFolder(const UTempFolder&) = delete;
    UTempFolder& operator=(const UTempFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& GetPath() const { return mPath; }
    // The path of a file of that name in the folder (its last path
    // component, UFileUtils::LastPathComponent); the empty text when the
    // name gives none or there is no folder.
    std::string GetFilePath(const std::string& name) const;
    // Makes that file new and empty (never over an existing file or link)
    // for a writer that opens it next: its path, or the empty text.
    std::string CreateFile(const std::string& name) const;

private:
    std::string mPath;
};
