#pragma once
// The preference store under the settings store (TMPrefs): a flat set of
// named values, each either text or raw bytes. Keys and texts are UTF-8.
//
// Two forms: FilePreferences (FilePreferences.h), the service's own store on
// disk, and MemoryPreferences below, for tests that do not care about files.
// Every operation is safe to call from several threads at once; a change is
// durable when it returns true.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct PreferenceValue {
    enum class Kind { kText, kData };
    Kind kind = Kind::kText;
    // The UTF-8 text, or the raw bytes.
    std::string bytes;

    static PreferenceValue Text(std::string text) { return {Kind::kText, std::move(text)}; }
    static PreferenceValue Data(std::string bytes) { return {Kind::kData, std::move(bytes)}; }
    bool operator==(const PreferenceValue&) const = default;
};

class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    virtual std::optional<PreferenceValue> Get(const std::string& key) = 0;
    // False when the change could not be kept (the store then holds what it
    // held before).
    virtual bool Set(const std::string& key, const PreferenceValue& value) = 0;
    // Removes the keys that are stored, in one change; true when nothing was
    // to be removed.
    virtual bool Remove(const std::vector<std::string>& keys) = 0;
    // Every stored key, in ascending byte order.
    virtual std::vector<std::string> Keys() = 0;
};

// Where a store reports what went wrong (the platform layer has no trace of
// its own). Messages name files and error numbers, never keys or values.
using PreferencesProblemSink = std::function<void(const std::string& message)>;

class MemoryPreferences : public PreferencesStore {
public:
    std::optional<PreferenceValue> Get(const std::string& key) override;
    bool Set(const std::string& key, const PreferenceValue& value) override;
    bool Remove(const std::vector<std::string>& keys) override;
    std::vector<std::string> Keys() override;

    // While set, every change fails and the values stay as they are.
    void SetFailChanges(bool fail);

private:
    std::mutex mLock;
    std::map<std::string, PreferenceValue> mValues;
    bool mFailChanges = false;
};

}  // namespace platform
