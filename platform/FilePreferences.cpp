/*
 * Keeps preferences as a map in memory that is loaded from an XML file on first use and written
 * back whole on each change. Every public method takes mLock and calls EnsureLoaded, which
 * prepares the folder, deletes leftover temporaries and parses the file once. Set and Remove edit
 * a copy of the map and adopt it only after Save succeeds, so memory never runs ahead of the disk.
 * Save builds the document, and WriteReplacing writes it, like the .bad copy, through a hidden
 * temporary, a flush, a rename and a folder flush. Problems reach the caller only as text through
 * the sink.
 */
#include "platform/FilePreferences.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

#include <pugixml.hpp>

#include "platform/Descriptor.h"
#include "platform/FileIO.h"

namespace platform {

namespace {

constexpr const char* kRootElement = "Preferences";
constexpr const char* kTextElement = "Text";
constexpr const char* kDataElement = "Data";
// Written on the root element; loading does not read it.
constexpr const char* kFormatVersion = "1";

std::string ErrorText(int error) { return std::strerror(error); }

std::string EncodeBase64(const std::string& bytes)
{
    if (bytes.empty())
        return std::string();
    // Four characters per 3-byte group, rounded up, plus one for the NUL that EVP_EncodeBlock
    // writes. For example, 5 bytes give 4 * (7 / 3) + 1 = 9, and the result is 8 characters.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return text;
}

bool DecodeBase64(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (text.empty())
        return true;
    // Only whole 4-character groups are accepted.
    if (text.size() % 4 != 0)
        return false;
    // Three bytes per group, before the padding is taken off.
    std::string out(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0)
        return false;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = 0;
    // For example, "QQ==" decodes to length 3 with padding 2, leaving 1 byte.
    if (text[text.size() - 1] == '=')
        ++padding;
    if (text[text.size() - 2] == '=')
        ++padding;
    out.resize(static_cast<size_t>(length) - padding);
    bytes = std::move(out);
    return true;
}

// Attribute values keep every character exactly: tabs and line breaks are
// written as character references and must not be normalised on the way back.
constexpr unsigned kParseOptions = pugi::parse_default & ~pugi::parse_wconv_attribute & ~pugi::parse_eol;

}  // namespace

FilePreferences::FilePreferences(std::string path, PreferencesProblemSink sink)
    : mPath(std::move(path)), mSink(std::move(sink))
{
    // For example, "/var/x/store.xml" gives folder "/var/x" and name "store.xml", "/store.xml"
    // gives "/", and "store.xml" gives ".".
    const size_t slash = mPath.find_last_of('/');
    if (slash == std::string::npos) {
        mFolder = ".";
        mName = mPath;
    } else {
        mFolder = slash == 0 ? "/" : mPath.substr(0, slash);
        mName = mPath.substr(slash + 1);
    }
}

void FilePreferences::SetBeforeRenameHookForTests(std::function<void()> hook)
{
    // The lock matters because WriteReplacing runs the hook while holding the same lock.
    std::lock_guard<std::mutex> lock(mLock);
    mBeforeRename = std::move(hook);
}

void FilePreferences::Report(const std::string& message) const
{
    // With an empty sink, problems are dropped.
    if (mSink)
        mSink(message);
}

std::optional<PreferenceValue> FilePreferences::Get(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mLock);
    // A failed load leaves mValues empty, so every key then reads as missing.
    EnsureLoaded();
    auto found = mValues.find(key);
    if (found == mValues.end())
        return std::nullopt;
    return found->second;
}

bool FilePreferences::Set(const std::string& key, const PreferenceValue& value)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (!EnsureLoaded())
        return false;
    // Keys reach the XML as C strings, which would end at a NUL.
    if (key.find('\0') != std::string::npos) {
        Report("preferences: a key holding a NUL character cannot be stored");
        return false;
    }
    // The change is made on a copy, so a failed Save leaves mValues as it was.
    Values changed = mValues;
    changed[key] = value;
    if (!Save(changed))
        return false;
    mValues = std::move(changed);
    return true;
}

bool FilePreferences::Remove(const std::vector<std::string>& keys)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (!EnsureLoaded())
        return false;
    Values changed = mValues;
    size_t removed = 0;
    for (const std::string& key : keys)
        removed += changed.erase(key);
    if (removed == 0)
        return true;
    if (!Save(changed))
        return false;
    mValues = std::move(changed);
    return true;
}

std::vector<std::string> FilePreferences::Keys()
{
    std::lock_guard<std::mutex> lock(mLock);
    // As in Get, a failed load gives an empty list.
    EnsureLoaded();
    std::vector<std::string> keys;
    keys.reserve(mValues.size());
    for (const auto& entry : mValues)
        keys.push_back(entry.first);
    return keys;
}

bool FilePreferences::PrepareFolder()
{
    // Make the missing folders of the path; only the last one is ours alone.
    std::string partial;
    size_t position = 0;
    // Each pass takes the prefix up to the next slash after position. "/var/lib/x" gives "/var",
    // "/var/lib" and "/var/lib/x", and "a/b" gives "a" and then "a/b".
    while (position != std::string::npos) {
        const size_t next = mFolder.find('/', position + 1);
        partial = mFolder.substr(0, next);
        position = next;
        if (partial.empty() || partial == "/")
            continue;
        // Only the last folder gets 0700. New parents get 0755, both less the process mask, and
        // existing folders keep their modes.
        const mode_t mode = next == std::string::npos ? 0700 : 0755;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            Report("preferences: cannot make the folder " + partial + ": " + ErrorText(errno));
            return false;
        }
    }
    // O_NOFOLLOW refuses a link in place of the last folder, and fstat reads the folder actually
    // opened.
    Descriptor folder(::open(mFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (folder.get() < 0 || ::fstat(folder.get(), &status) != 0) {
        Report("preferences: cannot open the folder " + mFolder + ": " + ErrorText(errno));
        return false;
    }
    if (status.st_uid != ::geteuid()) {
        Report("preferences: the folder " + mFolder + " belongs to another user");
        return false;
    }
    // The mode is reset only when group or other bits are set. For example, 0750 becomes 0700.
    if ((status.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) {
        Report("preferences: cannot restrict the folder " + mFolder + ": " + ErrorText(errno));
        return false;
    }
    return true;
}

void FilePreferences::RemoveStaleTemporaries()
{
    // Left behind by a writer that died before its rename.
    const std::string prefix = "." + mName + ".";
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(mFolder.c_str()), ::closedir);
    if (!folder)
        return;
    // Matching names are removed relative to the open folder. Failures are ignored.
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            ::unlinkat(::dirfd(folder.get()), name.c_str(), 0);
    }
}

bool FilePreferences::EnsureLoaded()
{
    // Once loaded, the file is never read again, so changes made to it by others are not seen.
    if (mLoaded)
        return true;
    // Until a load succeeds, every call goes through the folder preparation again.
    if (!PrepareFolder())
        return false;
    RemoveStaleTemporaries();

    // Non-blocking, so that a FIFO planted in its place cannot hang the load.
    Descriptor file(::open(mPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        // A missing file counts as an empty store that has loaded.
        if (errno == ENOENT) {
            mValues.clear();
            mLoaded = true;
            return true;
        }
        Report("preferences: cannot open " + mPath + ": " + ErrorText(errno));
        return false;
    }
    struct stat status {};
    std::string content;
    if (::fstat(file.get(), &status) == 0 && !S_ISREG(status.st_mode)) {
        Report("preferences: " + mPath + " is not a regular file");
        return false;
    }
    // max_size sets no practical limit on the read.
    if (ReadAll(file.get(), content, content.max_size()) != 0) {
        Report("preferences: cannot read " + mPath + ": " + ErrorText(errno));
        return false;
    }
    // The result of the fchmod is ignored; the load goes on either way.
    if ((status.st_mode & 077) != 0)
        ::fchmod(file.get(), 0600);
    file.Close();

    Values values;
    bool damaged = false;
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(content.data(), content.size(), kParseOptions);
    const pugi::xml_node root = document.child(kRootElement);
    // A failed parse or a missing root yields no entries at all.
    if (!parsed || !root) {
        damaged = true;
    } else {
        for (pugi::xml_node entry = root.first_child(); entry; entry = entry.next_sibling()) {
            // Comments, text and other non-element nodes are skipped.
            if (entry.type() != pugi::node_element)
                continue;
            const pugi::xml_attribute key = entry.attribute("key");
            const std::string value = entry.attribute("value").value();
            const std::string element = entry.name();
            std::string bytes;
            // An entry with an unknown element or no key is dropped and marks the file damaged,
            // while the others are kept.
            if (!key || (element != kTextElement && element != kDataElement)) {
                damaged = true;
            } else if (element == kDataElement ||
                       std::string(entry.attribute("encoding").value()) == "base64") {
                if (DecodeBase64(value, bytes))
                    values[key.value()] = element == kDataElement ? PreferenceValue::Data(std::move(bytes))
                                                                  : PreferenceValue::Text(std::move(bytes));
                else
                    damaged = true;
            } else {
                // If a key appears twice, the later entry wins.
                values[key.value()] = PreferenceValue::Text(value);
            }
        }
    }
    if (damaged) {
        // Keep the damaged file for whoever looks into it; the readable
        // entries go on, and the next change rewrites the store without the
        // others.
        const std::string aside = mPath + ".bad";
        // When the parse succeeded, the damage is in the entries; otherwise the parser's own
        // description is given.
        Report("preferences: " + mPath + " is damaged (" + (parsed ? "unreadable entries" : parsed.description()) +
               "); a copy is kept as " + aside);
        // The result is ignored, because WriteReplacing reports its own failures. Its temporary
        // uses the same hidden prefix that RemoveStaleTemporaries clears.
        WriteReplacing(aside, content);
    }
    // A damaged file still counts as loaded with whatever entries were read.
    mValues = std::move(values);
    mLoaded = true;
    return true;
}

bool FilePreferences::Save(const Values& values)
{
    // The folder is prepared again on each save, so a folder that was removed or opened up since
    // the load is made again or restricted.
    if (!PrepareFolder())
        return false;
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = document.append_child(kRootElement);
    root.append_attribute("version") = kFormatVersion;
    // std::map iterates in key order, so the same map always gives the same file.
    for (const auto& [key, value] : values) {
        const bool data = value.kind == PreferenceValue::Kind::kData;
        pugi::xml_node entry = root.append_child(data ? kDataElement : kTextElement);
        entry.append_attribute("key") = key.c_str();
        if (data) {
            entry.append_attribute("value") = EncodeBase64(value.bytes).c_str();
        } else if (value.bytes.find('\0') != std::string::npos) {
            entry.append_attribute("encoding") = "base64";
            entry.append_attribute("value") = EncodeBase64(value.bytes).c_str();
        } else {
            entry.append_attribute("value") = value.bytes.c_str();
        }
    }
    std::ostringstream text;
    document.save(text, "  ", pugi::format_indent, pugi::encoding_utf8);
    return WriteReplacing(mPath, text.str());
}

bool FilePreferences::WriteReplacing(const std::string& target, const std::string& content)
{
    // The leading dot hides the temporary, and it sits in the same folder as the target.
    std::string temporary = mFolder + "/." + mName + ".XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        Report("preferences: cannot create a file in " + mFolder + ": " + ErrorText(errno));
        return false;
    }
    const bool written = ::fchmod(file.get(), 0600) == 0 && WriteAll(file.get(), content) == 0 &&
                         ::fsync(file.get()) == 0;
    // errno is captured before Close can change it. When only the close failed, the close's own
    // errno is the one reported.
    const int error = errno;
    if (file.Close() != 0 || !written) {
        Report("preferences: cannot write " + target + ": " + ErrorText(written ? errno : error));
        ::unlink(temporary.c_str());
        return false;
    }
    // The hook runs after the data is flushed and closed, and before the rename.
    if (mBeforeRename)
        mBeforeRename();
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        Report("preferences: cannot replace " + target + ": " + ErrorText(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself is durable only once the folder is flushed.
    Descriptor folder(::open(mFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed folder flush is only reported, because the new content is already in place under
    // the target name.
    if (folder.get() < 0 || ::fsync(folder.get()) != 0)
        Report("preferences: cannot flush the folder " + mFolder + ": " + ErrorText(errno));
    return true;
}

}  // namespace platform
