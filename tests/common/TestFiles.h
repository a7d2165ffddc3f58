#pragma once
// Test helpers: files that a test writes and reads back whole, and a fresh
// private folder to keep them in.
#include <cstdint>
#include <string>
#include <vector>

// The whole file; nothing when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);
// Makes or empties the file and writes the bytes.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A fresh, empty folder inside the process's own root (the system's temporary
// folder when there is none), removed with what it holds when it ends.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};
