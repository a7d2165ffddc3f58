#pragma once
// Test helpers: files that a test writes and reads back whole.
#include <cstdint>
#include <string>
#include <vector>

// The whole file; nothing when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);
// Makes or empties the file and writes the bytes.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
// The names of the entries in the folder, sorted; none when it cannot be
// read.
std::vector<std::string> NamesInFolder(const std::string& folder);
// The permission bits (07777) of the file, folder or link itself; -1 when
// there is nothing at the path.
int ModeOf(const std::string& path);
// Lets every user reach the folder: it becomes 0755, and each folder above it
// up to the temporary folder (or, for a folder elsewhere, the test's root)
// that lacks the search right for others gets it. For tests that act as another user. False when a mode
// could not be changed.
bool OpenFolderToEveryone(const std::string& folder);
