#pragma once
// The service's preference store on disk: one XML file, read once at the
// first use, rewritten whole on every change.
//
//   <?xml version="1.0"?>
//   <Preferences version="1">
//     <Text key="Software_Movra_TM_DimmingLevel" value="3" />
//     <Data key="Software_Movra_TM_Volumes..." value="c2VjcmV0" />
//   </Preferences>
//
// Text values are kept as they are (a text holding a NUL is written as
// Base64 with encoding="base64"); byte values are Base64. A change is
// written to a new file in the same folder, flushed, renamed over the old
// file and the folder flushed, so a crash at any point leaves either the old
// or the new content. The file has mode 0600 in a folder of mode 0700 that
// must belong to the user the service runs as.
//
// A file that cannot be parsed, or holds entries that cannot be read, is
// copied aside to <file>.bad (and reported); the entries that could be read
// are used and the next change rewrites the file without the others. A file
// that exists but cannot be read at all (permissions, I/O) is reported and
// tried again at the next operation; until it loads, changes are refused so
// that the file is never replaced by a partial copy.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/Preferences.h"

namespace platform {

class FilePreferences : public PreferencesStore {
public:
    // The service's store, under the root prefix (RootedPath).
    static constexpr const char* kDefaultPath = "/var/lib/qvservice/preferences/store.xml";

    // path: the file; its folder is made when missing. sink: where problems
    // are reported (may be empty).
    explicit FilePreferences(std::string path, PreferencesProblemSink sink = {});

    std::optional<PreferenceValue> Get(const std::string& key) override;
    bool Set(const std::string& key, const PreferenceValue& value) override;
    bool Remove(const std::vector<std::string>& keys) override;
    std::vector<std::string> Keys() override;

    const std::string& Path() const { return mPath; }

    // Test hook: runs after the new file has been written and flushed and
    // before it is renamed over the old one (a test kills the writer there).
    void SetBeforeRenameHookForTests(std::function<void()> hook);

private:
    using Values = std::map<std::string, PreferenceValue>;

    // Under mLock.
    bool EnsureLoaded();
    bool PrepareFolder();
    bool Save(const Values& values);
    bool WriteReplacing(const std::string& target, const std::string& content);
    void RemoveStaleTemporaries();
    void Report(const std::string& message) const;

    std::mutex mLock;
    const std::string mPath;
    std::string mFolder;
    std::string mName;
    PreferencesProblemSink mSink;
    bool mLoaded = false;
    Values mValues;
    std::function<void()> mBeforeRename;
};

}  // namespace platform
